// Helpers for tests that run the real program (or the shell test host) on a virtual display:
// child processes with captured output, a private network namespace, an Xvfb display, window
// lookups with xdotool/xwininfo, screenshots, and a stand-in "default browser" that records the
// addresses handed to it. Every helper cleans up after itself in its destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrelo::testing {

using namespace std::chrono_literals;

// Waits until `condition` holds, checking every 100 ms; false if it still does not after
// `deadline` (a bound against hanging, never a measurement).
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 60s);

std::string readFile(const std::string& path);

// A fresh directory under /tmp, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The variables of this process's environment, to change and hand to a child.
std::map<std::string, std::string> currentEnvironment();

// A child process whose standard output and error go to files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& outputDir, const std::string& name);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string out() const { return readFile(outPath_); }
  std::string err() const { return readFile(errPath_); }
  // The exit status once the child has ended, or nothing while it runs. -1 for a signal.
  std::optional<int> exitStatus();
  pid_t pid() const { return pid_; }
  std::optional<int> waitExit(std::chrono::milliseconds deadline = 60s);
  void stop();  // SIGTERM, then SIGKILL

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

// Runs a command to its end; its standard output (standard error is dropped), and exit status.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = currentEnvironment());

// A network namespace of the test's own with only loopback, up. Processes started through
// wrap() run inside it, so a service on 127.0.0.1:4961 and the single-instance name never meet
// those of another test.
class NetworkNamespace {
 public:
  NetworkNamespace();
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;
  std::vector<std::string> wrap(std::vector<std::string> argv) const;

 private:
  std::string name_;
};

// An Xvfb server, 1920x1080 at 24 bits, on a display number it picks itself. Only clients that
// hold its cookie (MIT-MAGIC-COOKIE-1, made fresh, in a file only root reads) may connect: no
// other local user reaches a display where root's windows open.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  const std::string& name() const { return name_; }  // ":N"
  // DISPLAY, and XAUTHORITY naming root's cookie file.
  std::map<std::string, std::string> environment() const;
  // A copy of the cookie file belonging to `uid`, in a directory only that user enters: what the
  // user of a desktop session holds. Made on the first call for that user.
  std::string authorityFor(uid_t uid);

 private:
  pid_t pid_ = -1;
  std::string name_;
  TempDir files_;
  std::string authority_;
};

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Geometry&) const = default;
};

// Visible top-level windows whose title matches `titleRegex` exactly as xdotool reads it.
std::vector<std::string> visibleWindows(const VirtualDisplay& display,
                                        const std::string& titleRegex);
// The first such window once one shows (empty when none does before the deadline).
std::string waitForWindow(const VirtualDisplay& display, const std::string& titleRegex);
Geometry windowGeometry(const VirtualDisplay& display, const std::string& window);
std::string windowProperty(const VirtualDisplay& display, const std::string& window,
                           const std::string& property);
// The sizes of the window's icons (_NET_WM_ICON), in the order they are set.
std::vector<int> windowIconSizes(const VirtualDisplay& display, const std::string& window);
void clickAt(const VirtualDisplay& display, const std::string& window, int x, int y);
// Presses the primary button at (x, y) of the window and moves the pointer in steps of (10, 5)
// until `stop` holds (checked after each step) or 20 steps are done, then releases the button.
void dragInside(const VirtualDisplay& display, const std::string& window, int x, int y,
                const std::function<bool()>& stop);
// Asks the window to close as a window manager would (WM_DELETE_WINDOW).
void requestClose(const VirtualDisplay& display, const std::string& window);

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;            // row by row, three bytes a pixel
  uint32_t pixel(int x, int y) const;  // 0xRRGGBB
};
// A screenshot of one window; also written as PNG to `savePath` when given.
Image screenshot(const VirtualDisplay& display, const std::string& window,
                 const std::string& savePath = "");

// A desktop whose default handler for http, https, fivem and a made-up scheme is a script that
// appends each address it gets, with the user id it runs as, to a file: what the shell hands "to
// the user's browser" can be read back.
// True when a process below `ancestor` (at any depth) has the command name `name`.
bool hasDescendantNamed(pid_t ancestor, const std::string& name);
// The first process below `ancestor` (at any depth) with the command name `name`.
std::optional<pid_t> descendantNamed(pid_t ancestor, const std::string& name);
// The real and effective user ids of a process (from /proc/<pid>/status), or nothing once it
// has gone.
std::optional<std::pair<uid_t, uid_t>> processUids(pid_t pid);

// The user at the desktop: an unprivileged user (nobody) with a home and a runtime directory of
// its own under `dir`, as a desktop session gives them. The program runs as this user.
class DesktopUser {
 public:
  static constexpr uid_t kUid = 65534;
  explicit DesktopUser(const std::string& dir);
  const std::string& home() const { return home_; }
  // `argv` run as the user, with HOME and XDG_RUNTIME_DIR of its own.
  std::vector<std::string> wrap(std::vector<std::string> argv) const;
  // The same, where pkexec (which the program starts its tunnel helper with) is answered by a
  // polkit of the test's own: yes, or no when `decline`d (scripts/lib/as-desktop-user.sh).
  std::vector<std::string> wrapWithPolkit(std::vector<std::string> argv,
                                          bool decline = false) const;

 private:
  std::string home_;
};

class RecordingBrowser {
 public:
  static constexpr int kStartingUid = DesktopUser::kUid;
  explicit RecordingBrowser(const std::string& dir);
  // XDG_DATA_HOME and XDG_CONFIG_HOME pointing at the recorder's desktop files.
  void addTo(std::map<std::string, std::string>& env) const;
  // Addresses handed to the recorder, in order.
  std::vector<std::string> opened() const;
  // The same, each as "<uid of the handler> <address>".
  std::vector<std::string> openedBy() const;

 private:
  std::string dir_;
};

}  // namespace vantrelo::testing
