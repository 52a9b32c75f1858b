// Administrator rights of this process, and starting the program again with them through the
// system's elevation prompt.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace vantrelo::platform {

// Linux: the effective user id is 0. Nothing else counts (capabilities alone, a sudo group).
bool isElevated();

// Starts this program's executable again with administrator rights, in the current working
// directory, with `parameters` as its command line: the text is split at spaces, with no quoting
// (so "a b c" gives three arguments). Returns once the prompt has been answered and the elevated
// copy has started, without waiting for it; on failure (prompt declined, prompt program missing,
// executable unknown) returns the system's error text.
// Windows: ShellExecuteExW with the "runas" verb; the copy's C runtime splits the text into
// arguments by its own rules (where a double quote groups words).
// Linux: /usr/bin/pkexec on the program itself (so the prompt names it and polkit's action for
// it applies), with the working directory and what the copy needs to reach the user's display
// as relaunch arguments of its own in front of the user's (platform/relaunch_arguments.h).
Status relaunchElevated(const std::string& parameters);

// In an elevated process: gives it a runtime directory of its own (XDG_RUNTIME_DIR, private,
// removed at exit). In a copy that the prompt started with relaunch arguments, also checks their
// values, applies those that pass (working directory, display, X authority, each opened with the
// starting user's file rights; a refused one is named on standard error and left out) and
// returns the user's arguments. Otherwise returns `arguments` as they are.
std::vector<std::string> adoptRelaunch(std::vector<std::string> arguments);

}  // namespace vantrelo::platform
