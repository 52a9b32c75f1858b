/*
 * Runs programs on a private X server and looks at what they show and do from outside. A
 * VirtualDisplay starts Xvfb, and its environment() is what Child, runCommand and the window
 * helpers need to reach that server. Most window helpers run an X tool and parse its output, while
 * reading icons and asking for a close go through Xlib. NetworkNamespace and DesktopUser start
 * nothing lasting themselves: their wrap methods return a longer command line for a Child to run.
 * Destructors do the cleaning up, so a display or a temporary folder must outlive the children
 * that use it.
 */
#include "tests/shell/support/desktop_harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace vantrelo::testing {
namespace {

// The pointers borrow the strings' own memory: the vector must stay alive and unchanged until the
// spawn call is over. The closing null is how the started program finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

std::vector<std::string> flatten(const std::map<std::string, std::string>& env) {
  std::vector<std::string> result;
  for (const auto& [key, value] : env) result.push_back(key + "=" + value);
  return result;
}

// Starts argv[0] with standard input empty and both outputs going to files, and returns without
// waiting; the caller has to reap the pid. argv is taken by value because posix_spawnp wants
// pointers to writable text, and it must not be empty.
pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            const std::string& outPath, const std::string& errPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that stop() reaches helpers it started (WebKit's processes).
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // 0 makes the child's own pid the number of its group, which is why stop() can signal -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  auto envStrings = flatten(env);
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(envStrings);
  pid_t pid = -1;
  // The error is the return value, not errno. The program is looked up in this process's PATH, not
  // in the one inside env.
  const int error = posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, argvPointers.data(),
                                 envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// The exit code for a normal end, -1 for death by a signal: exit(3) gives 3, a crash gives -1.
int decodeStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a deadline of zero.
// The wait can overrun the deadline by one pause and by the time the condition itself takes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// Gives an empty string when the file is missing or cannot be read; the /proc readers below rely
// on that. It reads to the end instead of asking for the size, which /proc files report as 0.
std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// mkdtemp fills in the pattern in place and makes the folder private to its owner. The mode is
// then opened, so that programs run as another user can reach files inside.
TempDir::TempDir() {
  std::string pattern = "/tmp/vantrelo-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  ::chmod(pattern.c_str(), 0755);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A destructor must not throw, so a file that cannot be removed is left behind without a word.
  std::filesystem::remove_all(path_, ignored);
}

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    // Splits at the first equals sign, so "A=b=c" becomes A with the value "b=c".
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return env;
}

// outputDir must exist: spawn creates the two files but no folders. Starting another child with
// the same name and folder empties the first one's output.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& outputDir, const std::string& name)
    : outPath_(outputDir + "/" + name + ".out"), errPath_(outputDir + "/" + name + ".err") {
  pid_ = spawn(argv, env, outPath_, errPath_);
}

Child::~Child() { stop(); }

// Empty while the child runs. The result is kept because waitpid hands out an exit once;
// afterwards the pid is no longer ours to ask about and may be given to another process.
std::optional<int> Child::exitStatus() {
  if (status_ || pid_ < 0) return status_;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = decodeStatus(status);
  return status_;
}

// Still empty if the deadline passes. The child is then left running, which stop() uses to decide
// on the harder signal.
std::optional<int> Child::waitExit(std::chrono::milliseconds deadline) {
  waitUntil([&] { return exitStatus().has_value(); }, deadline);
  return exitStatus();
}

// Does nothing once the exit is known, so the destructor can safely follow an explicit stop().
// Otherwise the whole group is asked to end and, after 5 s, killed.
void Child::stop() {
  if (pid_ < 0 || exitStatus()) return;
  ::kill(-pid_, SIGTERM);
  if (!waitExit(5s)) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The blocking wait has already reaped the child, so the result is set by hand; otherwise
    // exitStatus() would ask for a pid that is gone.
    status_ = -1;
  }
}

// Waits without a limit, so it suits commands that end by themselves. Error output is dropped. A
// command that cannot be started throws, while one that fails is reported through its status.
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  TempDir dir;
  const pid_t pid = spawn(argv, env, dir.path() + "/out", "/dev/null");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The output is read into the result before dir goes out of scope and removes the file.
  return {decodeStatus(status), readFile(dir.path() + "/out")};
}

