// Windows: the elevation of the process's own token, and the relaunch through the system's
// elevation prompt (ShellExecuteExW with the "runas" verb). Windows passes the working directory
// and the user's environment itself, so the elevated copy needs no arguments of ours.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <objbase.h>
#include <shellapi.h>

#include <string>

#include "platform/elevation.h"
#include "platform/wide_text_windows.h"

namespace vantrelo::platform {
namespace {

std::wstring executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);  // truncated: try again with room for a long path
  }
  return {};
}

std::wstring workingDirectory() {
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return {};
  std::wstring path(size, L'\0');
  const DWORD length = GetCurrentDirectoryW(size, path.data());
  if (length == 0 || length >= size) return {};
  path.resize(length);
  return path;
}

}  // namespace

bool isElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD returned = 0;
  const BOOL queried =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &returned);
  CloseHandle(token);
  return queried && returned == sizeof elevation && elevation.TokenIsElevated != 0;
}

std::vector<std::string> adoptRelaunch(std::vector<std::string> arguments) { return arguments; }

Status relaunchElevated(const std::string& parameters) {
  // A failure to learn either path is not reported: an empty file makes the call itself fail.
  const std::wstring file = executablePath();
  const std::wstring directory = workingDirectory();
  const std::wstring wideParameters = widen(parameters);

  // ShellExecuteExW may hand the work to shell extensions, which need COM on this thread
  // (Microsoft's documentation of the call says to initialise it first).
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The call returns once the copy has started (or failed) and shows no error box of its own.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = wideParameters.empty() ? nullptr : wideParameters.c_str();
  info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
  info.nShow = SW_SHOWNORMAL;
  const bool started = ShellExecuteExW(&info);
  const DWORD error = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (started) return ok();
  // Declined prompt: ERROR_CANCELLED, "The operation was canceled by the user."
  return fail(systemErrorText(error));
}

}  // namespace vantrelo::platform
