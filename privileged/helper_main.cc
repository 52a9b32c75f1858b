// vantrelo-tunnel-helper: the part of the program that runs as root on Linux. pkexec starts it
// with the program's pipes as standard input and output and a clean environment; it owns at most
// one tunnel engine and answers the requests of privileged/helper_protocol.h, one at a time.
//
// It takes no arguments and reads no file or environment value of the user's (PKEXEC_UID only
// for its start line). It stops the engine and exits when its input ends (the program ended,
// however it ended), on SIGTERM, SIGINT or SIGHUP, and on a malformed request (status 2). The
// engine's log and the helper's own lines go to standard error, which pkexec passes through.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "privileged/engine_owner.h"
#include "privileged/helper_protocol.h"

namespace {

using namespace vantrelo::helper;

// Requests are a few bytes; reading little at a time keeps what waits in the reader small.
constexpr std::size_t kReadChunk = 64;

enum Exit { kStopped = 0, kBrokenPipe = 1, kRefused = 2 };

void logLine(const std::string& text) {
  const std::string line = "tunnel helper: " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Replies go to a descriptor of their own; standard output then points at standard error, so
// that nothing a library might print can enter the reply stream.
int repliesDescriptor() {
  const int replies = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (replies < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return -1;
  return replies;
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// The stop signals arrive on a descriptor of their own, read beside standard input. They are
// blocked before the engine makes any thread, so every thread inherits the block.
int stopSignalDescriptor() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return ::signalfd(-1, &set, SFD_CLOEXEC);
}

// The calling user's id as pkexec names it, for the start line only: digits, or nothing.
std::string callingUser() {
  const char* value = std::getenv("PKEXEC_UID");
  if (value == nullptr) return "unknown";
  const std::string_view text(value, ::strnlen(value, 16));
  unsigned long uid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return "unknown";
  return std::to_string(uid);
}

int stop(EngineOwner& owner, const std::string& why, int status) {
  logLine(why);
  if (auto failed = owner.close()) logLine("closing the engine: " + failed->text);
  return status;
}

int serve() {
  const int signals = stopSignalDescriptor();
  if (signals < 0) {
    logLine(std::string("no stop signals: ") + std::strerror(errno));
    return kRefused;
  }
  const int replies = repliesDescriptor();
  if (replies < 0) {
    logLine(std::string("no reply channel: ") + std::strerror(errno));
    return kRefused;
  }
  EngineOwner owner;
  if (!writeAll(replies, encode(Reply{Ready{}}))) {
    return stop(owner, "the program went away", kBrokenPipe);
  }

  RequestReader reader;
  std::uint8_t chunk[kReadChunk];
  for (;;) {
    pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return stop(owner, std::string("waiting for requests: ") + std::strerror(errno), kRefused);
    }
    if (watched[1].revents != 0) {
      signalfd_siginfo info{};
      const bool read = ::read(signals, &info, sizeof info) == sizeof info;
      const char* name = read ? ::sigabbrev_np(static_cast<int>(info.ssi_signo)) : nullptr;
      return stop(owner, std::string("stopping on SIG") + (name != nullptr ? name : "?"), kStopped);
    }
    if (watched[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return stop(owner, "input closed: stopping", kStopped);
    if (n < 0) return stop(owner, std::string("reading: ") + std::strerror(errno), kBrokenPipe);

    reader.feed(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)));
    for (;;) {
      auto outcome = reader.next();
      using Kind = ReadOutcome<Request>::Kind;
      if (outcome.kind == Kind::kNeedMore) break;
      if (outcome.kind == Kind::kMalformed) {
        return stop(owner, "refused a request: " + outcome.problem, kRefused);
      }
      const Reply reply = owner.handle(outcome.message);
      if (const auto* failed = std::get_if<Failed>(&reply)) {
        logLine(std::string(messageName(outcome.message)) + " failed: " + cleanText(failed->text));
      }
      if (!writeAll(replies, encode(reply))) {
        return stop(owner, "the program went away", kBrokenPipe);
      }
    }
  }
}

}  // namespace

int main(int argc, char**) {
  // A reply to a program that has gone is a failed write, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1) {
    logLine("takes no arguments");
    return kRefused;
  }
  (void)!::chdir("/");
  logLine("started for uid " + callingUser());
  return serve();
}
