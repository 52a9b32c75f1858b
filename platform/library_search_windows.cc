// SetDefaultDllDirectories came with Windows 8 (and an update of Windows 7), so it is looked up
// rather than imported; without it, SetDllDirectoryW(L"") at least takes the working directory
// out of the search.
#include <windows.h>

#include <string>

#include "platform/library_search.h"

namespace vantrelo::platform {

void restrictLibrarySearch() {
  using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
  const auto setDefault =
      reinterpret_cast<SetDefaultDllDirectoriesFunction>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (setDefault == nullptr || !setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) ::SetDllDirectoryW(L"");

  // A child started by name, and a file opened by a relative name, never come from a folder of
  // the user's.
  std::wstring system(MAX_PATH, L'\0');
  const UINT length = ::GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (length > 0 && length < system.size()) {
    system.resize(length);
    ::SetCurrentDirectoryW(system.c_str());
  }
}

}  // namespace vantrelo::platform
