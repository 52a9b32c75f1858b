// The shell under Xvfb with its test host: a bound object of the test's own and a test page
// that reports what it sees (see shell_test_host.cc and test_page/).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "tests/shell/support/desktop_harness.h"

namespace vantrelo::testing {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ShellHost : public ::testing::Test {
 protected:
  // The desktop user's: the display with that user's cookie, the recording browser.
  std::map<std::string, std::string> environment() {
    auto env = display.environment();
    env["XAUTHORITY"] = display.authorityFor(DesktopUser::kUid);
    browser.addTo(env);
    return env;
  }

  // The host runs as the desktop user, as the program does.
  std::unique_ptr<Child> startHost(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv = {VANTRELO_SHELL_TEST_HOST};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(netns.wrap(user.wrap(argv)), environment(), dir.path(), name);
  }

  TempDir dir;
  NetworkNamespace netns;
  VirtualDisplay display;
  RecordingBrowser browser{dir.path() + "/browser"};
  DesktopUser user{dir.path()};
};

TEST_F(ShellHost, WindowPageAndBridgeCalls) {
  auto host = startHost({}, "host");
  ASSERT_TRUE(waitUntil([&] { return contains(host->out(), "report still "); }))
      << host->out() << host->err();
  const std::string out = host->out();

  // Every way a call can settle, as the page saw it; the call that never returns held up none.
  for (const char* line : {
           "report loaded vantrelo://app/ runtime function",
           "report echo resolved {\"a\":[1,\"two\"]}",
           "report fail rejected string \"failed on purpose\"",
           "report empty-error resolved null",
           "report nothing resolved null",
           "report bad-args rejected string \"App.Echo: expects 1 argument, got 0\"",
           "never called",
       }) {
    EXPECT_TRUE(contains(out, line)) << "missing: " << line << "\n" << out;
  }
  EXPECT_FALSE(contains(out, "never settled"));

  // Nothing that script tried on its own ran, opened or replaced the page: a javascript:
  // address, inline script, eval, frames of data:, blob:, https: and a made-up scheme, an
  // open-URL call and navigations from a timer.
  EXPECT_TRUE(contains(out, "report still vantrelo://app/")) << out;
  EXPECT_TRUE(contains(out, "report eval refused")) << out;
  for (const char* ran : {"javascript address ran", "inline script ran", "eval ran"}) {
    EXPECT_FALSE(contains(out, ran)) << out;
  }

  // Clicks of the user's: web addresses and join links go to the default handler, run as the
  // user who started the program; file:, javascript: and made-up schemes go nowhere.
  const auto windows = visibleWindows(display, "^Vantrelo$");
  ASSERT_EQ(windows.size(), 1u);
  // The window draws its border and title bar inside its outer size, 40 pixels together: the
  // page below them has the 720 pixels its layout needs.
  const auto viewport = out.find("report viewport height ");
  ASSERT_NE(viewport, std::string::npos) << out;
  EXPECT_EQ(std::stoi(out.substr(viewport + 23)), 720) << out;
  const int pageTop =
      windowGeometry(display, windows[0]).height - 1 - std::stoi(out.substr(viewport + 23));
  for (const int y : {320, 380, 440, 500, 560}) clickAt(display, windows[0], 675, pageTop + y);
  const std::string uid = std::to_string(RecordingBrowser::kStartingUid) + " ";
  const std::vector<std::string> expected = {
      uid + "fivem://connect/203.0.113.7:30120",
      uid + "https://203.0.113.7/opened?id=secret",
      uid + "https://203.0.113.7/outside?token=abc",
  };
  ASSERT_TRUE(waitUntil([&] { return browser.openedBy().size() >= expected.size(); }))
      << host->err();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // room for a wrong one to come
  auto opened = browser.openedBy();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, expected);
  EXPECT_FALSE(contains(host->out(), "javascript link ran"));

