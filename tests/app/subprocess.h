// A child process with pipes on its standard input, output and error, for tests that drive the
// real tools the way an operator does.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrelo::testing {

class Subprocess {
 public:
  explicit Subprocess(const std::vector<std::string>& argv);
  // Ends the process if it still runs.
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  void write(std::string_view text);
  void closeInput();
  // The next line of standard output without its line break; nothing at the end of the output.
  std::optional<std::string> readLine();
  // The rest of standard output, then the whole of standard error (read after the output ends).
  std::string readRest();
  std::string readErrors();
  // Waits for the process; its exit status, or 128 + the signal that ended it.
  int wait();
  void terminate();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::string buffered_;
  bool outputEnded_ = false;
  std::optional<int> status_;
};

}  // namespace vantrelo::testing
