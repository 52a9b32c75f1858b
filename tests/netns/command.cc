/*
 * Runs a program without a shell, feeding its standard input from a string while gathering its
 * output into another. One poll loop serves both pipes and normally ends when the output does;
 * only then is the child reaped and its status read. If a pipe or the spawn fails, the status
 * keeps its initial -1.
 */
#include "command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace vantrelo::netns {

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input) {
  CommandResult result;
  int in[2], out[2];
  // The child's dup2 copies on 0, 1 and 2 lose O_CLOEXEC and survive the exec; the original ends
  // close, or the child would hold its own input open and never see the end.
  if (::pipe2(in, O_CLOEXEC) != 0) return result;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    result.output = "cannot run " + argv[0];
    return result;
  }
  // Feed the input and read the output together, so that neither pipe fills up.
  size_t written = 0;
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    pollfd waits[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    // An interrupted poll leaves both revents at 0, so the pass does nothing and polls again.
    if (::poll(waits, in[1] >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
    if (in[1] >= 0 && (waits[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
    if (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      // The read returns 0 only once every process holding the output's write end has closed it.
      if (n <= 0) break;
      result.output.append(buffer, static_cast<size_t>(n));
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace vantrelo::netns