  // Refused addresses are logged as warnings, without their query.
  const std::string err = host->err();
  for (const char* line : {
           "WARNING **: ",
           "not opening file:///etc/shadow (open-URL call)",
           "not opening made-up-scheme://203.0.113.7/x (open-URL call)",
           "not opening https://203.0.113.7/navigated (navigation): not started by the user",
           "not opening made-up-scheme://203.0.113.7/navigated (navigation): not started",
       }) {
    EXPECT_TRUE(contains(err, line)) << "missing: " << line << "\n" << err;
  }
  EXPECT_FALSE(contains(err, "token=abc"));
  EXPECT_FALSE(contains(err, "secret"));

  // The page's processes run in WebKit's sandbox.
  EXPECT_FALSE(contains(err, "sandbox off")) << err;
  EXPECT_TRUE(hasDescendantNamed(host->pid(), "bwrap"));

  // One window, titled and sized as set, not resizable, centred on the 1920x1080 screen.
  const Geometry geometry = windowGeometry(display, windows[0]);
  EXPECT_EQ(geometry.width, 1350);
  EXPECT_EQ(geometry.height, 760);
  // Centred: GTK counts the one-pixel border on each side once more when it centres.
  EXPECT_NEAR(geometry.x, 285, 1);
  EXPECT_NEAR(geometry.y, 160, 1);
  const std::string hints = windowProperty(display, windows[0], "WM_NORMAL_HINTS");
  EXPECT_TRUE(contains(hints, "minimum size: 1350 by 760")) << hints;
  EXPECT_TRUE(contains(hints, "maximum size: 1350 by 760")) << hints;
  EXPECT_EQ(windowIconSizes(display, windows[0]), (std::vector<int>{256, 128, 64, 48, 32, 16}));

  // The page rendered: its block of one exact colour is on screen where the page put it, and
  // what the page leaves unpainted is black.
  Image shot;
  EXPECT_TRUE(waitUntil([&] {
    shot = screenshot(display, windows[0], VANTRELO_TEST_OUTPUT_DIR "/shell-test-host.png");
    return shot.width == 1350 && shot.pixel(300, 250) == 0x00c850u;
  })) << "the page's block never showed";
  EXPECT_EQ(shot.pixel(1200, 700), 0x000000u);

  // Dragging inside the page leaves the window where it is, except from an element that
  // carries the drag marker (computed "widows" of 1: the red block).
  dragInside(display, windows[0], 300, 250, [] { return false; });
  EXPECT_EQ(windowGeometry(display, windows[0]), geometry);
  dragInside(display, windows[0], 700, 150,
             [&] { return windowGeometry(display, windows[0]).x != geometry.x; });
  const Geometry moved = windowGeometry(display, windows[0]);
  EXPECT_GT(moved.x, geometry.x);
  EXPECT_GT(moved.y, geometry.y);

  requestClose(display, windows[0]);
  EXPECT_EQ(host->waitExit(), 0);
  EXPECT_TRUE(contains(host->out(), "run returned"));
}

TEST_F(ShellHost, SecondLaunchForwardsAndEndsWithoutAWindow) {
  auto first = startHost({}, "first");
  const std::string window = waitForWindow(display, "^Vantrelo$");
  ASSERT_FALSE(window.empty()) << first->err();
  ASSERT_TRUE(waitUntil([&] { return contains(first->out(), "report still "); }));
  const Geometry before = windowGeometry(display, window);

  auto second = startHost({"a", "b c"}, "second");
  EXPECT_EQ(second->waitExit(), 0) << second->err();
  EXPECT_FALSE(contains(second->out(), "startup"));  // no start-up hook: no window of its own
  EXPECT_EQ(visibleWindows(display, "^Vantrelo$"), std::vector<std::string>{window});
  EXPECT_EQ(windowGeometry(display, window), before);
  EXPECT_FALSE(first->exitStatus().has_value());
}

