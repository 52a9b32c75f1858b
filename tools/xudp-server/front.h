// The listeners: each accepted connection is read up to its VLESS request header (behind the
// HTTP request head where the listener has the HTTP transport). An XUDP request (command 3) with
// the listener's user id is served here; any other request is passed on, bytes unchanged, to the
// listener's backend. One line per connection goes to standard output, never a user id. The
// sockets of sessions with a global id wait between connections in one place for all listeners.
#pragma once

#include "tools/xudp-server/config.h"

namespace xudpserver {

// Serves until killed; returns an exit status only when a listener cannot be set up.
int serve(const Config& config);

}  // namespace xudpserver