NetworkNamespace::NetworkNamespace() {
  static std::atomic<int> counter{0};
  // The pid keeps test programs running at the same time apart, the counter keeps the namespaces
  // within one program apart.
  name_ = "vtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  if (runCommand({"ip", "netns", "add", name_}).status != 0) {
    throw std::runtime_error("cannot create network namespace " + name_);
  }
  runCommand({"ip", "-n", name_, "link", "set", "lo", "up"});
}

NetworkNamespace::~NetworkNamespace() { runCommand({"ip", "netns", "del", name_}); }

// Changes only the command line, so the result can be wrapped again or handed to Child. The
// namespace must still exist when the command starts.
std::vector<std::string> NetworkNamespace::wrap(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return argv;
}

VirtualDisplay::VirtualDisplay() {
  // The cookie file: one entry for any address and any display number (family FamilyWild),
  // big-endian lengths, then the 16 random bytes of the cookie.
  std::string cookie(16, '\0');
  {
    std::ifstream random("/dev/urandom", std::ios::binary);
    random.read(cookie.data(), static_cast<std::streamsize>(cookie.size()));
    // A short read would leave zero bytes in the cookie and make it easier to guess.
    if (random.gcount() != static_cast<std::streamsize>(cookie.size())) {
      throw std::runtime_error("no random bytes for the display's cookie");
    }
  }
  const std::string method = "MIT-MAGIC-COOKIE-1";
  // Two bytes of family, an address length of 0, a display number length of 0 and the method's
  // length of 18. With the name, the two-byte cookie length and the 16 cookie bytes, the entry has
  // 44 bytes.
  std::string entry = {'\xff', '\xff', 0, 0, 0, 0, 0, static_cast<char>(method.size())};
  entry += method;
  // A braced list and not a string literal, because a literal would end at its leading zero byte.
  entry += {0, static_cast<char>(cookie.size())};
  entry += cookie;
  ::chmod(files_.path().c_str(), 0711);
  authority_ = files_.path() + "/Xauthority";
  {
    // O_EXCL insists on a new file, and the mode is part of its creation, so the cookie is at no
    // time readable by others.
    const int fd = ::open(authority_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) {
      throw std::runtime_error("cannot write the display's cookie");
    }
    ::close(fd);
  }

  // Xvfb picks a free display number itself and writes it to this pipe, so parallel tests cannot
  // fight over one. The pipe is made without close-on-exec, since Xvfb must inherit the writing
  // end under the number given on its command line.
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv = {"Xvfb",  "-displayfd",   std::to_string(fds[1]),
                                   "-auth", authority_,     "-screen",
                                   "0",     "1920x1080x24", "-nolisten",
                                   "tcp",   "-noreset"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  auto argvPointers = pointers(argv);
  const int error = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argvPointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (error != 0) throw std::runtime_error("cannot start Xvfb");
  // Reading waits until the server reports, and a report of "7" makes the display ":7". This
  // process has closed its own writing end by now; otherwise a server that died early would leave
  // the read waiting for ever instead of ending it with an empty number.
  std::string number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  name_ = ":" + number;
}

// Waiting after the signal reaps the server and makes sure it is gone before files_ removes its
// cookie.
VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::map<std::string, std::string> VirtualDisplay::environment() const {
  auto env = currentEnvironment();
  env["DISPLAY"] = name_;
  env["XAUTHORITY"] = authority_;
  // With this variable set, toolkits such as GTK prefer Wayland, and the window would open on the
  // developer's own desktop instead of here.
  env.erase("WAYLAND_DISPLAY");
  return env;
}

// The original cookie file is readable by its owner alone, so another user needs a copy. It is
// made on the first call, for example in "user-1000", and found again later. Changing the owner
// needs root.
std::string VirtualDisplay::authorityFor(uid_t uid) {
  const std::string dir = files_.path() + "/user-" + std::to_string(uid);
  const std::string copy = dir + "/Xauthority";
  if (::access(copy.c_str(), F_OK) == 0) return copy;
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(authority_, copy);
  if (::chown(dir.c_str(), uid, uid) != 0 || ::chown(copy.c_str(), uid, uid) != 0 ||
      ::chmod(dir.c_str(), 0700) != 0 || ::chmod(copy.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot hand the display's cookie to user " + std::to_string(uid));
  }
  return copy;
}

namespace {

// Xlib reads the cookie file named by XAUTHORITY when it connects.
Display* openDisplay(const VirtualDisplay& display) {
  ::setenv("XAUTHORITY", display.environment().at("XAUTHORITY").c_str(), 1);
  // The caller must check for null and close the connection. The variable set above stays changed
  // in this process, so each connection sets it anew for its own display.
  return XOpenDisplay(display.name().c_str());
}

}  // namespace

// xdotool prints one decimal window id per line and fails when nothing matches; the status is not
// looked at, so no match is simply an empty list.
std::vector<std::string> visibleWindows(const VirtualDisplay& display,
                                        const std::string& titleRegex) {
  const auto result = runCommand({"xdotool", "search", "--onlyvisible", "--name", titleRegex},
                                 display.environment());
  std::vector<std::string> windows;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) windows.push_back(line);
  }
  return windows;
}

