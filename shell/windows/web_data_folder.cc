// The signed-in user is the account of the desktop's shell (GetShellWindow, its process's token):
// WebView2 starts its browser de-elevated through that shell, so that is the account that must
// write the folder. Without a shell, the session's user name (WTSQuerySessionInformationW) is
// looked up by name (LookupAccountNameW), which some accounts (Entra ID ones among them) fail.
// The access list is made with SetEntriesInAclW and given to
// CreateDirectoryW in the folder's security descriptor, marked protected so that nothing of
// ProgramData's own list is inherited.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <wtsapi32.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/wide_text_windows.h"
#include "shell/windows/tree_removal.h"
#include "shell/windows/web_data_folder.h"

namespace vantrelo::shell::win {
namespace {

constexpr wchar_t kPrefix[] = L"Vantrelo.WebView2.";

using Sid = std::vector<BYTE>;

std::wstring programData() {
  PWSTR path = nullptr;
  std::wstring folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path)) && path)
    folder = path;
  ::CoTaskMemFree(path);
  return folder;
}

Sid wellKnown(WELL_KNOWN_SID_TYPE type) {
  Sid sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

std::wstring sessionText(WTS_INFO_CLASS what) {
  LPWSTR text = nullptr;
  DWORD bytes = 0;
  std::wstring value;
  if (::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, what, &text,
                                    &bytes) &&
      text != nullptr)
    value = text;
  if (text != nullptr) ::WTSFreeMemory(text);
  return value;
}

Sid tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  Sid sid;
  if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    const auto* bytes = static_cast<const BYTE*>(user->User.Sid);
    sid.assign(bytes, bytes + ::GetLengthSid(user->User.Sid));
  }
  ::CloseHandle(token);
  return sid;
}

// The account of the desktop's shell (Explorer), the one WebView2 runs its browser as.
Sid shellUser() {
  HWND shell = ::GetShellWindow();
  DWORD pid = 0;
  if (shell == nullptr || ::GetWindowThreadProcessId(shell, &pid) == 0 || pid == 0) return {};
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  Sid sid = tokenUser(process);
  ::CloseHandle(process);
  return sid;
}

// The user signed in to this process's session by name, whatever account the process runs as.
Sid namedSessionUser() {
  const std::wstring user = sessionText(WTSUserName);
  if (user.empty()) return {};
  const std::wstring domain = sessionText(WTSDomainName);
  const std::wstring account = domain.empty() ? user : domain + L"\\" + user;
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use;
  ::LookupAccountNameW(nullptr, account.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return {};
  Sid sid(sidSize);
  std::wstring foundDomain(domainSize + 1, L'\0');
  if (!::LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidSize, foundDomain.data(),
                            &domainSize, &use))
    return {};
  sid.resize(sidSize);
  return sid;
}

Sid signedInUser() {
  Sid sid = shellUser();
  if (sid.empty()) sid = namedSessionUser();
  if (sid.empty())
    std::fprintf(stderr,
                 "shell: the signed-in user is not known (no desktop shell, and the session's "
                 "user name was not found); the web view's data folder is shared with this "
                 "program's account only, and the web view may fail to start\n");
  return sid;
}

std::vector<Sid> accounts() {
  std::vector<Sid> candidates;
  candidates.push_back(wellKnown(WinLocalSystemSid));
  candidates.push_back(wellKnown(WinBuiltinAdministratorsSid));
  candidates.push_back(tokenUser(::GetCurrentProcess()));
  candidates.push_back(signedInUser());
  std::vector<Sid> sids;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].empty()) continue;
    bool known = false;
    for (size_t j = 0; j < sids.size(); ++j) {
      known = known || ::EqualSid(sids[j].data(), candidates[i].data());
    }
    if (!known) sids.push_back(candidates[i]);
  }
  return sids;
}

struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// The folder's access list: full access for each account, inherited by everything in it.
Result<std::unique_ptr<ACL, LocalFreer>> makeAccessList() {
  std::vector<Sid> sids = accounts();
  std::vector<EXPLICIT_ACCESS_W> entries(sids.size());
  for (size_t i = 0; i < sids.size(); ++i) {
    EXPLICIT_ACCESS_W& entry = entries[i];
    entry.grfAccessPermissions = GENERIC_ALL;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sids[i].data());
  }
  PACL list = nullptr;
  if (const DWORD status =
          ::SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &list);
      status != ERROR_SUCCESS)
    return Error{"the web view's data folder: access list: " + platform::systemErrorText(status)};
  return std::unique_ptr<ACL, LocalFreer>(list);
}

}  // namespace

