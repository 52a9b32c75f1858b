#include "shell/single_instance.h"

#include <nlohmann/json.hpp>

#include "base/json_nesting.h"

namespace vantrelo::shell {

std::string encodeLaunch(const ForwardedLaunch& launch) {
  // Arguments and the working directory are whatever bytes the system gave (on Linux they need
  // not be UTF-8): bytes that are not UTF-8 go as U+FFFD rather than failing the launch.
  return nlohmann::json{{"args", launch.arguments}, {"cwd", launch.workingDirectory}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<ForwardedLaunch> decodeLaunch(std::string_view text) {
  // {"args":[..],"cwd":".."}: two levels.
  if (!jsonNestingWithin(text, 2)) return Error{"forwarded launch: nested too deep"};
  const auto message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return Error{"forwarded launch: not a JSON object"};
  const auto args = message.find("args");
  const auto cwd = message.find("cwd");
  if (args == message.end() || !args->is_array()) return Error{"forwarded launch: args"};
  if (cwd == message.end() || !cwd->is_string()) return Error{"forwarded launch: cwd"};
  ForwardedLaunch launch;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return Error{"forwarded launch: args"};
    launch.arguments.push_back(arg.get<std::string>());
  }
  launch.workingDirectory = cwd->get<std::string>();
  return launch;
}

}  // namespace vantrelo::shell
