// UTF-8 and the system's UTF-16 for the Windows shell: the platform's conversion, under the
// shell's names, and strings the web view allocated.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/wide_text_windows.h"

namespace vantrelo::shell::win {

inline std::wstring toWide(std::string_view text) { return platform::widen(text); }
inline std::string fromWide(std::wstring_view text) { return platform::narrow(text); }

// Takes a string the web view allocated (CoTaskMemAlloc) and frees it.
inline std::string takeCoString(LPWSTR text) {
  if (text == nullptr) return {};
  std::string narrow = fromWide(text);
  ::CoTaskMemFree(text);
  return narrow;
}

}  // namespace vantrelo::shell::win