std::vector<std::string> webDataFolderAccounts() {
  std::vector<std::string> texts;
  for (Sid& sid : accounts()) {
    LPWSTR text = nullptr;
    if (::ConvertSidToStringSidW(sid.data(), &text)) {
      texts.push_back(platform::narrow(text));
      ::LocalFree(text);
    }
  }
  return texts;
}

std::vector<AccessEntry> webDataFolderAccessList() {
  std::vector<AccessEntry> read;
  auto list = makeAccessList();
  if (!list) return read;
  for (DWORD i = 0; i < (*list)->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(list->get(), i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &text)) continue;
    const bool full =
        (allowed->Mask & GENERIC_ALL) != 0 || (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
    const bool inherits = (header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) ==
                          (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    read.push_back({platform::narrow(text), full, inherits});
    ::LocalFree(text);
  }
  return read;
}

Result<std::wstring> createWebDataFolder() {
  const std::wstring base = programData();
  if (base.empty()) return Error{"the web view's data folder: ProgramData is not known"};
  auto made = makeAccessList();
  if (!made) return made.error();
  PACL list = made->get();
  SECURITY_DESCRIPTOR descriptor;
  if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) ||
      !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return Error{"the web view's data folder: " + platform::systemErrorText(::GetLastError())};
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};

  // A name of this run's (process id, then a counter): a folder of that name made by someone
  // else beforehand is never taken over.
  const std::wstring stem =
      base + L"\\" + kPrefix + std::to_wstring(::GetCurrentProcessId()) + L".";
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::wstring folder = stem + std::to_wstring(::GetTickCount() + attempt);
    if (::CreateDirectoryW(folder.c_str(), &attributes)) {
      // Once more, so that the list stands even where the file system took the descriptor at
      // creation only in part. On the folder itself, never by name: the signed-in user may
      // already have put a junction in its place, and a list set through one would land on its
      // target.
      HANDLE created = ::CreateFileW(
          folder.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (created == INVALID_HANDLE_VALUE)
        return Error{"the web view's data folder " + platform::narrow(folder) + ": " +
                     platform::systemErrorText(::GetLastError())};
      BY_HANDLE_FILE_INFORMATION info{};
      const bool plainFolder = ::GetFileInformationByHandle(created, &info) &&
                               (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                               (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
      if (plainFolder)
        ::SetSecurityInfo(created, SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, list, nullptr);
      ::CloseHandle(created);
      if (!plainFolder)
        return Error{"the web view's data folder " + platform::narrow(folder) +
                     " was replaced while it was made"};
      return folder;
    }
    if (const DWORD error = ::GetLastError(); error != ERROR_ALREADY_EXISTS)
      return Error{"the web view's data folder " + platform::narrow(folder) + ": " +
                   platform::systemErrorText(error)};
  }
  return Error{"the web view's data folder: no free name"};
}

bool removeWebDataFolder(const std::wstring& folder, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const Status removed = removeTree(folder);
    if (!removed) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "shell: the web view's data folder stays: %s\n", removed->text.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void removeLeftWebDataFolders() {
  const std::wstring base = programData();
  if (base.empty()) return;
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW((base + L"\\" + kPrefix + L"*").c_str(), FindExInfoBasic,
                                     &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    // A link of that name is someone else's bait: never followed, never removed.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      continue;
    const std::wstring name = found.cFileName;
    // "<prefix><pid>.<n>": left only when that process no longer runs.
    const std::wstring rest = name.substr(std::char_traits<wchar_t>::length(kPrefix));
    const auto dot = rest.find(L'.');
    if (dot == 0 || dot == std::wstring::npos || dot > 10 ||
        rest.find_first_not_of(L"0123456789") != dot)
      continue;
    const unsigned long long pid = std::stoull(rest.substr(0, dot));
    if (pid > 0xffffffffull || pid == ::GetCurrentProcessId()) continue;
    if (HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))) {
      const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
      ::CloseHandle(process);
      if (running) continue;
    } else if (::GetLastError() != ERROR_INVALID_PARAMETER) {
      continue;  // a process we may not open: perhaps still running
    }
    removeWebDataFolder(base + L"\\" + name, std::chrono::milliseconds(0));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

}  // namespace vantrelo::shell::win
