// The lock's owner comes from GetSecurityInfo; the window's process from
// GetWindowThreadProcessId, OpenProcess (PROCESS_QUERY_LIMITED_INFORMATION, which a process may
// have on one of a lower integrity level and on its own) and QueryFullProcessImageNameW; the
// integrity level from the process token's TokenIntegrityLevel.
#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <memory>
#include <vector>

#include "platform/wide_text_windows.h"
#include "shell/windows/instance_holder.h"

namespace vantrelo::shell::win {
namespace {

// Collects facts about the single-instance lock and the process behind a window, and judges them
// in a separate step that needs only those facts. Whatever cannot be read stays false, empty or
// zero, and the judgement refuses each of these, so a failed query does not lead to trust. Token
// data is read in two calls: the first fails but gives the needed size, the second fills the
// buffer, and an empty result means failure.
std::vector<BYTE> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, what, buffer.data(), size, &size)) return {};
  return buffer;
}

DWORD integrityOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return 0;
  const auto buffer = tokenInformation(token, TokenIntegrityLevel);
  ::CloseHandle(token);
  if (buffer.empty()) return 0;
  const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data());
  // The level is the last part of the label's SID: S-1-16-12288 (high) gives 12288. A SID without
  // parts gives 0, as a failure does, and the test keeps `count - 1` from wrapping.
  const UCHAR count = *::GetSidSubAuthorityCount(label->Label.Sid);
  return count == 0 ? 0 : *::GetSidSubAuthority(label->Label.Sid, count - 1u);
}

std::wstring imageOf(HANDLE process) {
  // 32768 characters hold the longest path Windows allows. `size` goes in as the capacity and
  // comes back as the length without the terminator, to which the string is then cut.
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process, 0, path.data(), &size)) return {};
  path.resize(size);
  return path;
}

bool lockOwnerMatches(HANDLE mutex) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  // `owner` points into this descriptor, so the descriptor has to stay allocated until the SIDs
  // have been compared.
  std::unique_ptr<void, decltype(&::LocalFree)> held(descriptor, &::LocalFree);
  // Windows gives every named object an owner (the creator's default owner, which a standard
  // user's token cannot set to the Administrators group). Wine records none.
  if (owner == nullptr) return true;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // TokenOwner is the owner that new objects get by default, which can differ from the token's
  // user: for an elevated administrator it is often the Administrators group.
  const auto buffer = tokenInformation(token, TokenOwner);
  ::CloseHandle(token);
  if (buffer.empty()) return false;
  const auto* own = reinterpret_cast<const TOKEN_OWNER*>(buffer.data());
  return ::EqualSid(owner, own->Owner) != FALSE;
}

}  // namespace

std::optional<std::string> holderDistrust(const HolderFacts& facts) {
  if (!facts.lockOwnerMatches) return "the lock was made by another account or integrity level";
  if (facts.holderImage.empty()) return "the answering window's program is unknown";
  // Paths are compared ordinally and without regard to case, so "C:\Apps\a.exe" equals
  // "c:\apps\A.EXE". An unknown path of this process counts as a difference.
  if (facts.ownImage.empty() ||
      ::CompareStringOrdinal(facts.holderImage.c_str(), static_cast<int>(facts.holderImage.size()),
                             facts.ownImage.c_str(), static_cast<int>(facts.ownImage.size()),
                             TRUE) != CSTR_EQUAL)
    return "the answering window belongs to another program (" +
           platform::narrow(facts.holderImage) + ")";
  // With 12288 here, a holder at 8192 (medium) is refused and one at 12288 accepted; a higher
  // holder is accepted too. Zero stands for unknown and is refused whatever this process's own
  // level is.
  if (facts.holderIntegrity == 0 || facts.holderIntegrity < facts.ownIntegrity)
    return "the answering window's process runs at a lower integrity level";
  return std::nullopt;
}

HolderFacts readHolderFacts(HANDLE mutex, HWND window) {
  HolderFacts facts;
  facts.lockOwnerMatches = lockOwnerMatches(mutex);
  facts.ownImage = imageOf(::GetCurrentProcess());
  facts.ownIntegrity = integrityOf(::GetCurrentProcess());
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  // A window that is already gone gives no process id. The holder's fields then keep their
  // defaults, which holderDistrust refuses.
  if (pid == 0) return facts;
  if (HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
    facts.holderImage = imageOf(process);
    facts.holderIntegrity = integrityOf(process);
    ::CloseHandle(process);
  }
  return facts;
}

}  // namespace vantrelo::shell::win
