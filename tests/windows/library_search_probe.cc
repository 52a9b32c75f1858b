// Calls one function of every delay-loaded system library after restricting the library search,
// as the program does; "--unrestricted" loads the same libraries by name with the search as it
// was, which shows that what the test planted would be taken.
#include <windows.h>
#include <winsock2.h>
// After windows.h.
#include <bcrypt.h>
#include <dwmapi.h>
#include <iphlpapi.h>
#include <nspapi.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <wintrust.h>
#include <wtsapi32.h>

#include <cstdio>
#include <string>

#include "platform/library_search.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--unrestricted") {
    for (const wchar_t* name : {L"winhttp.dll", L"wintrust.dll", L"dwmapi.dll", L"wtsapi32.dll",
                                L"iphlpapi.dll", L"mswsock.dll", L"crypt32.dll", L"bcrypt.dll"})
      LoadLibraryW(name);
    std::puts("loaded");
    return 0;
  }
  vantrelo::platform::restrictLibrarySearch();
  WinHttpCheckPlatform();
  DWORD flags = 0;
  WintrustGetRegPolicyFlags(&flags);
  BOOL composition = FALSE;
  DwmIsCompositionEnabled(&composition);
  WTSFreeMemory(nullptr);
  DWORD interfaces = 0;
  GetNumberOfInterfaces(&interfaces);
  DWORD size = 0;
  EnumProtocolsW(nullptr, nullptr, &size);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store != nullptr) CertCloseStore(store, 0);
  unsigned char random[16];
  BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  std::puts("called");
  return 0;
}
