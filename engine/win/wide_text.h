// Windows: the engine's UTF-8 text and the system's UTF-16 text, and the system's error texts.
#pragma once

#include <string>
#include <string_view>

namespace vantun::win {

std::wstring toWide(std::string_view text);
std::string fromWide(std::wstring_view text);

// "<what>: <the system's message for code> (<code>)".
std::string errorText(std::string_view what, unsigned long code);

}  // namespace vantun::win
