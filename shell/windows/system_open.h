// Hands an outside address to the system's default handler for it (normally the user's browser,
// or the game for a join link), through the desktop's own shell, so that the handler runs with
// the logged-on user's rights, not this program's administrator rights. Only addresses that
// isOpenableAddress() accepts go on; others, and failures, are logged at warning level (address
// without its query) and not reported to the page. `source` names what asked, for the log
// ("navigation", "open-URL call").
#pragma once

#include <string>
#include <string_view>

namespace vantrelo::shell::win {

void openWithDefaultHandler(const std::string& address, std::string_view source);
void logRefusedAddress(const std::string& address, std::string_view source, std::string_view why);

}  // namespace vantrelo::shell::win
