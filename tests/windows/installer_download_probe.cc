// installer_download_probe <url> <file> <max bytes>: the runtime installer's download into a new
// file; prints "downloaded <bytes>" or "error: <text>".
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/wide_text_windows.h"
#include "shell/windows/installer_download.h"

int main(int argc, char** argv) {
  using namespace vantrelo;
  if (argc != 4) {
    std::fputs("usage: installer_download_probe <url> <file> <max bytes>\n", stderr);
    return 2;
  }
  HANDLE file = CreateFileW(platform::widen(argv[2]).c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  const Status done =
      shell::win::downloadInto(argv[1], file, {std::stoull(argv[3]), std::chrono::seconds(60)});
  LARGE_INTEGER size{};
  GetFileSizeEx(file, &size);
  CloseHandle(file);
  if (done) {
    std::printf("error: %s\n", done->text.c_str());
  } else {
    std::printf("downloaded %lld\n", static_cast<long long>(size.QuadPart));
  }
  return 0;
}
