// Writes JSON lines to standard output, each in one piece and flushed at once, from any task.
#pragma once

#include <mutex>

#include <nlohmann/json.hpp>

namespace bridge_console {

class LineWriter {
 public:
  void write(const nlohmann::ordered_json& line);

 private:
  std::mutex mutex_;
};

}  // namespace bridge_console
