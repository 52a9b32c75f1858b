#include <unistd.h>

#include "engine/log/log_output.h"

namespace vantun {

void writeToStandardError(std::string_view line) {
  // One write per line, so that lines of several threads do not mix.
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

std::tm localCalendarTime(std::time_t seconds) {
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
}

}  // namespace vantun
