// Removing a folder and everything in it from an elevated process, when others may have
// written into it (or made it): nothing is ever followed through a junction or a symbolic link.
// A link found inside is removed itself, never what it points to; a folder that is itself a
// link is refused.
#pragma once

#include <string>

#include "base/result.h"

namespace vantrelo::shell::win {

// Removes `folder` and its contents. Each entry is listed from and opened relative to its
// folder's open handle, as itself (never through a reparse point), checked on its own handle and
// deleted through it, so a folder swapped for a link meanwhile leads nowhere. Read-only files go
// too. Refuses a `folder` that is a reparse point or not a folder; stops past a depth or a count
// no real tree has. An error names the first entry that stayed.
Status removeTree(const std::wstring& folder);

}  // namespace vantrelo::shell::win
