// Windows: standard error is a handle that may be a console, a pipe or a file; WriteFile takes
// the whole line in one call for each of them.
#include <windows.h>

#include <algorithm>

#include "engine/log/log_output.h"

namespace vantun {

void writeToStandardError(std::string_view line) {
  HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;  // a program without console
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    left -= written;
  }
}

std::tm localCalendarTime(std::time_t seconds) {
  std::tm parts{};
  localtime_s(&parts, &seconds);
  return parts;
}

}  // namespace vantun
