/*
 * Formats log events into whole lines and hands them to a sink, standard error by default. A line
 * is built on the calling thread without the lock; the mutex covers only the sink call, so lines
 * reach the sink one at a time.
 */
#include "engine/log/logger.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "engine/log/log_output.h"

namespace vantun {

namespace {

// Indexed by the value of LogLevel: names and enumerators must keep the same order and count.
constexpr std::array<std::string_view, 7> kLevelNames = {"trace", "debug", "info", "warn",
                                                         "error", "fatal", "panic"};

std::string localTime() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder is the part of the current second, which the calendar time lacks.
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm parts = localCalendarTime(seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis));
  return text;
}

}  // namespace

std::optional<LogLevel> parseLogLevel(std::string_view text) {
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == text) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

std::string_view logLevelName(LogLevel level) { return kLevelNames[static_cast<size_t>(level)]; }

Logger::Logger(LogLevel level, bool timestamp, Sink sink)
    : level_(level), timestamp_(timestamp), sink_(sink ? std::move(sink) : writeToStandardError) {}

// The level is tested here too, for callers that do not come through log(). The sink runs under
// the mutex, so it must not log to the same Logger.
void Logger::write(LogLevel level, std::string_view component, std::string_view text) {
  if (!enabled(level)) return;
  std::string line;
  if (timestamp_) line += localTime() + ' ';
  std::string name(logLevelName(level));
  // Works because the names are lower-case ASCII letters only.
  for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
  line += name;
  line += ' ';
  line += component;
  line += ": ";
  line += text;
  line += '\n';
  std::lock_guard lock(mutex_);
  sink_(line);
}

}  // namespace vantun
