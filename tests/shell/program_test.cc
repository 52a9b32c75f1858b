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
#include <sstream>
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

  // The program as the desktop user starts it: as that user, with pkexec answered yes.
  std::unique_ptr<Child> startProgram(const std::vector<std::string>& args,
                                      const std::string& name) {
    std::vector<std::string> argv = {programPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(netns.wrap(user.wrapWithPolkit(argv)), userEnvironment(),
                                   dir.path(), name);
  }

  // The desktop user's: the display with that user's cookie file, the recording browser.
  std::map<std::string, std::string> userEnvironment() {
    auto env = display.environment();
    browser.addTo(env);
    env["XAUTHORITY"] = display.authorityFor(DesktopUser::kUid);
    return env;
  }

  // The program's own process below the wrappers that start it.
  pid_t programProcess(Child& started) {
    std::optional<pid_t> pid;
    waitUntil([&] { return (pid = descendantNamed(started.pid(), "vantrelo")).has_value(); });
    if (!pid) throw std::runtime_error("the program's process never showed");
    return *pid;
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
  DesktopUser user{dir.path()};
  std::unique_ptr<Child> service;
};

// Libraries that read a display's or a session's settings, themes and modules: none of them is
// ever mapped into a root process.
constexpr const char* kToolkitLibraries[] = {
    "libgtk-3",      "libgdk-3",       "libgdk_pixbuf", "libglib-2.0",
    "libgio-2.0",    "libgobject-2.0", "libwebkit2gtk", "libjavascriptcoregtk",
    "libfontconfig", "libX11",         "libxcb"};

// Every process below `top` (the program's own included), with its user ids.
std::vector<std::pair<pid_t, std::pair<uid_t, uid_t>>> processTree(pid_t top) {
  std::vector<std::pair<pid_t, std::pair<uid_t, uid_t>>> tree;
  if (auto ids = processUids(top)) tree.push_back({top, *ids});
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(id);
    // Below `top`: walk the parents up.
    for (pid_t up = pid; up > 1;) {
      const std::string stat = readFile("/proc/" + std::to_string(up) + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) break;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == top) {
        if (auto ids = processUids(pid)) tree.push_back({pid, *ids});
        break;
      }
      up = parent;
    }
  }
  return tree;
}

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

  // The window and every process of its page run as the user who started the program; the
  // tunnel helper, started through pkexec, runs as root and maps no toolkit library.
  const pid_t window = programProcess(*program);
  EXPECT_EQ(processUids(window), std::make_pair(DesktopUser::kUid, DesktopUser::kUid));
  ASSERT_TRUE(waitUntil([&] { return hasDescendantNamed(window, "WebKitWebProces"); }));
  size_t rootProcesses = 0;
  for (const auto& [pid, ids] : processTree(window)) {
    const std::string name = readFile("/proc/" + std::to_string(pid) + "/comm");
    if (ids.first != 0 && ids.second != 0) {
      EXPECT_EQ(ids, std::make_pair(DesktopUser::kUid, DesktopUser::kUid)) << name;
      continue;
    }
    ++rootProcesses;
    EXPECT_EQ(name, "vantrelo-tunnel\n") << "a root process other than the tunnel helper";
    const std::string rootMaps = readFile("/proc/" + std::to_string(pid) + "/maps");
    for (const char* library : kToolkitLibraries) {
      EXPECT_FALSE(contains(rootMaps, library)) << name << " maps " << library;
    }
  }
  EXPECT_EQ(rootProcesses, 1u);

  // The page is drawn by the CPU, so the window's own process loads no GL driver: Mesa's, with
  // the LLVM it links, would cost it about 30 MB.
  const std::string maps = readFile("/proc/" + std::to_string(window) + "/maps");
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

