/* A library planted beside a program under a system library's name: when it is loaded, it
 * leaves "C:\planted-<its file name>" behind, and exports nothing the program calls. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    WCHAR path[MAX_PATH];
    WCHAR marker[MAX_PATH + 16] = L"C:\\planted-";
    DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    const WCHAR* name = path;
    for (DWORD i = 0; i < length; ++i) {
      if (path[i] == L'\\' || path[i] == L'/') name = path + i + 1;
    }
    lstrcatW(marker, name);
    HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  return TRUE;
}
