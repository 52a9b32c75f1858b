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
// Linux: pkexec, keeping what the elevated copy needs to reach the user's display.
Status relaunchElevated(const std::string& parameters);

}  // namespace vantrelo::platform
