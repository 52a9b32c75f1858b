// The folder's owner and access list come from GetNamedSecurityInfoW. An entry of CREATOR OWNER
// is left out: it gives rights only over files that the account had to be allowed to create.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>

#include "platform/wide_text_windows.h"
#include "shell/windows/program_folder_check.h"

namespace vantrelo::shell::win {
namespace {

// Finds the accounts outside a fixed list that can change a folder, and words a warning when the
// program's own folder has such accounts. A descriptor comes either from a real folder or from
// SDDL text, and both ways end in the same walk over owner and access list. SIDs are compared and
// reported as text. A descriptor or SID that cannot be read yields "unknown", which is not on the
// list and so counts as a writer. An empty result therefore means that the owner and each entry
// that grants writing were on the list.
constexpr const char* kTrusted[] = {
    "S-1-5-18",                                                        // SYSTEM
    "S-1-5-32-544",                                                    // Administrators
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
    "S-1-3-0",                                                         // CREATOR OWNER
};

// Rights that let an account put a file of its own where the program loads or starts one.
constexpr ACCESS_MASK kWriting = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                 FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC |
                                 WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return "unknown";
  std::string narrow = platform::narrow(text);
  ::LocalFree(text);
  return narrow;
}

bool trusted(const std::string& sid) {
  return std::find(std::begin(kTrusted), std::end(kTrusted), sid) != std::end(kTrusted);
}

std::wstring programFolder() {
  std::wstring path(32768, L'\0');
  const DWORD size = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // On truncation the function returns the full buffer size, so such a path is dropped, as a
  // failure (0) is. The empty path has no separator and gives an empty folder.
  path.resize(size < path.size() ? size : 0);
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

std::vector<std::string> writers(PSID owner, PACL list) {
  std::vector<std::string> found;
  // Adds an account once, however many entries name it, in the order in which accounts are first
  // met.
  auto add = [&found](std::string sid) {
    if (!trusted(sid) && std::find(found.begin(), found.end(), sid) == found.end())
      found.push_back(std::move(sid));
  };
  add(sidText(owner));  // an owner may always change the list
  // A missing list differs from an empty one: missing grants everything to everyone, while empty
  // has no entries to walk and grants nothing.
  if (list == nullptr) {
    add("S-1-1-0");  // no list at all: everyone has every right
    return found;
  }
  for (DWORD i = 0; i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(list, i, &entry)) continue;
    // Denying entries are passed over, not subtracted, so an account that is allowed by one entry
    // and denied by another is still reported. The inheritance flags are not looked at, so an
    // entry meant just for the folder's contents counts too.
    if (static_cast<const ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    // Read and execute (0x1200A9) shares no bit with kWriting and is skipped. Modify (0x1301BF)
    // contains FILE_WRITE_DATA (0x2) and is reported.
    if ((allowed->Mask & kWriting) == 0) continue;
    // SidStart is the first four bytes of a SID that continues past the structure, so its address
    // is the SID's address.
    add(sidText(const_cast<DWORD*>(&allowed->SidStart)));
  }
  return found;
}

}  // namespace

std::vector<std::string> folderWriters(const std::wstring& folder) {
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS)
    return {"unknown"};
  // Owner and list both point into the descriptor. It is freed on return, after `writers` has
  // turned everything into strings of its own.
  std::unique_ptr<void, decltype(&::LocalFree)> held(descriptor, &::LocalFree);
  return writers(owner, list);
}

// "O:BAD:(A;;FA;;;SY)" gives an empty result, since Administrators own it and SYSTEM has the only
// entry. With "(A;;FA;;;BU)" added, the result is "S-1-5-32-545", the Users group.
std::vector<std::string> writersOf(const std::wstring& text) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
    return {"unknown"};
  std::unique_ptr<void, decltype(&::LocalFree)> held(descriptor, &::LocalFree);
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  PACL list = nullptr;
  ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
  ::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted);
  // `list` has meaning only when `present` is set; a descriptor without an access list is treated
  // like a null one, as open to everyone.
  return writers(owner, present ? list : nullptr);
}

std::optional<std::string> programFolderWarning() {
  const std::wstring folder = programFolder();
  // When the program's own path is not known, no warning is given.
  if (folder.empty()) return std::nullopt;
  const std::vector<std::string> writers = folderWriters(folder);
  if (writers.empty()) return std::nullopt;
  std::string names;
  for (const std::string& sid : writers) names += (names.empty() ? "" : ", ") + sid;
  return "warning: this program runs elevated from " + platform::narrow(folder) +
         ", which accounts other than the system's and the administrators' can write (" + names +
         "): a file planted there could run with administrator rights. Install Vantrelo with its "
         "installer, which puts it under Program Files.";
}

}  // namespace vantrelo::shell::win
