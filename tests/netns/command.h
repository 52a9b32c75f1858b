// Running a program and collecting what it prints: the harness drives `ip` this way.
#pragma once

#include <string>
#include <vector>

namespace vantrelo::netns {

struct CommandResult {
  int status = -1;     // exit status; -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs `argv` (no shell) with `input` on its standard input and waits for it.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace vantrelo::netns
