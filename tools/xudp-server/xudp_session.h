// The server side of one XUDP session (VLESS command 3, Mux.Cool session 0): every datagram the
// client frames goes out of one UDP socket to the destination its frame names, and every answer
// comes back in a keep frame that names the peer it came from. No packaged server names each
// answer's source, so tests and the sandbox use this one. As current servers do, a session whose
// first frame names a global id keeps its socket across connections (kept_sockets.h), and a frame
// with more than 8,192 bytes of data ends the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/proxy/bytes.h"
#include "tools/xudp-server/kept_sockets.h"

namespace xudpserver {

struct XudpSessionOptions {
  // Written once, in front of the first frame back: the VLESS response header, and the HTTP
  // response head where the transport has one.
  vantun::proxy::Bytes responsePrefix = {0, 0};
  // The session ends after this long without a byte in either direction.
  std::chrono::milliseconds idle{120000};
  // Where sockets of sessions with a global id wait between connections; none: such sessions
  // get a socket of their own, like every other.
  KeptSockets* kept = nullptr;
};

struct XudpSessionCounts {
  uint64_t datagramsOut = 0;  // sent to peers
  uint64_t datagramsIn = 0;   // answers framed back to the client
  uint64_t dropped = 0;       // frames whose destination was not IPv4
  bool globalId = false;      // the session named one
  std::string end;            // why the session ended
};

// Serves the session on the connected stream `fd` (the VLESS request header already read;
// `pending` holds what followed it) until the client ends it, the stream breaks, the framing is
// wrong or the session is idle. Does not close `fd`.
XudpSessionCounts serveXudpSession(int fd, vantun::proxy::ByteView pending,
                                   const XudpSessionOptions& options);

// Sends all of `bytes` on the connected stream `fd`, waiting as it must; false when it breaks.
bool writeFully(int fd, vantun::proxy::ByteView bytes);

}  // namespace xudpserver
