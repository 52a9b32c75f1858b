// Elevation through pkexec (polkit), started by its full path on the program itself: no shell or
// wrapper between them, so no part of a path or an argument can be read as anything else, and
// the prompt names the program. pkexec asks its authentication agent, then replaces itself
// with the program it was given. Before it does, it marks every descriptor above 2 close-on-exec,
// so a pipe end handed to it closes exactly when it either runs the program or gives up: that is
// the moment this process may end. Which of the two happened is told by the child itself: still
// pkexec (exiting, with its status) or already the next program.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/elevation.h"
#include "platform/private_runtime.h"
#include "platform/relaunch_arguments.h"

extern char** environ;

namespace vantrelo::platform {
namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";

// The variables the elevated copy needs to open its window on the user's X display, by the name
// of their relaunch argument; pkexec clears the environment otherwise. The copy draws over X11
// only and keeps a runtime directory of its own, so the user's Wayland socket and runtime
// directory are not handed over.
constexpr std::pair<const char*, const char*> kDisplayVariables[] = {
    {"display", "DISPLAY"},
    {"xauthority", "XAUTHORITY"},
};

// The largest X authority file read: a few entries per display are a few hundred bytes.
constexpr size_t kMaxAuthorityBytes = 64 * 1024;

// Opens `path` with the starting user's file-system rights instead of root's: every directory on
// the way must be one the user may search, and what is opened is what the user could open. The
// check and the use are one call, so nothing can be swapped in between.
int openAsUser(const std::string& path, int flags, uid_t user) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  gid_t group = static_cast<gid_t>(-1);
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    group = entry.pw_gid;
  }
  if (group == static_cast<gid_t>(-1)) return -1;
  ::setfsgid(group);
  ::setfsuid(user);
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  const int error = errno;
  ::setfsuid(0);
  ::setfsgid(0);
  errno = error;
  return fd;
}

