// Nothing is reached by a path below the folder: each entry is listed from its folder's open
// handle (GetFileInformationByHandleEx, FileIdBothDirectoryInfo, which reports a reparse point in
// the entry's attributes) and opened relative to that handle (NtCreateFile with the folder as
// root and FILE_OPEN_REPARSE_POINT), so that a folder renamed or swapped for a junction while
// the removal runs cannot lead it elsewhere. A link is opened as itself and deleted as itself;
// anything else is checked again on its own handle and deleted by setting its disposition.
// std::filesystem::remove_all cannot be used: the cross build's C++ library follows junctions
// and symbolic links there.
#include <windows.h>
// After windows.h.
#include <winternl.h>

#include <string>
#include <vector>

#include "platform/wide_text_windows.h"
#include "shell/windows/tree_removal.h"

namespace vantrelo::shell::win {
namespace {

// Folders nest far less deeply, and hold far fewer entries, than this in anything that a
// program writes.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxEntries = 100000;

constexpr ACCESS_MASK kEntryAccess =
    DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE;

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

struct Entry {
  std::wstring name;
  DWORD attributes = 0;
};

Status failure(const std::wstring& path, DWORD error) {
  return Error{platform::narrow(path) + ": " + platform::systemErrorText(error)};
}

// `name` in the folder `parent`, as itself (a link is not followed).
HANDLE openIn(HANDLE parent, const std::wstring& name, DWORD& error) {
  UNICODE_STRING text{};
  text.Buffer = const_cast<PWSTR>(name.c_str());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES object{};
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status = ::NtCreateFile(
      &handle, kEntryAccess, &object, &io, nullptr, 0,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
      FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
      0);
  if (status < 0) {
    error = ::RtlNtStatusToDosError(status);
    return nullptr;
  }
  return handle;
}

Result<std::vector<Entry>> listFolder(HANDLE folder, const std::wstring& path) {
  std::vector<Entry> entries;
  std::vector<LONGLONG> buffer(64 * 1024 / sizeof(LONGLONG));  // 8-byte aligned records
  FILE_INFO_BY_HANDLE_CLASS what = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(folder, what, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_NO_MORE_FILES) return entries;
      return *failure(path, error);
    }
    what = FileIdBothDirectoryInfo;
    const auto* bytes = reinterpret_cast<const BYTE*>(buffer.data());
    for (;;) {
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
      std::wstring name(record->FileName, record->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        if (entries.size() >= kMaxEntries)
          return Error{platform::narrow(path) + ": too many entries"};
        entries.push_back({std::move(name), record->FileAttributes});
      }
      if (record->NextEntryOffset == 0) break;
      bytes += record->NextEntryOffset;
    }
  }
}

Status deleteByHandle(HANDLE entry, DWORD attributes, const std::wstring& path) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    // A read-only entry cannot be marked for deletion. The attributes that may be set stay
    // (zero times leave the times as they are); FILE_ATTRIBUTE_NORMAL is valid only alone.
    constexpr DWORD kSettable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes & kSettable;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition))
    return failure(path, ::GetLastError());
  return ok();
}

// Empties the open folder `folder` (named `path` in the texts), then marks it for deletion.
Status removeOpenFolder(HANDLE folder, DWORD attributes, const std::wstring& path, int depth) {
  if (depth > kMaxDepth) return Error{platform::narrow(path) + ": folders nested too deeply"};
  auto entries = listFolder(folder, path);
  if (!entries) return entries.error();
  Status first;
  for (const Entry& listed : *entries) {
    const std::wstring child = path + L"\\" + listed.name;
    DWORD error = 0;
    Handle entry(openIn(folder, listed.name, error));
    if (!entry.valid()) {
      if (error != ERROR_FILE_NOT_FOUND && !first) first = failure(child, error);
      continue;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(entry.get(), &info)) {
      if (!first) first = failure(child, ::GetLastError());
      continue;
    }
    const bool linkListed = (listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    Status done;
    if (linkListed && !link) {
      // Listed as a link but opened as something else: swapped meanwhile, or a file system that
      // opens the target even so. Neither is touched.
      done = Error{platform::narrow(child) + ": a link that could not be opened as itself"};
    } else if (!link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      done = removeOpenFolder(entry.get(), info.dwFileAttributes, child, depth + 1);
    } else {
      done = deleteByHandle(entry.get(), info.dwFileAttributes, child);
    }
    if (done && !first) first = done;  // go on: remove as much as can go
  }
  if (first) return first;
  return deleteByHandle(folder, attributes, path);
}

}  // namespace

Status removeTree(const std::wstring& folder) {
  Handle top(::CreateFileW(
      folder.c_str(), kEntryAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!top.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ok();
    return failure(folder, error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(top.get(), &info)) return failure(folder, ::GetLastError());
  // The handle is the entry itself; its name is asked as well, for file systems that open the
  // target even so and report the link only by name.
  const DWORD named = ::GetFileAttributesW(folder.c_str());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (named != INVALID_FILE_ATTRIBUTES && (named & FILE_ATTRIBUTE_REPARSE_POINT) != 0))
    return Error{platform::narrow(folder) + ": a link, not a folder: not removed"};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return Error{platform::narrow(folder) + ": not a folder: not removed"};
  return removeOpenFolder(top.get(), info.dwFileAttributes, folder, 0);
}

}  // namespace vantrelo::shell::win
