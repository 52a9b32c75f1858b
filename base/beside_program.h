// Libraries that the program loads at run time (wintun.dll, WebView2Loader.dll) are taken from
// the program's own folder and nowhere else, so that no file planted in a search path is loaded
// into an elevated process.
#pragma once

#include <string>
#include <string_view>

namespace vantrelo {

// The path of `fileName` in the folder of `programPath` (a full Windows path; either slash
// separates). A path without a folder gives `fileName` alone.
inline std::wstring fileBesideProgram(std::wstring_view programPath, std::wstring_view fileName) {
  const size_t cut = programPath.find_last_of(L"\\/");
  if (cut == std::wstring_view::npos) return std::wstring(fileName);
  std::wstring path(programPath.substr(0, cut + 1));
  path += fileName;
  return path;
}

}  // namespace vantrelo
