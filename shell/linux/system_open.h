// Hands an outside address to the desktop's default handler for it (normally the user's
// browser, or the game for a join link). The program runs as the user who started it, so the
// handler (xdg-open) runs as that user, with the program's own environment, detached from it.
#pragma once

#include <string>
#include <string_view>

namespace vantrelo::shell::gtk {

// Only addresses that isOpenableAddress() accepts are handed on; any other, and any failure to
// start the handler, is logged at warning level (address without its query) and not reported
// to the page. `source` names what asked, for the log ("navigation", "open-URL call").
void openWithDefaultHandler(const std::string& address, std::string_view source);

// Logs an address that was not handed on, at warning level.
void logRefusedAddress(const std::string& address, std::string_view source, std::string_view why);

}  // namespace vantrelo::shell::gtk
