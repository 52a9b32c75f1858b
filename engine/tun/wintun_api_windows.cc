/*
 * Finds wintun.dll beside the running executable, loads it and fills one process-wide table of
 * function pointers. loadWintun takes a mutex and returns the table at once if an earlier call
 * filled it; otherwise load builds the path, opens the library and looks up the functions one by
 * one. The table is handed out only when complete, so callers need not test its pointers for null.
 */
#include <mutex>
#include <string>

#include "base/beside_program.h"
#include "engine/tun/wintun_api.h"
#include "engine/win/wide_text.h"

namespace vantun::win {

namespace {

std::wstring programPath() {
  std::wstring path(32768, L'\0');
  const DWORD size = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // The call returns 0 on failure and the full buffer size, 32768, when the path was cut off; both
  // become an empty path.
  path.resize(size < path.size() ? size : 0);
  return path;
}

template <typename Function>
bool lookUp(HMODULE library, const char* name, Function& into) {
  // The documented signature is the one declared in WintunApi.
  into = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
  return into != nullptr;
}

vantrelo::Result<const WintunApi*> load() {
  const std::wstring path = vantrelo::fileBesideProgram(programPath(), L"wintun.dll");
  // Only this path, never the search path: the program runs elevated.
  HMODULE library = ::LoadLibraryExW(
      path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) {
    // Read before any other call can overwrite it: building the message text makes system calls
    // too.
    const DWORD error = ::GetLastError();
    if (error == ERROR_MOD_NOT_FOUND || error == ERROR_FILE_NOT_FOUND)
      return vantrelo::Error{
          "tun: wintun.dll is missing: put wintun.dll (the amd64 build, from "
          "https://www.wintun.net) beside the program, at " +
          fromWide(path)};
    return vantrelo::Error{errorText("tun: cannot load " + fromWide(path), error)};
  }
  static WintunApi api{};
  // The chain stops at the first missing name and leaves the later pointers untouched; that table
  // is not returned, and a retry assigns from the first again.
  const bool complete =
      lookUp(library, "WintunCreateAdapter", api.createAdapter) &&
      lookUp(library, "WintunOpenAdapter", api.openAdapter) &&
      lookUp(library, "WintunCloseAdapter", api.closeAdapter) &&
      lookUp(library, "WintunGetAdapterLUID", api.getAdapterLuid) &&
      lookUp(library, "WintunGetRunningDriverVersion", api.getRunningDriverVersion) &&
      lookUp(library, "WintunStartSession", api.startSession) &&
      lookUp(library, "WintunEndSession", api.endSession) &&
      lookUp(library, "WintunGetReadWaitEvent", api.getReadWaitEvent) &&
      lookUp(library, "WintunReceivePacket", api.receivePacket) &&
      lookUp(library, "WintunReleaseReceivePacket", api.releaseReceivePacket) &&
      lookUp(library, "WintunAllocateSendPacket", api.allocateSendPacket) &&
      lookUp(library, "WintunSendPacket", api.sendPacket);
  if (!complete) {
    ::FreeLibrary(library);
    return vantrelo::Error{"tun: " + fromWide(path) +
                           " lacks functions of the Wintun API (version 0.14 or later needed)"};
  }
  // The library stays loaded from here on: freeing it would leave these pointers dangling.
  return &api;
}

}  // namespace

vantrelo::Result<const WintunApi*> loadWintun() {
  // Loaded once; a failed load is tried again at the next start (the user may add the file).
  static std::mutex mutex;
  static const WintunApi* loaded = nullptr;
  std::lock_guard lock(mutex);
  if (loaded != nullptr) return loaded;
  auto api = load();
  if (api) loaded = *api;
  return api;
}

}  // namespace vantun::win
