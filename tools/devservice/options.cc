/*
 * Turns the command line into Options in one pass from left to right, starting from the defaults
 * and stopping at the first error. Flags are handled first, then options that take the next
 * argument as their value. A repeated option overwrites its earlier value.
 */
#include "tools/devservice/options.h"

#include <charconv>
#include <string_view>

namespace devservice {
namespace {

// The whole text must be a decimal number of zero or more: "80x", "-1", an empty text and a value
// too large for long all give nothing.
std::optional<long> parseNumber(std::string_view text) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::optional<Malformed> parseMalformed(std::string_view text) {
  if (text == "empty") return Malformed::Empty;
  if (text == "html") return Malformed::Html;
  if (text == "wrong-kind") return Malformed::WrongKind;
  if (text == "truncated") return Malformed::Truncated;
  return std::nullopt;
}

}  // namespace

vantrelo::Result<std::optional<Options>> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    // Returns at once, so later arguments go unchecked, while an error before it is reported
    // instead.
    if (option == "--help" || option == "-h") return std::optional<Options>();
    // The flags continue before the value is read, so they don't consume the argument after them.
    if (option == "--reject-version") {
      options.rejectVersion = true;
      continue;
    }
    if (option == "--hostile-links") {
      options.hostileLinks = true;
      continue;
    }
    if (i + 1 >= argc) return vantrelo::Error{std::string(option) + " needs a value"};
    std::string_view value = argv[++i];
    if (option == "--host") {
      options.host = value;
    } else if (option == "--port") {
      auto port = parseNumber(value);
      // The upper bound is checked while the value is still a long, before it is narrowed to int;
      // 0 passes and asks for a free port.
      if (!port || *port > 65535)
        return vantrelo::Error{"--port: not a port: " + std::string(value)};
      options.port = static_cast<int>(*port);
    } else if (option == "--slow") {
      auto delay = parseNumber(value);
      if (!delay)
        return vantrelo::Error{"--slow: not a number of milliseconds: " + std::string(value)};
      options.delay = std::chrono::milliseconds(*delay);
    } else if (option == "--malformed-auth" || option == "--malformed-servers") {
      auto kind = parseMalformed(value);
      if (!kind)
        return vantrelo::Error{std::string(option) + ": unknown kind: " + std::string(value)};
      (option == "--malformed-auth" ? options.malformedAuth : options.malformedServers) = *kind;
    } else {
      return vantrelo::Error{"unknown option: " + std::string(option)};
    }
  }
  // A filled optional tells the caller to run, unlike the empty one returned for help.
  return std::optional<Options>(options);
}

}  // namespace devservice
