// Whether the process that holds the single-instance lock is this program. Any process of the
// session can create the lock's name first, with a window that answers a forwarded launch, and a
// standard user's process could so make the elevated program end at once. A launch is forwarded
// only to a holder that runs this program's own file at no lower integrity than this process,
// behind a lock owned as this process would own it.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace vantrelo::shell::win {

struct HolderFacts {
  bool lockOwnerMatches = false;  // the lock's owner is this process's default owner
  std::wstring holderImage;       // the answering window's process's program file; empty: unknown
  std::wstring ownImage;
  DWORD holderIntegrity = 0;  // mandatory integrity level (SECURITY_MANDATORY_*_RID)
  DWORD ownIntegrity = 0;
};

// Why the holder is not trusted with a launch (for the log), or nothing when it is.
std::optional<std::string> holderDistrust(const HolderFacts& facts);

// What the system says about the lock `mutex` and the process of `window`.
HolderFacts readHolderFacts(HANDLE mutex, HWND window);

}  // namespace vantrelo::shell::win
