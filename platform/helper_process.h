// A child process that this program talks to over its standard input and output: the tunnel
// helper, started through pkexec. Our ends of the two pipes are close-on-exec, so no other child
// of this program (WebKit's processes, the default browser) ever holds them; the child's standard
// error is this program's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace vantrelo::platform {

// How a child ended.
struct ChildEnd {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // exit status, or the signal's number
};

class HelperProcess {
 public:
  // Starts `argv` (argv[0] a full path; no shell, no search path) with the environment of this
  // process.
  static Result<std::unique_ptr<HelperProcess>> spawn(const std::vector<std::string>& argv);
  // Ends the child as end() does.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Writes all of `bytes` to the child's input. A child that has gone is an error, not a signal.
  Status write(std::span<const std::uint8_t> bytes);

  // Reads what the child has written, up to `buffer`'s size, waiting at most `timeout` (nothing:
  // for as long as it takes). 0 bytes: its output has ended. A time-out is an error whose text
  // is kTimedOut.
  Result<std::size_t> read(std::span<std::uint8_t> buffer,
                           std::optional<std::chrono::milliseconds> timeout);
  static constexpr const char* kTimedOut = "timed out";

  // Closes both pipes (a child that reads them ends by itself) and reaps the child. One that has
  // not ended within kEndGrace gets SIGKILL (which a child running as another user does not
  // receive); one that has not ended a second later is left to a thread that reaps it when it
  // does, and how it ended is not known. Calling it again returns what the first call found.
  std::optional<ChildEnd> end();
  static constexpr std::chrono::seconds kEndGrace{2};

  pid_t pid() const { return pid_; }

 private:
  HelperProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
  void closePipes();
  bool reapWithin(std::chrono::milliseconds limit);
  bool ended_ = false;

  pid_t pid_;
  int input_;   // the child's standard input: we write
  int output_;  // the child's standard output: we read
  std::optional<ChildEnd> end_;
};

}  // namespace vantrelo::platform
