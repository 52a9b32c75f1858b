/*
 * Writes and reads the argument list that carries session values ahead of the user's arguments.
 * Both directions share one table of names, so a name added there is written and accepted alike.
 * The reader takes a list whole or not at all: one bad entry discards the values read before it.
 */
#include "platform/relaunch_arguments.h"

#include <array>
#include <string_view>

namespace vantrelo::platform {
namespace {

constexpr std::array<std::string_view, 5> kNames = {"cwd", "display", "xauthority",
                                                    "wayland-display", "xdg-runtime-dir"};

bool knownName(std::string_view name) {
  for (const auto known : kNames) {
    if (known == name) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> relaunchArguments(const std::map<std::string, std::string>& values,
                                           const std::vector<std::string>& userArguments) {
  std::vector<std::string> arguments = {std::string(kRelaunchMarker)};
  // Walking the table, not the map, fixes the order and drops keys the reader would refuse.
  for (const auto name : kNames) {
    const auto value = values.find(std::string(name));
    if (value != values.end()) arguments.push_back("--" + std::string(name) + "=" + value->second);
  }
  arguments.push_back("--");
  arguments.insert(arguments.end(), userArguments.begin(), userArguments.end());
  return arguments;
}

std::optional<RelaunchArguments> readRelaunchArguments(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments[0] != kRelaunchMarker) return std::nullopt;
  RelaunchArguments read;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--") {
      read.userArguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                arguments.end());
      return read;
    }
    const auto equals = argument.find('=');
    if (!argument.starts_with("--") || equals == std::string_view::npos) return std::nullopt;
    // "--cwd=/a=b" has its first '=' at 5, so the name is the 3 characters from offset 2 and the
    // value keeps its own '=': "/a=b".
    const std::string name(argument.substr(2, equals - 2));
    if (!knownName(name) || read.values.contains(name)) return std::nullopt;
    read.values[name] = std::string(argument.substr(equals + 1));
  }
  return std::nullopt;
}

}  // namespace vantrelo::platform
