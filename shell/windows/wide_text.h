// UTF-8 and the system's UTF-16, for the Windows shell.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <string>
#include <string_view>

namespace vantrelo::shell::win {

inline std::wstring toWide(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

inline std::string fromWide(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string narrow(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                        nullptr, nullptr);
  return narrow;
}

// Takes a string the web view allocated (CoTaskMemAlloc) and frees it.
inline std::string takeCoString(LPWSTR text) {
  if (text == nullptr) return {};
  std::string narrow = fromWide(text);
  ::CoTaskMemFree(text);
  return narrow;
}

}  // namespace vantrelo::shell::win