std::string waitForWindow(const VirtualDisplay& display, const std::string& titleRegex) {
  std::vector<std::string> windows;
  // The assignment inside the condition keeps the last search result for the line below, so no
  // second search is needed.
  waitUntil([&] { return !(windows = visibleWindows(display, titleRegex)).empty(); });
  return windows.empty() ? std::string() : windows.front();
}

// Picks four numbers out of xwininfo's text. A field whose label does not appear, for instance
// because the window is gone, keeps the default from Geometry.
Geometry windowGeometry(const VirtualDisplay& display, const std::string& window) {
  const auto result = runCommand({"xwininfo", "-id", window}, display.environment());
  Geometry geometry;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    auto value = [&](const char* label, int& field) {
      const auto at = line.find(label);
      if (at != std::string::npos) field = std::stoi(line.substr(at + std::string(label).size()));
    };
    // The full label is needed because xwininfo also prints a "Relative upper-left X:".
    value("Absolute upper-left X:", geometry.x);
    value("Absolute upper-left Y:", geometry.y);
    value("Width:", geometry.width);
    value("Height:", geometry.height);
  }
  return geometry;
}

std::string windowProperty(const VirtualDisplay& display, const std::string& window,
                           const std::string& property) {
  // Bounded: xprop prints nothing at all for a property as large as a set of icons.
  return runCommand({"xprop", "-len", "1024", "-id", window, property}, display.environment()).out;
}

// The property holds icons one after another: width, height, then width times height pixels. An
// icon that is not square adds its height as a negative number, so 48 by 32 gives 48, -32 and
// stands out in a comparison with expected sizes.
std::vector<int> windowIconSizes(const VirtualDisplay& display, const std::string& window) {
  std::vector<int> sizes;
  Display* x = openDisplay(display);
  if (x == nullptr) return sizes;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, std::stoul(window), XInternAtom(x, "_NET_WM_ICON", False), 0, 1L << 24,
                         False, XA_CARDINAL, &type, &format, &count, &remaining,
                         &data) == Success &&
      data != nullptr && format == 32) {
    // For format 32 Xlib returns an array of long, 8 bytes each on 64-bit Linux, so reading it as
    // 32-bit numbers would find the wrong values.
    const auto* values = reinterpret_cast<const unsigned long*>(data);  // Xlib: longs
    for (unsigned long at = 0; at + 2 <= count;) {
      const unsigned long width = values[at];
      const unsigned long height = values[at + 1];
      sizes.push_back(static_cast<int>(width));
      if (width != height) sizes.push_back(-static_cast<int>(height));
      // Steps over the two sizes and the pixels: a first icon of 16 by 16 takes 258 values, so the
      // next one starts at 258.
      at += 2 + width * height;
    }
  }
  if (data != nullptr) XFree(data);
  XCloseDisplay(x);
  return sizes;
}

void clickAt(const VirtualDisplay& display, const std::string& window, int x, int y) {
  runCommand({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y),
              "click", "1"},
             display.environment());
}

