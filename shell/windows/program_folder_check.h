// Whether anyone but the system and administrators can write the folder the elevated program
// runs from. The installer puts it under Program Files, which only they can write; a copy
// unpacked elsewhere (a download folder, the desktop) and elevated from there can be made to
// load a planted file, or be replaced before its next start.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantrelo::shell::win {

// The accounts (SID strings) that may add, change, delete or re-permission files in `folder`,
// other than SYSTEM, Administrators and TrustedInstaller: every allowing entry of its access
// list that grants any such right, to the folder itself or to what it holds, and an owner that
// is not one of those three. A folder whose list cannot be read is writable by "unknown".
std::vector<std::string> folderWriters(const std::wstring& folder);

// The same for a security descriptor with owner and access list (SDDL, as Windows writes them).
std::vector<std::string> writersOf(const std::wstring& descriptor);

// The warning for the log when this program's own folder has such writers; nothing otherwise.
std::optional<std::string> programFolderWarning();

}  // namespace vantrelo::shell::win
