// Installing the WebView2 runtime for the start-up offer (shell/runtime_offer.h): Microsoft's
// Evergreen bootstrapper, fetched from its documented address, run silently and waited for.
//
// The program is elevated, so nothing that a standard user's process can write takes part: the
// file is written into a folder that only administrators can write, made fresh for this
// installation; it stays open, with no write or delete sharing, from the signature check until
// the bootstrapper has started from that very file, with that folder as its working directory.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "base/result.h"

namespace vantrelo::shell::win {

// Blocks until the bootstrapper has ended (it downloads and installs the runtime for the whole
// machine, since the program runs elevated). An error when the fetch fails, the file is not a
// program signed by Microsoft, or the bootstrapper fails or runs past its time.
Status installRuntime();

// A program file written by this process and held open for reading only, shared for reading
// only: nobody can change, rename or delete it while this object lives.
class HeldFile {
 public:
  HeldFile(std::wstring path, HANDLE handle) : path_(std::move(path)), handle_(handle) {}
  HeldFile(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  HeldFile& operator=(HeldFile&&) = delete;
  ~HeldFile();
  const std::wstring& path() const { return path_; }
  HANDLE handle() const { return handle_; }

 private:
  std::wstring path_;
  HANDLE handle_;
};

// A new folder for the installer under ProgramData that only administrators can write
// (shell/windows/admin_folder.h).
Result<std::wstring> makeInstallerFolder();

// Creates `folder`\`name` (never an existing file), lets `write` fill it, and holds it.
Result<HeldFile> writeHeldFile(const std::wstring& folder, const std::wstring& name,
                               const std::function<Status(HANDLE)>& write);

// Starts the held file with `arguments`, its folder as the working directory, and waits up to
// `timeoutMs` for it to end; its exit status.
Result<DWORD> runHeldFile(const HeldFile& file, const std::wstring& arguments, DWORD timeoutMs);

}  // namespace vantrelo::shell::win
