/*
 * Fills in the fixed window and page settings for the shell, adds the process's arguments, and
 * joins arguments into one text for an elevated relaunch.
 */
#include "main/program_settings.h"

#include <utility>

#include "vantrelo/build_settings.h"

namespace vantrelo {

ShellSettings programShellSettings(std::vector<std::string> arguments) {
  ShellSettings settings;
  settings.title = "Vantrelo";
  settings.width = 1350;
  settings.height = 760;
  settings.resizable = false;
  settings.frameless = false;
  settings.background = {0, 0, 0, 0};
  settings.pageRoot = "/vantrelo/page";
  settings.iconRoot = "/vantrelo/icon";
  settings.dragMarkerProperty = "widows";
  settings.dragMarkerValue = "1";
  settings.instanceLockId = std::string(settings::kInstanceLockId);
  settings.arguments = std::move(arguments);
  return settings;
}

std::string parameterText(const std::vector<std::string>& arguments) {
  std::string text;
  for (size_t i = 0; i < arguments.size(); ++i) {
    // The space goes before every word but the first: {"a", "b"} gives "a b", and an empty list
    // gives empty text.
    if (i > 0) text += ' ';
    text += arguments[i];
  }
  return text;
}

}  // namespace vantrelo
