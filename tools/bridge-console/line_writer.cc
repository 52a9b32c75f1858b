/*
 * Serializes one JSON value per line and writes it to standard output under a lock.
 */
#include "tools/bridge-console/line_writer.h"

#include <cstdio>
#include <string>

namespace bridge_console {

void LineWriter::write(const nlohmann::ordered_json& line) {
  // Invalid UTF-8 is replaced instead of throwing, and indent -1 keeps the value on one line.
  std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text += '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace bridge_console
