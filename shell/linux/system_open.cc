#include "shell/linux/system_open.h"

#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "shell/outside_address.h"

namespace vantrelo::shell::gtk {
namespace {

// Carried over from this process: what the handler needs to reach the user's desktop. Under
// pkexec only what the relaunch restored is set; the rest comes from the user's entry.
constexpr const char* kDesktopVariables[] = {"DISPLAY",
                                             "WAYLAND_DISPLAY",
                                             "XAUTHORITY",
                                             "XDG_RUNTIME_DIR",
                                             "XDG_DATA_HOME",
                                             "XDG_CONFIG_HOME",
                                             "XDG_DATA_DIRS",
                                             "XDG_CONFIG_DIRS",
                                             "XDG_CURRENT_DESKTOP",
                                             "XDG_SESSION_TYPE",
                                             "DBUS_SESSION_BUS_ADDRESS",
                                             "LANG"};

struct HandlerUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::vector<gid_t> groups;
};

std::optional<uid_t> uidFrom(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::string_view value(text);
  uid_t uid = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), uid);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return uid;
}

// The user who started the program: the one pkexec or sudo names, or this process's own user
// when it is not root. Never root.
std::optional<HandlerUser> startingUser() {
  std::optional<uid_t> uid = uidFrom(std::getenv("PKEXEC_UID"));
  if (!uid) uid = uidFrom(std::getenv("SUDO_UID"));
  if (!uid && ::getuid() != 0) uid = ::getuid();
  if (!uid || *uid == 0) return std::nullopt;

  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  HandlerUser user{*uid, entry.pw_gid, entry.pw_name, entry.pw_dir, {}};
  int count = 64;
  user.groups.resize(static_cast<size_t>(count));
  if (::getgrouplist(entry.pw_name, entry.pw_gid, user.groups.data(), &count) < 0) {
    user.groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(entry.pw_name, entry.pw_gid, user.groups.data(), &count) < 0) count = 0;
  }
  user.groups.resize(static_cast<size_t>(count));
  if (user.groups.empty()) user.groups.push_back(user.gid);
  return user;
}

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The value of a desktop variable for the handler. A root window keeps the user's own values
// apart (VANTRELO_USER_<name>, shell/linux/elevated_toolkit.h); its runtime directory, session
// bus and X authority copy are root's and never handed on.
const char* desktopValue(const std::string& name, bool fromRoot) {
  if (const char* kept = std::getenv(("VANTRELO_USER_" + name).c_str())) return kept;
  if (fromRoot &&
      (name == "XDG_RUNTIME_DIR" || name == "DBUS_SESSION_BUS_ADDRESS" || name == "XAUTHORITY")) {
    return nullptr;
  }
  return std::getenv(name.c_str());
}

std::vector<std::string> handlerEnvironment(const HandlerUser& user, bool fromRoot) {
  std::vector<std::string> env = {"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name,
                                  "PATH=/usr/local/bin:/usr/bin:/bin"};
  for (const char* name : kDesktopVariables) {
    if (const char* value = desktopValue(name, fromRoot)) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  const char* runtime = desktopValue("XDG_RUNTIME_DIR", fromRoot);
  const std::string runtimeDir =
      runtime != nullptr ? runtime : "/run/user/" + std::to_string(user.uid);
  if (runtime == nullptr && ::access(runtimeDir.c_str(), F_OK) == 0) {
    env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
  }
  if (desktopValue("DBUS_SESSION_BUS_ADDRESS", fromRoot) == nullptr &&
      isSocket(runtimeDir + "/bus")) {
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtimeDir + "/bus");
  }
  return env;
}

std::string handlerProgram() {
  for (const char* path : {"/usr/bin/xdg-open", "/bin/xdg-open"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// Everything is made before the fork: between fork and exec only async-signal-safe calls run.
// The middle child ends at once, so the handler is nobody's child and leaves no zombie.
bool launchAs(const HandlerUser& user, const std::string& program, const std::string& address) {
  const bool switchUser = ::getuid() == 0 || ::geteuid() == 0;
  std::vector<std::string> env = handlerEnvironment(user, switchUser);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string programCopy = program;
  std::string addressCopy = address;
  char* argv[] = {programCopy.data(), addressCopy.data(), nullptr};
  const char* home = user.home.c_str();

  const pid_t middle = ::fork();
  if (middle < 0) return false;
  if (middle == 0) {
    const pid_t handler = ::fork();
    if (handler != 0) ::_exit(handler < 0 ? 1 : 0);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    if (switchUser) {
      if (::setgroups(user.groups.size(), user.groups.data()) != 0) ::_exit(126);
      if (::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(126);
      // Dropped for good: root cannot be taken back.
      if (::setuid(0) == 0 || ::getuid() != user.uid || ::geteuid() != user.uid) ::_exit(126);
    }
    if (::chdir(home) != 0 && ::chdir("/") != 0) ::_exit(126);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void logRefusedAddress(const std::string& address, std::string_view source, std::string_view why) {
  const std::string shown = addressForLog(address);
  g_warning("not opening %s (%.*s): %.*s", shown.c_str(), static_cast<int>(source.size()),
            source.data(), static_cast<int>(why.size()), why.data());
}

void openWithDefaultHandler(const std::string& address, std::string_view source) {
  if (!isOpenableAddress(address)) {
    return logRefusedAddress(address, source, "only https, http and fivem addresses are opened");
  }
  const auto user = startingUser();
  if (!user) return logRefusedAddress(address, source, "no starting user other than root");
  const std::string program = handlerProgram();
  if (program.empty()) return logRefusedAddress(address, source, "xdg-open is not installed");
  if (!launchAs(*user, program, address)) {
    logRefusedAddress(address, source, "the handler could not be started");
  }
}

}  // namespace vantrelo::shell::gtk
