#include "app/log_err.h"

#include <cstdio>
#include <string>

namespace vantrelo {

void LogErr(const Status& error, std::source_location where) {
  std::string line = where.file_name();
  line += ' ';
  line += std::to_string(where.line());
  line += ' ';
  line += error ? error->text : "<nil>";
  line += '\n';
  // One write per line keeps lines whole when several tasks log at once.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vantrelo