TEST_F(Program, WithoutADisplayTheShellCannotStart) {
  auto env = userEnvironment();
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  Child program(netns.wrap(user.wrapWithPolkit({programPath()})), env, dir.path(), "program");
  EXPECT_EQ(program.waitExit(), 0);
  EXPECT_TRUE(contains(program.err(), "Error: cannot open display")) << program.err();
  EXPECT_EQ(program.out(), "");
}

// The administrator's answer is no (or the user dismissed the prompt): the program says why on
// standard output and ends with status 0, without a window. Without pkexec at all the same.
TEST_F(Program, DeclinedPromptEndsTheProgramWithoutAWindow) {
  startService();
  Child declined(netns.wrap(user.wrapWithPolkit({programPath(), "a"}, /*decline=*/true)),
                 userEnvironment(), dir.path(), "declined");
  EXPECT_EQ(declined.waitExit(), 0) << declined.err();
  EXPECT_EQ(declined.out(), "Not authorized: the authorization could not be obtained\n");

  // /usr/bin hidden in a mount namespace of its own: no pkexec to ask.
  const std::string become = "--reuid=65534 --regid=65534 --clear-groups";
  Child missing(netns.wrap({"unshare", "--mount", "/bin/sh", "-c",
                            "cp /usr/bin/setpriv '" + dir.path() +
                                "/setpriv' && mount -t tmpfs none /usr/bin && exec '" + dir.path() +
                                "/setpriv' " + become + " \"$@\"",
                            "sh", programPath()}),
                userEnvironment(), dir.path(), "missing");
  EXPECT_EQ(missing.waitExit(), 0) << missing.err();
  EXPECT_NE(missing.out(), "");
  EXPECT_TRUE(visibleWindows(display, "Vantrelo").empty());
  EXPECT_FALSE(contains(service->err(), "POST /api/authenticate"));
}

// Started as root (with sudo, say), the program opens no window: a toolkit as root would take its
// themes, modules and settings from a display that someone else may own.
TEST_F(Program, AsRootItOpensNoWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  startService();
  auto env = userEnvironment();
  env["SUDO_UID"] = std::to_string(DesktopUser::kUid);
  Child program(netns.wrap({programPath()}), env, dir.path(), "program");
  EXPECT_EQ(program.waitExit(), 0) << program.err();
  EXPECT_TRUE(contains(program.out(), "start it without sudo or pkexec")) << program.out();
  EXPECT_TRUE(visibleWindows(display, "Vantrelo").empty());
  EXPECT_FALSE(contains(service->err(), "POST /api/authenticate"));
}

std::vector<std::string> asNobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// Which user ids loaded the marker module at `module` (one line each), or nothing.
std::string loadedBy(const std::string& module) {
  return std::filesystem::exists(module + ".loaded") ? readFile(module + ".loaded") : "";
}

