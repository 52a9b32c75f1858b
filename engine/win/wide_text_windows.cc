/*
 * Converts text between UTF-8 and UTF-16 and turns system error codes into readable lines. Both
 * conversions ask the system for the length first, then fill a string of exactly that size; empty
 * input or a failed measurement gives empty text.
 */
#include <windows.h>

#include "engine/win/wide_text.h"

namespace vantun::win {

std::wstring toWide(std::string_view text) {
  if (text.empty()) return {};
  // The length is passed explicitly, so no terminating zero is needed or counted: the two bytes of
  // "é" give size 1.
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string fromWide(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string narrow(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                        nullptr, nullptr);
  return narrow;
}

std::string errorText(std::string_view what, unsigned long code) {
  wchar_t* message = nullptr;
  // Inserts are ignored because no arguments are passed for placeholders such as %1. The system
  // allocates the buffer, hence LocalFree below.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (length > 0 && message != nullptr) {
    text = fromWide({message, length});
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
  }
  if (message != nullptr) ::LocalFree(message);
  std::string line(what);
  line += ": ";
  line += text.empty() ? "error" : text;
  line += " (" + std::to_string(code) + ")";
  return line;
}

}  // namespace vantun::win
