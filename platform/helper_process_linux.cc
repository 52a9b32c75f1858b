// posix_spawn with two pipes. The child's ends are moved above the standard descriptors before
// the spawn, so the dup2 onto 0 and 1 always makes a new descriptor (without close-on-exec) and
// the originals, close-on-exec like ours, vanish at the exec.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/helper_process.h"

// Starts a child from a full path, exchanges bytes with it over two pipes and finally reaps it.
// spawn() gives the child its ends and returns an object that owns the pid and our two
// descriptors, which write() and read() use. end(), which the destructor also runs, closes them
// first, because end of input is the child's cue to finish, and only then waits, kills and waits
// again. After end() both descriptors are -1, so later reads and writes return an error.
extern char** environ;

namespace vantrelo::platform {
namespace {

constexpr int kFirstFreeDescriptor = 10;

Error systemError(const char* what, int error) {
  return Error{std::string(what) + ": " + std::strerror(error)};
}

// Decodes the raw status from waitpid(): a child that returned 3 becomes {true, 3}, one ended by
// SIGKILL becomes {false, 9}.
ChildEnd childEnd(int status) {
  if (WIFEXITED(status)) return ChildEnd{.exited = true, .code = WEXITSTATUS(status)};
  return ChildEnd{.exited = false, .code = WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// Setting the variable to -1 makes a second call harmless. Closing the old number twice could hit
// a descriptor opened in the meantime; closeAll and closePipes() rely on this.
void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end this program. The
// signal is blocked on this thread for the write, and one that the write raised is taken back.
class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigemptyset(&pipeSignal_);
    sigaddset(&pipeSignal_, SIGPIPE);
    // Must be read before the write: a SIGPIPE already pending then is not ours, and the
    // destructor has to leave it pending.
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSignal_, &previous_);
  }
  ~PipeSignalBlock() {
    // The signal is taken back before the old mask returns, since unblocking with it still pending
    // would deliver it. The zero time-out makes sigtimedwait() fail at once when nothing is
    // pending, and only an interruption repeats the call.
    if (raised_ && !wasPending_) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipeSignal_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t pipeSignal_;
  sigset_t previous_;
  bool wasPending_ = false;
  bool raised_ = false;
};

}  // namespace

Result<std::unique_ptr<HelperProcess>> HelperProcess::spawn(const std::vector<std::string>& argv) {
  // posix_spawn() does not search PATH, so a bare "pkexec" is refused here while "/usr/bin/pkexec"
  // passes.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return Error{"helper command: not a full path"};
  }
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return systemError("pipe", errno);
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    // Saved first, because the close() calls may overwrite errno.
    const int error = errno;
    ::close(toChild[0]);
    ::close(toChild[1]);
    return systemError("pipe", error);
  }
  int childInput = ::fcntl(toChild[0], F_DUPFD_CLOEXEC, kFirstFreeDescriptor);
  int childOutput = ::fcntl(fromChild[1], F_DUPFD_CLOEXEC, kFirstFreeDescriptor);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  int ourInput = toChild[1];
  int ourOutput = fromChild[0];
  const auto closeAll = [&] {
    closeQuietly(childInput);
    closeQuietly(childOutput);
    closeQuietly(ourInput);
    closeQuietly(ourOutput);
  };
  if (childInput < 0 || childOutput < 0) {
    const int error = errno;
    closeAll();
    return systemError("fcntl", error);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childInput, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, childOutput, STDOUT_FILENO);
  // The child starts with no signal blocked, whatever the spawning thread blocks.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  // The argument array needs writable char pointers, hence the copy. The pointers refer into
  // `words`, which must stay unchanged until the spawn returns; two words give three pointers, the
  // last one null.
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  const int error =
      ::posix_spawn(&pid, words[0].c_str(), &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Our copies of the child's ends have to go: while this process held the output pipe's writing
  // end, read() would never see the output end.
  closeQuietly(childInput);
  closeQuietly(childOutput);
  // posix_spawn() returns its error number instead of setting errno. The child's ends are already
  // -1 here, so closeAll only closes ours.
  if (error != 0) {
    closeAll();
    return systemError(argv[0].c_str(), error);
  }
  return std::unique_ptr<HelperProcess>(new HelperProcess(pid, ourInput, ourOutput));
}

HelperProcess::~HelperProcess() { (void)end(); }

Status HelperProcess::write(std::span<const std::uint8_t> bytes) {
  if (input_ < 0) return fail("the helper's input is closed");
  PipeSignalBlock block;
  // A write may take only part of the data: if 65,536 of 100,000 bytes go, the next round sends
  // the other 34,464. An empty span succeeds without a call.
  while (!bytes.empty()) {
    const ssize_t n = ::write(input_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EPIPE) block.raised();
      return Error{systemError("writing to the helper", errno)};
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<std::size_t> HelperProcess::read(std::span<std::uint8_t> buffer,
                                        std::optional<std::chrono::milliseconds> timeout) {
  if (output_ < 0) return Error{"the helper's output is closed"};
  using Clock = std::chrono::steady_clock;
  // Fixed once, so interrupted or repeated polls do not lengthen the total wait.
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    int wait = -1;
    if (timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Error{kTimedOut};
      // The cap keeps the value within an int. A time-out of 150,000 ms is waited in rounds of up
      // to 60,000, 60,000 and 30,000.
      wait = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    }
    pollfd watched{output_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, wait);
    if (ready < 0 && errno != EINTR) return systemError("waiting for the helper", errno);
    // An elapsed round or a signal goes back to the top, where the deadline alone decides whether
    // time is up.
    if (ready <= 0) continue;
    // poll() also wakes when the child closes its end; buffered bytes are read first, then 0
    // reports the end. An empty buffer would give 0 too, so callers must pass room for at least
    // one byte.
    const ssize_t n = ::read(output_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("reading from the helper", errno);
    return static_cast<std::size_t>(n);
  }
}

void HelperProcess::closePipes() {
  closeQuietly(input_);
  closeQuietly(output_);
}

// Polls every 5 ms, checking the child at least once even with a zero limit. True means there is
// nothing left to wait for, though end_ stays empty if the child could not be waited for.
bool HelperProcess::reapWithin(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      end_ = childEnd(status);
      return true;
    }
    if (done < 0 && errno != EINTR) return true;  // not our child any more: nothing to reap
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<ChildEnd> HelperProcess::end() {
  closePipes();
  if (ended_) return end_;
  // Set before the waits, so a later call neither waits for nor signals a pid that may already be
  // reaped and reused.
  ended_ = true;
  if (reapWithin(kEndGrace)) return end_;
  ::kill(pid_, SIGKILL);
  if (reapWithin(std::chrono::seconds(1))) return end_;
  // A root helper ignores our SIGKILL; its closed input ends it. Reap it whenever that happens.
  std::thread([pid = pid_] {
    // The thread holds only a copy of the pid, because the HelperProcess may be destroyed before
    // the child ends.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

}  // namespace vantrelo::platform