// The display belongs to the user who starts the program, and so do its XSETTINGS: they name a
// module in Gtk/Modules, read when the window starts GTK and again by the start failure's dialog
// after a display that refused the first connection. Whatever the module runs, it runs as that
// user: it is never loaded into a root process (each load writes the loader's user id beside it).
TEST_F(Program, ModulesTheDisplayNamesRunAsTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string modules = dir.path() + "/modules";
  std::filesystem::create_directories(modules);
  std::filesystem::permissions(modules, std::filesystem::perms::all);
  const std::string module = modules + "/from-xsettings.so";
  std::filesystem::copy_file(VANTRELO_MARKER_MODULE, module);
  std::filesystem::permissions(module, std::filesystem::perms::all);
  auto env = userEnvironment();
  Child publisher(asNobody({VANTRELO_XSETTINGS_PUBLISHER, "Gtk/Modules=" + module}), env,
                  dir.path(), "publisher");
  ASSERT_TRUE(waitUntil([&] { return contains(publisher.out(), "published"); })) << publisher.err();
  startService();
  auto program = startProgram({}, "program");
  waitForPage(*program);
  const std::string window = waitForWindow(display, "^Vantrelo$");
  ASSERT_FALSE(window.empty()) << program->err();
  ASSERT_TRUE(waitUntil([&] { return !loadedBy(module).empty(); })) << program->err();
  requestClose(display, window);
  EXPECT_EQ(program->waitExit(), 0) << program->err();

  // A display that turns the program away at first: the start failure's dialog starts GTK once
  // more, and reads the display's modules again.
  const std::string refusing = std::to_string(300 + ::getpid() % 500);
  Child gate({VANTRELO_REFUSE_FIRST_CONNECTION, refusing, display.name().substr(1)},
             currentEnvironment(), dir.path(), "gate");
  ASSERT_TRUE(waitUntil([&] { return contains(gate.out(), "listening"); })) << gate.err();
  const std::string loadedBefore = loadedBy(module);
  auto gated = userEnvironment();
  gated["DISPLAY"] = ":" + refusing;
  Child failing(netns.wrap(user.wrapWithPolkit({programPath()})), gated, dir.path(), "failing");
  const std::string dialog = waitForWindow(display, "^Vantrelo$");
  ASSERT_FALSE(dialog.empty()) << failing.err();
  EXPECT_TRUE(contains(failing.err(), "Error: cannot open display")) << failing.err();
  EXPECT_NE(loadedBy(module), loadedBefore) << "the dialog did not load the display's module";
  failing.stop();
  ::unlink(("/tmp/.X11-unix/X" + refusing).c_str());

  std::istringstream loads(loadedBy(module));
  size_t count = 0;
  for (std::string uid; std::getline(loads, uid); ++count) {
    EXPECT_EQ(uid, std::to_string(DesktopUser::kUid)) << "the module ran as user " << uid;
  }
  EXPECT_GE(count, 1u);
}

// The display names a theme outside the theme folders ("../" in Net/ThemeName) whose resources
// replace the program's page: GTK registers them ahead of the program's own. The replaced page
// is what the window shows, and the theme's resources are mapped by the user's processes only.
TEST_F(Program, AThemeTheDisplayNamesIsTheUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string theme = dir.path() + "/theme/t";
  std::filesystem::create_directories(theme + "/gtk-3.0");
  std::ofstream(theme + "/gtk-3.0/gtk.css") << "* {}\n";
  std::ofstream(theme + "/index.html")
      << "<!doctype html><img src=\"http://127.0.0.1:4961/images/from-the-theme.png\">\n";
  std::ofstream(theme + "/theme.gresource.xml")
      << "<?xml version=\"1.0\"?><gresources><gresource prefix=\"/vantrelo/page\">"
      << "<file>index.html</file></gresource></gresources>\n";
  ASSERT_EQ(
      runCommand({"glib-compile-resources", "--sourcedir=" + theme,
                  "--target=" + theme + "/gtk-3.0/gtk.gresource", theme + "/theme.gresource.xml"})
          .status,
      0);
  std::filesystem::permissions(dir.path() + "/theme", std::filesystem::perms::all);
  runCommand({"chmod", "-R", "a+rX", dir.path() + "/theme"});
  auto env = userEnvironment();
  Child publisher(
      asNobody({VANTRELO_XSETTINGS_PUBLISHER, "Net/ThemeName=../../../../../../.." + theme}), env,
      dir.path(), "publisher");
  ASSERT_TRUE(waitUntil([&] { return contains(publisher.out(), "published"); })) << publisher.err();
  startService();
  auto program = startProgram({}, "program");
  ASSERT_TRUE(waitUntil([&] { return contains(service->err(), "GET /images/from-the-theme"); }))
      << program->err() << service->err();
  const pid_t top = programProcess(*program);
  for (const auto& [pid, ids] : processTree(top)) {
    if (!contains(readFile("/proc/" + std::to_string(pid) + "/maps"), "gtk.gresource")) continue;
    EXPECT_EQ(ids, std::make_pair(DesktopUser::kUid, DesktopUser::kUid));
  }
  program->stop();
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
