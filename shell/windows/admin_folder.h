// A folder that only the system and administrators can write, made fresh for one use: what the
// elevated program runs from it cannot be swapped by a standard user's process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantrelo::shell::win {

// Makes "<base>\<prefix><random>" with a protected access list (nothing inherited) that gives
// full access to SYSTEM and the Administrators group and nothing to anyone else. The name is
// drawn from the system's random source; a folder of that name made by someone else first is
// never taken (CreateDirectoryW fails and another name is drawn).
Result<std::wstring> createAdminOnlyFolder(const std::wstring& base, std::wstring_view prefix);

// The security descriptor createAdminOnlyFolder gives the folder, in SDDL.
std::wstring adminOnlyFolderDescriptor();

}  // namespace vantrelo::shell::win
