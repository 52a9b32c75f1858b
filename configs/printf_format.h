// A printf-style formatter over text arguments, with the reporting conventions of the Go
// family of formatters: a directive without an argument becomes "%!v(MISSING)", a bad verb
// "%!x(string=...)", a trailing '%' "%!(NOVERB)", and arguments left over are reported at the
// end as "%!(EXTRA string=...)". Every report starts with "%!".
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vantrelo::configs {

// Verbs understood: %s and %v (the text), %q (the text in double quotes), %% (a percent sign).
// Flags '-' and '0', a width and a precision apply as they do for strings.
std::string printfFormat(std::string_view format, std::span<const std::string_view> args);

// The part of `text` before the first "%!", or all of it when there is none.
std::string_view cutBeforeReport(std::string_view text);

}  // namespace vantrelo::configs
