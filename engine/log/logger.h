// The engine's own log: one line per event on standard error, filtered by the document's level,
// with the local time when the document asks for it. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace vantun {

enum class LogLevel { trace, debug, info, warn, error, fatal, panic };

// "trace" … "panic"; nullopt for any other text.
std::optional<LogLevel> parseLogLevel(std::string_view text);
std::string_view logLevelName(LogLevel level);

class Logger {
 public:
  // Where whole lines go; standard error unless a test replaces it.
  using Sink = std::function<void(std::string_view line)>;

  Logger(LogLevel level, bool timestamp, Sink sink = {});

  bool enabled(LogLevel level) const { return level >= level_; }

  // One line: "[time ]LEVEL component: text".
  void write(LogLevel level, std::string_view component, std::string_view text);

  template <class... Parts>
  void log(LogLevel level, std::string_view component, const Parts&... parts) {
    if (!enabled(level)) return;
    std::ostringstream text;
    (text << ... << parts);
    write(level, component, text.str());
  }
  template <class... Parts>
  void debug(std::string_view component, const Parts&... parts) {
    log(LogLevel::debug, component, parts...);
  }
  template <class... Parts>
  void info(std::string_view component, const Parts&... parts) {
    log(LogLevel::info, component, parts...);
  }
  template <class... Parts>
  void warn(std::string_view component, const Parts&... parts) {
    log(LogLevel::warn, component, parts...);
  }
  template <class... Parts>
  void error(std::string_view component, const Parts&... parts) {
    log(LogLevel::error, component, parts...);
  }

 private:
  LogLevel level_;
  bool timestamp_;
  Sink sink_;
  std::mutex mutex_;
};

}  // namespace vantun
