// Elevation through pkexec (polkit), started by its full path on the program itself: no shell or
// wrapper between them, so no part of a path or an argument can be read as anything else, and
// the prompt names the program. pkexec asks its authentication agent, then replaces itself
// with the program it was given. Before it does, it marks every descriptor above 2 close-on-exec,
// so a pipe end handed to it closes exactly when it either runs the program or gives up: that is
// the moment this process may end. Which of the two happened is told by the child itself: still
// pkexec (exiting, with its status) or already the next program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
#include "platform/relaunch_arguments.h"

extern char** environ;

namespace vantrelo::platform {
namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";

// The variables the elevated copy needs to open its window on the user's display, by the name
// of their relaunch argument; pkexec clears the environment otherwise.
constexpr std::pair<const char*, const char*> kDisplayVariables[] = {
    {"display", "DISPLAY"},
    {"xauthority", "XAUTHORITY"},
    {"wayland-display", "WAYLAND_DISPLAY"},
    {"xdg-runtime-dir", "XDG_RUNTIME_DIR"},
};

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

// An absolute path to something of the kind asked for, belonging to `owner`.
bool ownedPath(const std::string& value, uid_t owner, mode_t kind) {
  if (value.empty() || value[0] != '/' || value.size() > 4096) return false;
  struct stat info {};
  return ::stat(value.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == kind &&
         info.st_uid == owner;
}

// Why a relaunch value is refused, or nothing when it may be used.
std::optional<std::string> refusal(const std::string& name, const std::string& value, uid_t user) {
  struct stat info {};
  if (name == "cwd") {
    const bool directory = !value.empty() && value[0] == '/' && ::stat(value.c_str(), &info) == 0 &&
                           S_ISDIR(info.st_mode);
    if (!directory) return "not an absolute path of a directory";
  } else if (name == "display") {
    if (!plainText(value, "._:/-")) return "not a display name";
  } else if (name == "wayland-display") {
    if (!plainText(value, "._-") && !ownedPath(value, user, S_IFSOCK)) {
      return "not a display name or a socket of the starting user";
    }
  } else if (name == "xauthority") {
    if (!ownedPath(value, user, S_IFREG)) return "not a file of the starting user";
  } else if (name == "xdg-runtime-dir") {
    if (!ownedPath(value, user, S_IFDIR)) return "not a directory of the starting user";
  }
  return std::nullopt;
}

}  // namespace

bool isElevated() { return ::geteuid() == 0; }

std::vector<std::string> adoptRelaunch(std::vector<std::string> arguments) {
  // Only pkexec's own copy: pkexec names the user who asked, and the values must be theirs.
  const auto user = uidFrom(std::getenv("PKEXEC_UID"));
  if (!isElevated() || !user) return arguments;
  auto read = readRelaunchArguments(arguments);
  if (!read) return arguments;
  for (const auto& [name, value] : read->values) {
    if (const auto why = refusal(name, value, *user)) {
      std::cerr << "relaunch: --" << name << " left out: " << *why << std::endl;
      continue;
    }
    if (name == "cwd") {
      if (::chdir(value.c_str()) != 0) std::cerr << "relaunch: --cwd left out" << std::endl;
      continue;
    }
    for (const auto& [argument, variable] : kDisplayVariables) {
      if (name == argument) ::setenv(variable, value.c_str(), 1);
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
