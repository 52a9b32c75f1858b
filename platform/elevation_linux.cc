// Elevation through pkexec (polkit). pkexec asks its authentication agent, then replaces itself
// with the program it was given. Before it does, it marks every descriptor above 2 close-on-exec,
// so a pipe end handed to it closes exactly when it either runs the program or gives up: that is
// the moment this process may end. Which of the two happened is told by the child itself: still
// pkexec (exiting, with its status) or already the next program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/elevation.h"

extern char** environ;

namespace vantrelo::platform {
namespace {

// The variables the elevated copy needs to open its window on the user's display; pkexec
// clears the environment otherwise.
constexpr const char* kDisplayVariables[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                             "XDG_RUNTIME_DIR"};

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

}  // namespace

bool isElevated() { return ::geteuid() == 0; }

Status relaunchElevated(const std::string& parameters) {
  const std::string executable = executablePath();
  if (executable.empty()) return fail(::strerror(ENOENT));

  std::vector<std::string> command = {"pkexec", "/usr/bin/env"};
  if (const std::string cwd = workingDirectory(); !cwd.empty()) command.push_back("--chdir=" + cwd);
  for (const char* name : kDisplayVariables) {
    if (const char* value = std::getenv(name)) command.push_back(std::string(name) + "=" + value);
  }
  command.push_back(executable);
  for (auto& word : splitAtSpaces(parameters)) command.push_back(std::move(word));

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
  const int spawnError = ::posix_spawnp(&child, "pkexec", &actions, nullptr, argv.data(), environ);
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