// The user's X authority file, read as the user (not following a link at its end) and only if
// it is a regular file of theirs, then kept as root's own copy in the private runtime
// directory; the copy's path, or nothing.
std::optional<std::string> copyAuthority(const std::string& path, uid_t user) {
  if (path.empty() || path[0] != '/' || path.size() > 4096) return std::nullopt;
  const int fd = openAsUser(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, user);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::string content;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == user &&
      static_cast<size_t>(info.st_size) <= kMaxAuthorityBytes) {
    content.resize(kMaxAuthorityBytes + 1);
    size_t have = 0;
    while (have < content.size()) {
      const auto n = ::read(fd, content.data() + have, content.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    content.resize(have);
  }
  ::close(fd);
  if (content.empty() || content.size() > kMaxAuthorityBytes) return std::nullopt;
  const std::string directory = privateRuntimeDirectory();
  if (directory.empty()) return std::nullopt;
  const std::string copy = directory + "/Xauthority";
  const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return std::nullopt;
  const bool written =
      ::write(out, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(out);
  if (!written) return std::nullopt;
  return copy;
}

// Enters the working directory the user named, opened as the user.
bool enterAsUser(const std::string& path, uid_t user) {
  if (path.empty() || path[0] != '/' || path.size() > 4096) return false;
  const int fd = openAsUser(path, O_RDONLY | O_DIRECTORY, user);
  if (fd < 0) return false;
  const bool entered = ::fchdir(fd) == 0;
  ::close(fd);
  return entered;
}

std::string executablePath() {
  std::string path(4096, '\0');
  const auto n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return {};
  path.resize(static_cast<size_t>(n));
  return path;
}

std::string workingDirectory() {
  std::string path(4096, '\0');
  if (::getcwd(path.data(), path.size()) == nullptr) return {};
  path.resize(path.find('\0'));
  return path;
}

std::vector<std::string> splitAtSpaces(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string processName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// pkexec's documented exit statuses.
std::string pkexecFailure(int status) {
  if (WIFSIGNALED(status)) return std::string("pkexec: ") + ::strsignal(WTERMSIG(status));
  switch (WEXITSTATUS(status)) {
    case 126:
      return "Request dismissed: the authentication dialog was closed";
    case 127:
      return "Not authorized: the authorization could not be obtained";
    default:
      return "pkexec failed with status " + std::to_string(WEXITSTATUS(status));
  }
}

std::optional<uid_t> uidFrom(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::string_view value(text);
  uid_t uid = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), uid);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return uid;
}

bool plainText(const std::string& value, std::string_view allowed) {
  if (value.empty() || value.size() > 256) return false;
  for (const char c : value) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Why a relaunch value is refused, or nothing when it may be used. Paths are checked where they
// are used: opened as the user (enterAsUser, copyAuthority).
std::optional<std::string> refusal(const std::string& name, const std::string& value) {
  if (name == "display") {
    if (!plainText(value, "._:/-")) return "not a display name";
  } else if (name == "wayland-display") {
    return "the elevated window draws over X11 only";
  } else if (name == "xdg-runtime-dir") {
    return "the elevated window keeps a runtime directory of its own";
  }
  return std::nullopt;
}

}  // namespace

bool isElevated() { return ::geteuid() == 0; }

std::vector<std::string> adoptRelaunch(std::vector<std::string> arguments) {
  if (!isElevated()) return arguments;
  // Everything that the libraries under the window would put into XDG_RUNTIME_DIR (WebKit's
  // sandbox set-up, dconf, sockets) goes into root's own directory instead of the caller's,
  // where a planted symbolic link would make root write wherever the caller likes.
  if (const std::string runtime = privateRuntimeDirectory(); !runtime.empty()) {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  } else {
    std::cerr << "relaunch: no private runtime directory" << std::endl;
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  // Only pkexec's own copy: pkexec names the user who asked, and the values must be theirs.
  const auto user = uidFrom(std::getenv("PKEXEC_UID"));
  if (!user) return arguments;
  // pkexec carries the caller's XAUTHORITY over for a program allowed a display; root would
  // read that file by a path the caller may change at any moment. Only root's copy of it counts.
  const char* carried = std::getenv("XAUTHORITY");
  std::string authority = carried != nullptr ? carried : "";
  ::unsetenv("XAUTHORITY");
  auto read = readRelaunchArguments(arguments);
  if (read) {
    if (const auto given = read->values.find("xauthority"); given != read->values.end()) {
      authority = given->second;
    }
  }
  if (!authority.empty()) {
    if (const auto copy = copyAuthority(authority, *user)) {
      ::setenv("XAUTHORITY", copy->c_str(), 1);
      // The user's own file, for what runs as the user (the default browser).
      ::setenv("VANTRELO_USER_XAUTHORITY", authority.c_str(), 1);
    } else {
      std::cerr << "relaunch: --xauthority left out: not a file of the starting user" << std::endl;
    }
  }
  if (!read) return arguments;
  for (const auto& [name, value] : read->values) {
    if (const auto why = refusal(name, value)) {
      std::cerr << "relaunch: --" << name << " left out: " << *why << std::endl;
    } else if (name == "cwd") {
      if (!enterAsUser(value, *user)) {
        std::cerr << "relaunch: --cwd left out: not a directory the starting user may enter"
                  << std::endl;
      }
    } else if (name == "display") {
      ::setenv("DISPLAY", value.c_str(), 1);
    }
  }
  return std::move(read->userArguments);
}

Status relaunchElevated(const std::string& parameters) {
  const std::string executable = executablePath();
  if (executable.empty()) return fail(::strerror(ENOENT));

  std::map<std::string, std::string> values;
  if (const std::string cwd = workingDirectory(); !cwd.empty()) values["cwd"] = cwd;
  for (const auto& [argument, variable] : kDisplayVariables) {
    if (const char* value = std::getenv(variable)) values[argument] = value;
  }
  std::vector<std::string> command = {kPkexec, executable};
  for (auto& argument : relaunchArguments(values, splitAtSpaces(parameters))) {
    command.push_back(std::move(argument));
  }

  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) return fail(::strerror(errno));
  // pkexec gets a copy of the write end without close-on-exec (a dup2 to another number makes
  // one); it closes that copy when it runs the program or ends.
  const int inherited = started[1] == 100 ? 101 : 100;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, started[1], inherited);

  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawnError = ::posix_spawn(&child, kPkexec, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(started[1]);
  if (spawnError != 0) {
    ::close(started[0]);
    return fail(::strerror(spawnError));
  }

  char byte = 0;
  while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(started[0]);

  // The pipe closed: pkexec either ran the program (the child now has another name) or is
  // ending. Both settle within moments; poll until one has.
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return status == 0 ? ok() : fail(pkexecFailure(status));
    if (done < 0 && errno != EINTR) return fail(::strerror(errno));
    const std::string name = processName(child);
    if (!name.empty() && name != "pkexec") return ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vantrelo::platform
