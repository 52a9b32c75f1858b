// The real program under Xvfb, with the development service in the test's own network namespace
// (the program reaches its service at 127.0.0.1:4961, so each test needs a loopback of its own).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/shell/support/desktop_harness.h"

namespace vantrelo::testing {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The build tree's program, or an installed copy (the package check points here).
std::string programPath() {
  const char* installed = std::getenv("VANTRELO_PROGRAM_UNDER_TEST");
  return installed && *installed ? installed : VANTRELO_PROGRAM;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Program : public ::testing::Test {
 protected:
  void startService(std::vector<std::string> options = {}) {
    options.insert(options.begin(), VANTRELO_DEVSERVICE);
    service = std::make_unique<Child>(netns.wrap(options), currentEnvironment(), dir.path(),
                                      "devservice");
    ASSERT_TRUE(waitUntil([&] { return contains(service->out(), "listening"); })) << service->err();
  }

  std::unique_ptr<Child> startProgram(const std::vector<std::string>& args,
                                      const std::string& name) {
    std::vector<std::string> argv = {programPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(netns.wrap(argv), copyEnvironment(), dir.path(), name);
  }

  // What pkexec hands the copy it starts: PKEXEC_UID naming the user (nobody), and the display
  // with that user's cookie file.
  std::map<std::string, std::string> copyEnvironment() {
    auto env = display.environment();
    browser.addTo(env);
    env["XAUTHORITY"] = display.authorityFor(RecordingBrowser::kStartingUid);
    return env;
  }

  // Waits until the page has drawn its rows (their images are fetched only then).
  void waitForPage(Child& program) {
    ASSERT_TRUE(waitUntil([&] { return contains(service->err(), "GET /images/"); }))
        << program.err() << service->err();
  }

  TempDir dir;
  NetworkNamespace netns;
  VirtualDisplay display;
  RecordingBrowser browser{dir.path() + "/browser"};
  std::unique_ptr<Child> service;
};

TEST_F(Program, ShowsTheServiceServersAndASecondLaunchEndsQuietly) {
  startService();
  const auto started = std::chrono::steady_clock::now();
  auto program = startProgram({}, "program");
  // The rows' images are fetched only once GetServerList has settled with the service's list
  // and the page has drawn its rows.
  ASSERT_TRUE(waitUntil([&] { return contains(service->err(), "GET /images/"); }))
      << program->err() << service->err();
  EXPECT_EQ(count(service->err(), "POST /api/authenticate"), 1u);

  const auto windows = visibleWindows(display, "^Vantrelo$");
  ASSERT_EQ(windows.size(), 1u);
  const Geometry geometry = windowGeometry(display, windows[0]);
  EXPECT_EQ(geometry.width, 1350);
  EXPECT_EQ(geometry.height, 760);
  // Centred: GTK counts the one-pixel border on each side once more when it centres.
  EXPECT_NEAR(geometry.x, 285, 1);
  EXPECT_NEAR(geometry.y, 160, 1);

  // Rendered: most of the window is painted, in many colours (a blank or failed page is one).
  const std::string shotPath = VANTRELO_TEST_OUTPUT_DIR "/vantrelo-window.png";
  EXPECT_TRUE(waitUntil([&] {
    const Image shot = screenshot(display, windows[0], shotPath);
    if (shot.width != 1350 || shot.height != 760) return false;
    size_t painted = 0;
    std::set<uint32_t> colours;
    for (int y = 0; y < shot.height; y += 4) {
      for (int x = 0; x < shot.width; x += 4) {
        const uint32_t p = shot.pixel(x, y);
        if (p != 0) ++painted;
        colours.insert(p);
      }
    }
    return painted * 2 > static_cast<size_t>(shot.width / 4 * shot.height / 4) &&
           colours.size() > 200;
  })) << "see "
      << shotPath;
  // The outer size holds the window's own title bar (light, across the top) and the page
  // under it (dark): no window manager adds anything around it.
  {
    const Image shot = screenshot(display, windows[0], shotPath);
    auto light = [&](int x, int y) {
      const uint32_t p = shot.pixel(x, y);
      return ((p >> 16) & 0xff) > 150 && ((p >> 8) & 0xff) > 150 && (p & 0xff) > 150;
    };
    EXPECT_TRUE(light(5, 5) && light(shot.width / 3, 5) && light(shot.width / 3, 30))
        << "no title bar at the top of " << shotPath;
    EXPECT_FALSE(light(shot.width / 3, 50)) << "the title bar is taller than 50 pixels";
  }
  std::cout << "page drawn after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";

  // The page is drawn by the CPU, so the window's own process loads no GL driver: Mesa's, with
  // the LLVM it links, would cost it about 30 MB.
  const std::string maps = readFile("/proc/" + std::to_string(program->pid()) + "/maps");
  ASSERT_TRUE(contains(maps, programPath())) << "not the program's process";
  EXPECT_FALSE(contains(maps, "_dri.so")) << maps;
  EXPECT_FALSE(contains(maps, "libLLVM")) << maps;

  // The page sets no drag marker: dragging on it never moves the window.
  dragInside(display, windows[0], 1170, 550, [] { return false; });
  EXPECT_EQ(windowGeometry(display, windows[0]), geometry);

  // Its arguments need not be UTF-8 (Linux arguments are bytes).
  auto second = startProgram({"a", "b c", "caf\xe9"}, "second");
  EXPECT_EQ(second->waitExit(), 0) << second->err();
  EXPECT_EQ(visibleWindows(display, "^Vantrelo$"), windows);
  EXPECT_EQ(windowGeometry(display, windows[0]), geometry);
  EXPECT_EQ(count(service->err(), "POST /api/authenticate"), 1u);  // the second never started
  EXPECT_FALSE(program->exitStatus().has_value());

  requestClose(display, windows[0]);
  EXPECT_EQ(program->waitExit(), 0) << program->err();
}

// The server list carries javascript:, file:, data: and made-up-scheme links (and a javascript:
// image): nothing of it runs or is opened, and the real page still shows its rows.
TEST_F(Program, HostileLinksFromTheServiceDoNothing) {
  startService({"--hostile-links"});
  auto program = startProgram({}, "program");
  ASSERT_TRUE(waitUntil([&] { return contains(service->err(), "GET /images/"); }))
      << program->err() << service->err();
  const std::string window = waitForWindow(display, "^Vantrelo$");
  ASSERT_FALSE(window.empty());
  // Clicks across the top rows (their Join links are inert without a tunnel), then room for
  // anything that would be opened to arrive.
  const Geometry geometry = windowGeometry(display, window);
  for (int y = 120; y < 400; y += 60) clickAt(display, window, geometry.width * 2 / 3, y);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(browser.opened().empty());
  EXPECT_EQ(count(service->err(), "POST /api/authenticate"), 1u);  // Validate did not run again
  EXPECT_FALSE(contains(program->err(), "not opening")) << program->err();
  EXPECT_FALSE(program->exitStatus().has_value());
  requestClose(display, window);
  EXPECT_EQ(program->waitExit(), 0) << program->err();
}

TEST_F(Program, RejectedVersionShowsTheWarningThenQuitsWithStatusZero) {
  startService({"--reject-version"});
  auto program = startProgram({}, "program");
  const std::string dialog = waitForWindow(display, "^Version Validation$");
  ASSERT_FALSE(dialog.empty()) << program->err() << service->err();
  EXPECT_FALSE(program->exitStatus().has_value());
  EXPECT_TRUE(
      contains(runCommand({"xprop", "-id", dialog, "_NET_WM_STATE"}, display.environment()).out,
               "_NET_WM_STATE_MODAL"));
  const Geometry geometry = windowGeometry(display, dialog);
  clickAt(display, dialog, geometry.width / 2, geometry.height - 20);
  EXPECT_EQ(program->waitExit(), 0) << program->err();
  EXPECT_FALSE(contains(program->err(), "failed to")) << program->err();
}

TEST(ProgramEntry, WithoutADisplayTheShellCannotStart) {
  TempDir dir;
  NetworkNamespace netns;
  auto env = currentEnvironment();
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  Child program(netns.wrap({programPath()}), env, dir.path(), "program");
  EXPECT_EQ(program.waitExit(), 0);
  EXPECT_TRUE(program.err().starts_with("Error: cannot open display")) << program.err();
  EXPECT_EQ(program.out(), "");
}

// `argv` as user nobody, in a mount namespace of its own where /usr/bin/pkexec is replaced by
// `standIn`, or missing when `standIn` is empty (all of /usr/bin is hidden then, so a copy of
// setpriv in `dir` makes the change of user).
std::vector<std::string> asNobodyWithPkexec(const std::string& standIn, const std::string& dir,
                                            const std::vector<std::string>& argv) {
  const std::string become = "--reuid=65534 --regid=65534 --clear-groups";
  const std::string script =
      standIn.empty()
          ? "cp /usr/bin/setpriv '" + dir + "/setpriv' && mount -t tmpfs none /usr/bin && exec '" +
                dir + "/setpriv' " + become + " \"$@\""
          : "mount --bind '" + standIn + "' /usr/bin/pkexec && exec setpriv " + become + " \"$@\"";
  std::vector<std::string> wrapped = {"unshare", "--mount", "/bin/sh", "-c", script, "sh"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// A copy of the program at a path holding "=" (a wrapper such as env would take it for a
// variable and run the next argument instead).
std::string programCopyWithEquals(const std::string& dir) {
  const std::string copyDir = dir + "/odd=path";
  std::filesystem::create_directories(copyDir);
  std::filesystem::permissions(copyDir, std::filesystem::perms::all);
  const std::string copy = copyDir + "/vantrelo";
  std::filesystem::copy_file(VANTRELO_PROGRAM, copy);
  return copy;
}

// Without administrator rights the program asks pkexec to start it again. Here no polkit
// authority runs, so the request is refused; with no pkexec at all it cannot even be made.
// Either way the system's text goes to standard output and the status is 0.
TEST(ProgramEntry, UnprivilegedRelaunchThatFailsReportsOnStandardOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir dir;
  VirtualDisplay display;
  auto env = display.environment();
  {
    Child program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VANTRELO_PROGRAM,
                   "a", "b c"},
                  env, dir.path(), "refused");
    EXPECT_EQ(program.waitExit(), 0) << program.err();
    EXPECT_EQ(program.out(), "Not authorized: the authorization could not be obtained\n");
  }
  {
    Child program(asNobodyWithPkexec("", dir.path(), {VANTRELO_PROGRAM, "a", "b c"}), env,
                  dir.path(), "impossible");
    EXPECT_EQ(program.waitExit(), 0) << program.err();
    EXPECT_EQ(program.out(), "No such file or directory\n");
  }
  EXPECT_TRUE(visibleWindows(display, "Vantrelo").empty());
}

// The command line of the relaunch and the handling of the prompt's answer, with a stand-in for
// /usr/bin/pkexec (no polkit authority can run here). Like pkexec it closes the descriptors it
// was given before it runs the program; here it records its arguments and runs `sleep` in place
// of the elevated copy, or ends with pkexec's status for a dismissed prompt. The program sits
// at a path holding "=": pkexec is handed that path itself as the program to run.
TEST(ProgramEntry, RelaunchCommandLineAndDismissedPrompt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir dir;
  const std::string shared = dir.path() + "/shared";
  std::filesystem::create_directories(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  const std::string fake = dir.path() + "/pkexec";
  {
    std::ofstream script(fake);
    script << "#!/bin/bash\n"
           << "printf '%s\\n' \"$@\" > " << shared << "/args\n"
           << "exec 100>&- 101>&-\n"
           << "[ -e " << shared << "/dismiss ] && exit 126\n"
           << "exec sleep 1\n";
  }
  std::filesystem::permissions(
      fake, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec);
  const std::string program = programCopyWithEquals(dir.path());
  auto env = currentEnvironment();
  env["DISPLAY"] = ":77";
  env.erase("WAYLAND_DISPLAY");
  env.erase("XAUTHORITY");
  env.erase("XDG_RUNTIME_DIR");
  const auto command = asNobodyWithPkexec(fake, dir.path(), {program, "a", "b c"});
  {
    Child accepted(command, env, shared, "accepted");
    EXPECT_EQ(accepted.waitExit(), 0) << accepted.err();
    EXPECT_EQ(accepted.out(), "");
  }
  EXPECT_EQ(readFile(shared + "/args"),
            program + "\n--vantrelo-relaunch\n--cwd=" + std::filesystem::current_path().string() +
                "\n--display=:77\n--\na\nb\nc\n");

  std::ofstream(shared + "/dismiss").close();
  Child dismissed(command, env, shared, "dismissed");
  EXPECT_EQ(dismissed.waitExit(), 0) << dismissed.err();
  EXPECT_EQ(dismissed.out(), "Request dismissed: the authentication dialog was closed\n");
}

// The copy that pkexec starts (as root, PKEXEC_UID naming the user), at the path holding "=":
// it opens its window on the display its own argument names, with root's copy of the user's
// cookie, and leaves out values that are not the starting user's to give or that it does not use.
TEST_F(Program, ElevatedCopyTakesItsOwnArgumentsChecked) {
  startService();
  const std::string program = programCopyWithEquals(dir.path());
  auto env = copyEnvironment();
  const std::string shown = env["DISPLAY"];
  const std::string cookie = env["XAUTHORITY"];
  env.erase("DISPLAY");
  env.erase("XAUTHORITY");
  {
    // Root's own file is never taken for the user's cookie (no cookie, no window), nor root's
    // directory for the user's working directory.
    Child refused(netns.wrap({program, "--vantrelo-relaunch", "--cwd=/root", "--display=" + shown,
                              "--xauthority=/etc/shadow", "--"}),
                  env, dir.path(), "refused");
    EXPECT_EQ(refused.waitExit(), 0);
    EXPECT_TRUE(
        contains(refused.err(), "relaunch: --xauthority left out: not a file of the starting user"))
        << refused.err();
    EXPECT_TRUE(contains(refused.err(), "relaunch: --cwd left out")) << refused.err();
    EXPECT_TRUE(contains(refused.err(), "Error: cannot open display")) << refused.err();
  }
  Child copy(netns.wrap({program, "--vantrelo-relaunch", "--cwd=/", "--display=" + shown,
                         "--xauthority=" + cookie, "--xdg-runtime-dir=/root",
                         "--wayland-display=wayland-0", "--", "a", "b"}),
             env, dir.path(), "copy");
  const std::string window = waitForWindow(display, "^Vantrelo$");
  ASSERT_FALSE(window.empty()) << copy.err();
  EXPECT_TRUE(contains(copy.err(), "relaunch: --xdg-runtime-dir left out")) << copy.err();
  EXPECT_TRUE(contains(copy.err(), "relaunch: --wayland-display left out")) << copy.err();
  EXPECT_FALSE(contains(copy.err(), "--xauthority left out")) << copy.err();
  requestClose(display, window);
  EXPECT_EQ(copy.waitExit(), 0) << copy.err();
}

// A directory of user nobody's, 0700, for what the attacker plants.
std::string nobodysDirectory(const std::string& path) {
  std::filesystem::create_directories(path);
  if (::chown(path.c_str(), RecordingBrowser::kStartingUid, RecordingBrowser::kStartingUid) != 0 ||
      ::chmod(path.c_str(), 0700) != 0) {
    throw std::runtime_error("cannot give " + path + " to nobody");
  }
  return path;
}

std::vector<std::string> asNobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// The user who may start the program is the attacker: they own the display's XSETTINGS and name
// a module of theirs in Gtk/Modules, and put another in GTK_MODULES. The window shows, and
// neither module is ever loaded into it (each would write "<module>.loaded" beside itself).
TEST_F(Program, ElevatedWindowLoadsNoModuleItsCallerNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string modules = dir.path() + "/modules";
  std::filesystem::create_directories(modules);
  std::filesystem::permissions(modules, std::filesystem::perms::all);
  const std::string fromSettings = modules + "/from-xsettings.so";
  const std::string fromEnvironment = modules + "/from-environment.so";
  for (const auto& module : {fromSettings, fromEnvironment}) {
    std::filesystem::copy_file(VANTRELO_MARKER_MODULE, module);
  }
  auto attackerEnv = display.environment();
  attackerEnv["XAUTHORITY"] = display.authorityFor(RecordingBrowser::kStartingUid);
  Child publisher(asNobody({VANTRELO_XSETTINGS_PUBLISHER, fromSettings}), attackerEnv, dir.path(),
                  "publisher");
  ASSERT_TRUE(waitUntil([&] { return contains(publisher.out(), "published"); })) << publisher.err();
  startService();
  auto env = copyEnvironment();
  env["GTK_MODULES"] = fromEnvironment;
  env["GTK3_MODULES"] = fromEnvironment;
  Child copy(netns.wrap({programPath(), "--vantrelo-relaunch", "--cwd=" + modules,
                         "--display=" + env["DISPLAY"], "--xauthority=" + env["XAUTHORITY"], "--"}),
             env, dir.path(), "copy");
  waitForPage(copy);
  const std::string window = waitForWindow(display, "^Vantrelo$");
  ASSERT_FALSE(window.empty()) << copy.err();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(std::filesystem::exists(fromSettings + ".loaded"))
      << readFile(fromSettings + ".loaded");
  EXPECT_FALSE(std::filesystem::exists(fromEnvironment + ".loaded"))
      << readFile(fromEnvironment + ".loaded");
  requestClose(display, window);
  EXPECT_EQ(copy.waitExit(), 0) << copy.err();
}

// The caller's runtime directory holds a link where WebKit's sandbox set-up makes its directory
// (".flatpak") to a directory of root's. The elevated window, with that runtime directory both
// as its argument and in its environment, writes nothing through the link.
TEST_F(Program, ElevatedWindowWritesNothingIntoItsCallersRuntimeDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string victim = dir.path() + "/root-only";
  std::filesystem::create_directories(victim);
  std::ofstream(victim + "/keep") << "root's\n";
  const std::string runtime = nobodysDirectory(dir.path() + "/runtime");
  const std::string planted = runtime + "/.flatpak";
  std::filesystem::create_directory_symlink(victim, planted);
  ASSERT_EQ(
      ::lchown(planted.c_str(), RecordingBrowser::kStartingUid, RecordingBrowser::kStartingUid), 0);

  startService();
  auto env = copyEnvironment();
  env["XDG_RUNTIME_DIR"] = runtime;
  Child copy(
      netns.wrap({programPath(), "--vantrelo-relaunch", "--display=" + env["DISPLAY"],
                  "--xauthority=" + env["XAUTHORITY"], "--xdg-runtime-dir=" + runtime, "--"}),
      env, dir.path(), "copy");
  waitForPage(copy);
  const std::string window = waitForWindow(display, "^Vantrelo$");
  ASSERT_FALSE(window.empty()) << copy.err();
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(victim)) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"keep"});
  EXPECT_EQ(readFile(victim + "/keep"), "root's\n");
  std::vector<std::string> planted_;
  for (const auto& entry : std::filesystem::directory_iterator(runtime)) {
    planted_.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(planted_, std::vector<std::string>{".flatpak"});
  requestClose(display, window);
  EXPECT_EQ(copy.waitExit(), 0) << copy.err();
}

// The harness's display accepts only holders of its cookie: another local user can neither
// connect without it nor read root's cookie file.
TEST(VirtualDisplayAccess, OtherUsersCannotConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  VirtualDisplay display;
  auto env = display.environment();
  EXPECT_EQ(runCommand({"xdpyinfo", "-display", display.name()}, env).status, 0);
  EXPECT_NE(runCommand(asNobody({"xdpyinfo", "-display", display.name()}), env).status, 0);
  env.erase("XAUTHORITY");
  EXPECT_NE(runCommand(asNobody({"xdpyinfo", "-display", display.name()}), env).status, 0);
}

}  // namespace
}  // namespace vantrelo::testing
