// Microsoft documents the bootstrapper's permanent address and its silent switches
// ("/silent /install") for applications that install the runtime themselves. The file is
// fetched through the system's proxy settings (shell/windows/installer_download.h) and its
// signature checked on the open handle (shell/windows/publisher_check.h) before it runs.
#include <windows.h>
// After windows.h.
#include <shlobj.h>

#include <cstdio>
#include <string>

#include "platform/wide_text_windows.h"
#include "shell/windows/admin_folder.h"
#include "shell/windows/installer_download.h"
#include "shell/windows/publisher_check.h"
#include "shell/windows/runtime_install.h"
#include "shell/windows/tree_removal.h"

namespace vantrelo::shell::win {
namespace {

// Fetches the runtime's bootstrapper into a new folder under ProgramData, checks its signature,
// runs it silently, waits for it and removes the folder. The file is written through one handle
// and then held open through a second, read-only one, which the check reads and which stays open
// while the program runs. This order ties the checked bytes to the started ones. Errors travel two
// ways: a Status is true when it holds an error, a Result when it holds a value.
constexpr char kBootstrapper[] = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
constexpr wchar_t kBootstrapperFile[] = L"MicrosoftEdgeWebview2Setup.exe";
// The bootstrapper is a small program (about 2 MB): it fetches the runtime itself.
constexpr size_t kMaxBootstrapper = 32u << 20;
// 15 * 60 * 1000 = 900000 ms, counted from the start of the installer; the download has a limit of
// its own.
constexpr DWORD kInstallTimeoutMs = 15 * 60 * 1000;

std::string statusText(DWORD status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return code;
}

std::wstring programData() {
  PWSTR path = nullptr;
  std::wstring folder;
  // The path is to be freed whether or not the call succeeded, so the free stands outside this
  // test; freeing null does nothing.
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path)) && path)
    folder = path;
  ::CoTaskMemFree(path);
  return folder;
}

}  // namespace

HeldFile::HeldFile(HeldFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
  // The moved-from object gives up the handle, so its destructor does not close the one that now
  // belongs to the new object.
  other.handle_ = INVALID_HANDLE_VALUE;
}

HeldFile::~HeldFile() {
  if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
}

Result<std::wstring> makeInstallerFolder() {
  const std::wstring base = programData();
  if (base.empty()) return Error{"ProgramData is not known"};
  return createAdminOnlyFolder(base, L"Vantrelo.Runtime.");
}

Result<HeldFile> writeHeldFile(const std::wstring& folder, const std::wstring& name,
                               const std::function<Status(HANDLE)>& write) {
  const std::wstring path = folder + L"\\" + name;
  // CREATE_NEW fails if the name exists, so a file that was already there is not written to. The
  // share mode 0 keeps others from opening the file while it is being filled.
  HANDLE writing = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (writing == INVALID_HANDLE_VALUE)
    return Error{"cannot write " + platform::narrow(path) + ": " +
                 platform::systemErrorText(::GetLastError())};
  Status written = write(writing);
  // Flushing is tried only after a successful write, so an earlier error is the one that gets
  // reported.
  if (!written && !::FlushFileBuffers(writing))
    written = Error{"cannot write " + platform::narrow(path) + ": " +
                    platform::systemErrorText(::GetLastError())};
  ::CloseHandle(writing);
  if (written) return *written;
  // Read-only from here. A program cannot start from a file that is open for writing, so the
  // writing handle had to go first; in between only administrators could touch the folder.
  HANDLE reading = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (reading == INVALID_HANDLE_VALUE)
    return Error{"cannot open " + platform::narrow(path) + ": " +
                 platform::systemErrorText(::GetLastError())};
  // While this handle is open, which shares reading alone, the file cannot be opened for writing
  // or deletion. The path therefore goes on naming the bytes that are checked through the handle.
  return HeldFile(path, reading);
}

Result<DWORD> runHeldFile(const HeldFile& file, const std::wstring& arguments, DWORD timeoutMs) {
  const std::wstring& path = file.path();
  const std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
  // The quotes keep a path with spaces as one argument. CreateProcessW may write into the command
  // line, so it is a string of its own and not a constant.
  std::wstring commandLine = L"\"" + path + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The program's path is passed by itself as well, so Windows does not search for it by the
  // command line. No handles are inherited.
  if (!::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.c_str(), &startup, &process))
    return Error{"cannot start " + platform::narrow(path) + ": " +
                 platform::systemErrorText(::GetLastError())};
  ::CloseHandle(process.hThread);
  const DWORD waited = ::WaitForSingleObject(process.hProcess, timeoutMs);
  // Preset to a failure, so that an exit code that cannot be read does not look like success.
  DWORD status = 1;
  ::GetExitCodeProcess(process.hProcess, &status);
  // This ends the started process alone; programs that it started itself go on.
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 1);
  ::CloseHandle(process.hProcess);
  if (waited != WAIT_OBJECT_0)
    return Error{"it did not end within " + std::to_string(timeoutMs / 60000) + " minutes"};
  // A status other than 0 is still a value here, not an error; the caller decides what it means.
  return status;
}

Status installRuntime() {
  auto folder = makeInstallerFolder();
  if (!folder) return Error{"cannot make a folder for the installer: " + folder.error().text};
  // The steps run in a lambda so that the held file is closed when it returns, on each path. An
  // open handle that does not share deletion would keep removeTree below from deleting the file.
  Status status = [&folder]() -> Status {
    auto file = writeHeldFile(*folder, kBootstrapperFile, [](HANDLE out) {
      // At most 32 * 1048576 = 33554432 bytes in five minutes, tries through both proxy modes
      // included.
      return downloadInto(kBootstrapper, out, {kMaxBootstrapper, std::chrono::minutes(5)});
    });
    if (!file) return Error{"cannot download the installer: " + file.error().text};
    if (auto refused = verifyMicrosoftSignature(file->handle(), file->path())) return refused;
    auto ended = runHeldFile(*file, L"/silent /install", kInstallTimeoutMs);
    if (!ended) return Error{"the installer: " + ended.error().text};
    if (*ended != 0) return Error{"the installer ended with status " + statusText(*ended)};
    return ok();
  }();
  // A folder that cannot be removed is just logged; the installation's own outcome is returned
  // unchanged.
  if (auto left = removeTree(*folder))
    std::fprintf(stderr, "shell: the installer's folder stays: %s\n", left->text.c_str());
  return status;
}

}  // namespace vantrelo::shell::win
