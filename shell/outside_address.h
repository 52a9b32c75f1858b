// Which outside addresses the shell hands to the desktop, and how one is named in the log.
// Pure functions; shell/<platform>/system_open does the handing over.
//
// The page holds a bridge to a privileged back end and shows data from a plain-HTTP service, so
// an address it asks to open is outside input: only web addresses (https, http) and the game's
// join links (fivem) go on. Anything else (file:, data:, javascript:, a scheme some program on
// the desktop registered) could start a program with arguments of the service's choosing.
#pragma once

#include <string>
#include <string_view>

namespace vantrelo::shell {

// The longest address handed on; a real link is far shorter.
inline constexpr size_t kMaxOutsideAddress = 4096;

// True for an absolute https:, http: or fivem: address with a host part ("scheme://host..."),
// of printable ASCII only, not longer than kMaxOutsideAddress. The scheme's letter case does
// not matter.
bool isOpenableAddress(std::string_view address);

// The address as a log line may show it: without query and fragment (they may carry tokens),
// control and non-ASCII bytes as '?', cut at 200 characters.
std::string addressForLog(std::string_view address);

}  // namespace vantrelo::shell