// Moves in steps of 10 right and 5 down, at most 200 and 100 in all, and asks stop after each one.
void dragInside(const VirtualDisplay& display, const std::string& window, int x, int y,
                const std::function<bool()>& stop) {
  const auto env = display.environment();
  runCommand({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y),
              "mousedown", "1"},
             env);
  for (int step = 0; step < 20; ++step) {
    std::this_thread::sleep_for(100ms);  // lets the page see each motion on its own
    runCommand({"xdotool", "mousemove_relative", "10", "5"}, env);
    if (stop()) break;
  }
  // Releases the button whether or not stop ended the loop; a button left down would disturb each
  // later action on this display.
  runCommand({"xdotool", "mouseup", "1"}, env);
}

// Sends the message a window manager sends for its close button, so it works without one running.
// It is a request: the program may clean up, ask or ignore it, unlike with a signal.
void requestClose(const VirtualDisplay& display, const std::string& window) {
  Display* x = openDisplay(display);
  if (x == nullptr) return;
  const Window target = std::stoul(window);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(x, target, False, NoEventMask, &event);
  XFlush(x);
  XCloseDisplay(x);
}

// Gives 0xRRGGBB. Rows are stored top to bottom with 3 bytes per pixel: at a width of 100, pixel
// (2, 1) starts at byte 306. x and y must lie inside the image.
uint32_t Image::pixel(int x, int y) const {
  const size_t at = (static_cast<size_t>(y) * width + x) * 3;
  return (uint32_t{rgb[at]} << 16) | (uint32_t{rgb[at + 1]} << 8) | rgb[at + 2];
}

// Returns an empty image when the capture fails: the file is then missing, the magic stays empty
// and the format check catches it. savePath is for a copy people can look at, in the format its
// extension names.
Image screenshot(const VirtualDisplay& display, const std::string& window,
                 const std::string& savePath) {
  TempDir dir;
  const std::string ppm = dir.path() + "/shot.ppm";
  runCommand({"import", "-window", window, "-depth", "8", ppm}, display.environment());
  if (!savePath.empty()) runCommand({"convert", ppm, savePath});
  Image image;
  std::ifstream file(ppm, std::ios::binary);
  std::string magic;
  int maxValue = 0;
  file >> magic >> image.width >> image.height >> maxValue;
  // Exactly one whitespace byte stands between header and pixels. Skipping all whitespace instead
  // would swallow first pixels whose value happens to be a blank or a line break.
  file.get();
  if (magic != "P6" || maxValue != 255) return {};
  image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
  file.read(reinterpret_cast<char*>(image.rgb.data()),
            static_cast<std::streamsize>(image.rgb.size()));
  return image;
}

// Takes one pass over /proc to learn parents and names, then climbs from each process of that name
// towards the ancestor. The ancestor itself does not count, and among several matches the lowest
// pid wins.
std::optional<pid_t> descendantNamed(pid_t ancestor, const std::string& name) {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(entry.path().string() + "/stat");
    // The name stands in parentheses and may hold blanks and parentheses itself, so the first "("
    // and the last ")" bound it: "42 (a) b) S 7" is named "a) b" and has parent 7. A process that
    // ended since the listing gives an empty text and is skipped.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    const pid_t pid = std::stoi(id);
    parents[pid] = parent;
    // The kernel keeps 15 characters of a name here, so a longer one must be asked for in its
    // shortened form.
    names[pid] = stat.substr(open + 1, close - open - 1);
  }
  for (const auto& [pid, procName] : names) {
    if (procName != name) continue;
    // An unknown parent reads as 0 from the map, which ends the climb.
    for (pid_t up = parents[pid]; up > 0; up = parents[up]) {
      if (up == ancestor) return pid;
    }
  }
  return std::nullopt;
}

bool hasDescendantNamed(pid_t ancestor, const std::string& name) {
  return descendantNamed(ancestor, name).has_value();
}

// The line lists real, effective, saved and file system uid in this order; the first two are
// returned. Empty if the process is gone.
std::optional<std::pair<uid_t, uid_t>> processUids(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    uid_t real = 0;
    uid_t effective = 0;
    if (ids >> real >> effective) return std::make_pair(real, effective);
  }
  return std::nullopt;
}

