// The shell settings of the program: what the entry hands the desktop shell.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"

namespace vantrelo {

// `arguments`: the process's arguments after the program name (forwarded to a running instance).
ShellSettings programShellSettings(std::vector<std::string> arguments);

// The parameter text of an elevated relaunch: the arguments joined with one space between them,
// with no quoting or escaping.
std::string parameterText(const std::vector<std::string>& arguments);

}  // namespace vantrelo