// Another user holds the lock name first (and would read any launch handed to it): the shell
// starts anyway, as an instance of its own, tells the log, and hands that user nothing.
TEST_F(ShellHost, LockHeldByAnotherUserIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  Child squatter(netns.wrap({"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups",
                             VANTRELO_LOCK_SQUATTER, "0b7cf2d4-4b11-4d0e-9a55-5f1f3c0e7a21"}),
                 currentEnvironment(), dir.path(), "squatter");
  ASSERT_TRUE(waitUntil([&] { return contains(squatter.out(), "listening"); })) << squatter.err();

  auto host = startHost({"a", "b c"}, "host");
  const std::string window = waitForWindow(display, "^Vantrelo$");
  ASSERT_FALSE(window.empty()) << host->err();
  EXPECT_TRUE(contains(host->out(), "startup"));
  EXPECT_TRUE(contains(host->err(), "is held by another user (uid 4242); starting anyway"))
      << host->err();
  // It was asked who it is (a connection), and told nothing.
  std::string heard = squatter.out();
  for (auto at = heard.find("received 0 bytes\n"); at != std::string::npos;
       at = heard.find("received 0 bytes\n")) {
    heard.erase(at, 17);
  }
  EXPECT_FALSE(contains(heard, "received")) << squatter.out();
  EXPECT_FALSE(host->exitStatus().has_value());
}

// Where bubblewrap cannot run (here: /usr/bin/bwrap replaced by `false` in a mount namespace),
// the shell says so and the page runs without the sandbox.
TEST_F(ShellHost, WithoutAWorkingSandboxThePageStillRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  std::vector<std::string> argv = {"unshare",
                                   "--mount",
                                   "/bin/sh",
                                   "-c",
                                   "mount --bind /bin/false /usr/bin/bwrap && exec \"$@\"",
                                   "sh"};
  for (const auto& part : user.wrap({VANTRELO_SHELL_TEST_HOST})) argv.push_back(part);
  Child host(netns.wrap(argv), environment(), dir.path(), "host");
  ASSERT_TRUE(waitUntil([&] { return contains(host.out(), "report still "); }))
      << host.out() << host.err();
  EXPECT_TRUE(contains(host.out(), "report echo resolved")) << host.out();
  EXPECT_TRUE(contains(host.err(), "web process sandbox off: bwrap cannot make its namespaces"))
      << host.err();
  EXPECT_FALSE(hasDescendantNamed(host.pid(), "bwrap"));
  host.stop();
}

TEST_F(ShellHost, WarningDialogBlocksStartupUntilDismissedThenQuits) {
  auto host = startHost({"--dialog"}, "host");
  const std::string dialog = waitForWindow(display, "^Version Validation$");
  ASSERT_FALSE(dialog.empty()) << host->err();
  EXPECT_FALSE(contains(host->out(), "dialog dismissed"));
  EXPECT_TRUE(contains(windowProperty(display, dialog, "_NET_WM_STATE"), "_NET_WM_STATE_MODAL"));
  const std::string parent = visibleWindows(display, "^Vantrelo$").at(0);
  EXPECT_TRUE(contains(windowProperty(display, dialog, "WM_TRANSIENT_FOR"), "window id #"));

  // The one button fills the dialog's bottom row.
  const Geometry geometry = windowGeometry(display, dialog);
  clickAt(display, dialog, geometry.width / 2, geometry.height - 20);
  EXPECT_EQ(host->waitExit(), 0) << host->err();
  EXPECT_TRUE(contains(host->out(), "dialog dismissed\n"));
  EXPECT_TRUE(contains(host->out(), "run returned\n"));
  (void)parent;
}

TEST(ShellHostNoDisplay, ShellCannotStart) {
  TempDir dir;
  NetworkNamespace netns;
  auto env = currentEnvironment();
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  Child host(netns.wrap({VANTRELO_SHELL_TEST_HOST}), env, dir.path(), "host");
  EXPECT_EQ(host.waitExit(), 0);
  EXPECT_TRUE(contains(host.err(), "Error: cannot open display")) << host.err();
}

}  // namespace
}  // namespace vantrelo::testing
