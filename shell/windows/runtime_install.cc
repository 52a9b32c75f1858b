// Microsoft documents the bootstrapper's permanent address and its silent switches
// ("/silent /install") for applications that install the runtime themselves. The file is
// fetched with the program's HTTP client (WinHTTP: the system's certificate store, redirects
// followed, never from https down to http) and checked with WinVerifyTrust before it runs.
#include <windows.h>
// After windows.h.
#include <softpub.h>
#include <wintrust.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/http/http_client.h"
#include "platform/wide_text_windows.h"
#include "shell/windows/runtime_install.h"

namespace vantrelo::shell::win {
namespace {

constexpr char kBootstrapper[] = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
// The bootstrapper is a small program (about 2 MB): it fetches the runtime itself.
constexpr size_t kMaxBootstrapper = 32u << 20;
constexpr DWORD kInstallTimeoutMs = 15 * 60 * 1000;

std::filesystem::path temporaryFolder() {
  std::wstring base(MAX_PATH + 1, L'\0');
  const DWORD size = ::GetTempPathW(static_cast<DWORD>(base.size()), base.data());
  base.resize(size < base.size() ? size : 0);
  return std::filesystem::path(base) /
         (L"Vantrelo.Runtime." + std::to_wstring(::GetCurrentProcessId()));
}

Status verifySignature(const std::wstring& file) {
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszFilePath = file.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG result = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (result == ERROR_SUCCESS) return ok();
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result));
  return Error{"the downloaded installer is not validly signed (" + std::string(code) + ")"};
}

Status run(const std::wstring& file) {
  std::wstring commandLine = L"\"" + file + L"\" /silent /install";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(file.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process))
    return Error{"cannot start the installer: " + platform::systemErrorText(::GetLastError())};
  ::CloseHandle(process.hThread);
  const DWORD waited = ::WaitForSingleObject(process.hProcess, kInstallTimeoutMs);
  DWORD status = 1;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hProcess);
  if (waited != WAIT_OBJECT_0) return Error{"the installer did not end within 15 minutes"};
  if (status != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
    return Error{"the installer ended with status " + std::string(code)};
  }
  return ok();
}

}  // namespace

Status installRuntime() {
  http::Request request;
  request.url = kBootstrapper;
  request.timeout = std::chrono::minutes(5);
  request.maxBody = kMaxBootstrapper;
  auto response = http::perform(request);
  if (!response) return Error{"cannot download the installer: " + response.error().text};
  if (response->status != 200 || response->readError || response->body.size() < 2 ||
      response->body.compare(0, 2, "MZ") != 0)
    return Error{"the download address gave no installer (HTTP status " +
                 std::to_string(response->status) + ")"};

  const std::filesystem::path folder = temporaryFolder();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const std::filesystem::path file = folder / L"MicrosoftEdgeWebview2Setup.exe";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(response->body.data(), static_cast<std::streamsize>(response->body.size()));
    if (!out) {
      std::filesystem::remove_all(folder, error);
      return Error{"cannot write the installer to " + platform::narrow(file.wstring())};
    }
  }
  Status status = verifySignature(file.wstring());
  if (!status) status = run(file.wstring());
  std::filesystem::remove_all(folder, error);
  return status;
}

}  // namespace vantrelo::shell::win
