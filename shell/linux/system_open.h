// Hands an outside address to the desktop's default handler for it (normally the user's
// browser, or the game for a join link), as the user who started the program.
//
// The program runs as root; the handler must not. It runs as the user pkexec (PKEXEC_UID) or
// sudo (SUDO_UID) names, in a child that drops to that user's id and groups before it executes
// xdg-open, with that user's home and the desktop variables it needs (display, runtime
// directory, session bus). With no such user (root logged in directly) nothing is opened.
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
