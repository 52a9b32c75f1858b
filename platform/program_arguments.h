// This process's arguments, in UTF-8 whatever the system's code page.
#pragma once

#include <string>
#include <vector>

namespace vantrelo::platform {

// The arguments after the program name. Linux: `argv` as it is (bytes, whatever their encoding).
// Windows: the process's wide command line, split by the system's own rules
// (CommandLineToArgvW) and converted to UTF-8 once; `argv` is not used, since the C runtime's
// narrow arguments pass through the ANSI code page and lose what it cannot write.
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace vantrelo::platform
