// The access list goes into the security descriptor given to CreateDirectoryW, so the folder
// never exists with ProgramData's inherited list (which lets every user create files in new
// folders); the name's 128 random bits come from BCryptGenRandom.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/wide_text_windows.h"
#include "shell/windows/admin_folder.h"

namespace vantrelo::shell::win {
namespace {

// Owned by Administrators (the owner may always change the list); SYSTEM and Administrators have
// full access, inherited by everything in the folder; protected.
constexpr wchar_t kAccessList[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::wstring randomName() {
  unsigned char bytes[16] = {};
  if (!BCRYPT_SUCCESS(
          ::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return {};
  wchar_t text[2 * sizeof bytes + 1] = {};
  for (size_t i = 0; i < sizeof bytes; ++i) std::swprintf(text + 2 * i, 3, L"%02x", bytes[i]);
  return text;
}

}  // namespace

std::wstring adminOnlyFolderDescriptor() { return kAccessList; }

Result<std::wstring> createAdminOnlyFolder(const std::wstring& base, std::wstring_view prefix) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kAccessList, SDDL_REVISION_1,
                                                              &descriptor, nullptr))
    return Error{"a folder for administrators: " + platform::systemErrorText(::GetLastError())};
  std::unique_ptr<void, decltype(&::LocalFree)> held(descriptor, &::LocalFree);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::wstring name = randomName();
    if (name.empty()) return Error{"a folder for administrators: no random name"};
    const std::wstring folder = base + L"\\" + std::wstring(prefix) + name;
    if (::CreateDirectoryW(folder.c_str(), &attributes)) return folder;
    if (const DWORD error = ::GetLastError(); error != ERROR_ALREADY_EXISTS)
      return Error{"cannot make " + platform::narrow(folder) + ": " +
                   platform::systemErrorText(error)};
  }
  return Error{"a folder for administrators: no free name"};
}

}  // namespace vantrelo::shell::win
