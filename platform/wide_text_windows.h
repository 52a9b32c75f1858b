// Text between the program (UTF-8) and the Win32 API (UTF-16), and the system's error texts.
#pragma once

#include <string>
#include <string_view>

namespace vantrelo::platform {

// Invalid sequences become U+FFFD in either direction.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's message for a Win32 error code, in UTF-8 without the trailing line break; a
// generic text with the code when the system has none.
std::string systemErrorText(unsigned long code);

}  // namespace vantrelo::platform
