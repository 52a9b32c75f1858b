/*
 * Writes time-stamped lines to standard error, with a fatal variant that also ends the process.
 */
#include "app/diag_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace vantrelo {

void diagLog(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);  // the C runtime's reentrant form, arguments swapped
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line += message;
  line += '\n';
  // The line goes out in a single write, so that threads logging together do not interleave their
  // pieces.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void diagFatal(std::string_view message) {
  diagLog(message);
  // _Exit need not flush open streams, so buffered output could be lost without this.
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace vantrelo
