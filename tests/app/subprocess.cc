/*
 * Starts a child process with three pipes in place of its standard streams and lets a test talk to
 * it with blocking calls. Output passes through a buffer shared by readLine and readRest, so the
 * two can be mixed without losing bytes, while errors are read straight from their pipe until it
 * ends. The exit status is kept after the first wait, and the destructor uses it to decide whether
 * the child still has to be ended and collected.
 */
#include "subprocess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace vantrelo::testing {
namespace {

// Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies on 0, 1 and 2 lose
// the flag and survive. A child holding the write end of its own input would never see that input
// end.
void makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv) {
  int in[2], out[2], err[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int result = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends, otherwise its reads would never reach the end of the
  // output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  input_ = in[1];
  output_ = out[0];
  errors_ = err[0];
  if (result != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
  signal(SIGPIPE, SIG_IGN);  // a child that ended early must not end the test with it
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !status_) {
    terminate();
    wait();
  }
  for (int fd : {input_, output_, errors_}) {
    if (fd >= 0) close(fd);
  }
}

void Subprocess::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(input_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Subprocess::closeInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

std::optional<std::string> Subprocess::readLine() {
  for (;;) {
    size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    // An unfinished last line still counts: "a\nb" gives "a", then "b", then nothing.
    if (outputEnded_) {
      if (buffered_.empty()) return std::nullopt;
      return std::exchange(buffered_, {});
    }
    char buffer[4096];
    ssize_t n = read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outputEnded_ = true;
      continue;
    }
    buffered_.append(buffer, static_cast<size_t>(n));
  }
}

std::string Subprocess::readRest() {
  std::string rest = std::exchange(buffered_, {});
  if (!outputEnded_) rest += readAll(output_);
  outputEnded_ = true;
  return rest;
}

std::string Subprocess::readErrors() { return readAll(errors_); }

int Subprocess::wait() {
  if (status_) return *status_;
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // An end by SIGTERM, signal 15, is reported as 143.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return *status_;
}

void Subprocess::terminate() {
  // Once collected, the process id may belong to another process, and kill with -1 would signal
  // every process it may reach.
  if (pid_ > 0 && !status_) kill(pid_, SIGTERM);
}

}  // namespace vantrelo::testing