// The home comes first because the runtime folder lies inside it. Both belong to the user with
// mode 0700, as XDG_RUNTIME_DIR demands. Needs root, and the user must be able to pass through
// dir.
DesktopUser::DesktopUser(const std::string& dir) : home_(dir + "/home") {
  for (const std::string& path : {home_, home_ + "/runtime"}) {
    std::filesystem::create_directories(path);
    if (::chown(path.c_str(), kUid, kUid) != 0 || ::chmod(path.c_str(), 0700) != 0) {
      throw std::runtime_error("cannot give " + path + " to the desktop user");
    }
  }
}

// setpriv and env each replace themselves with the next program, so the child's pid ends up being
// that of the program itself. Other variables pass through unchanged; XAUTHORITY must therefore
// name the copy from authorityFor(kUid), as this user cannot read the original.
std::vector<std::string> DesktopUser::wrap(std::vector<std::string> argv) const {
  std::vector<std::string> wrapped = {"setpriv",
                                      "--reuid=" + std::to_string(kUid),
                                      "--regid=" + std::to_string(kUid),
                                      "--clear-groups",
                                      "env",
                                      "HOME=" + home_,
                                      "XDG_RUNTIME_DIR=" + home_ + "/runtime"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::vector<std::string> DesktopUser::wrapWithPolkit(std::vector<std::string> argv,
                                                     bool decline) const {
  std::vector<std::string> wrapped = {"bash",
                                      VANTRELO_SOURCE_DIR "/scripts/lib/as-desktop-user.sh"};
  if (decline) wrapped.push_back("--decline");
  // The script's own arguments are user and home; "--" ends them, so options in argv reach the
  // program and not the script.
  for (const std::string& part : {std::string("nobody"), home_, std::string("--")}) {
    wrapped.push_back(part);
  }
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Sets up a browser that writes down addresses instead of opening them: a script, a desktop entry
// that runs it, and a list that makes the entry the default. None of it takes effect until addTo()
// points a program's environment here.
RecordingBrowser::RecordingBrowser(const std::string& dir) : dir_(dir) {
  std::filesystem::create_directories(dir + "/data/applications");
  std::filesystem::create_directories(dir + "/config");
  // The handler runs as the user who started the program, not as root: it must be able to read
  // the recorder's files and add to its record.
  ::chmod(dir.c_str(), 0777);
  std::ofstream(dir + "/opened.txt").close();
  ::chmod((dir + "/opened.txt").c_str(), 0666);
  const std::string script = dir + "/record-address.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s %s\\n' \"$(id -u)\" \"$1\" >> '" << dir
                        << "/opened.txt'\n";
  ::chmod(script.c_str(), 0755);
  // The entry also claims schemes the shell is meant to keep back, file and made-up-scheme, so
  // that a handover of one can show up in the record.
  std::ofstream(dir + "/data/applications/vantrelo-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" << script
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/fivem;"
      << "x-scheme-handler/file;x-scheme-handler/made-up-scheme;\nNoDisplay=true\n";
  std::ofstream(dir + "/config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=vantrelo-test-browser.desktop\n"
      << "x-scheme-handler/https=vantrelo-test-browser.desktop\n"
      << "x-scheme-handler/fivem=vantrelo-test-browser.desktop\n"
      << "x-scheme-handler/made-up-scheme=vantrelo-test-browser.desktop\n";
}

// Must be applied before the program starts, since a child gets its copy of the environment at
// that moment.
void RecordingBrowser::addTo(std::map<std::string, std::string>& env) const {
  env["XDG_DATA_HOME"] = dir_ + "/data";
  env["XDG_CONFIG_HOME"] = dir_ + "/config";
}

std::vector<std::string> RecordingBrowser::opened() const {
  std::vector<std::string> addresses;
  // Cuts at the first blank, which ends the uid; blanks within the address itself are kept.
  for (const auto& line : openedBy()) addresses.push_back(line.substr(line.find(' ') + 1));
  return addresses;
}

// The raw lines in the order they were written, for tests that care which user opened an address.
// Empty as long as nothing was opened. The handler runs on its own time, so a test has to wait for
// a line to appear.
std::vector<std::string> RecordingBrowser::openedBy() const {
  std::vector<std::string> lines;
  std::istringstream text(readFile(dir_ + "/opened.txt"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

}  // namespace vantrelo::testing
