// The server side of one XUDP session (VLESS command 3, Mux.Cool session 0): every datagram the
// client frames goes out of one UDP socket to the destination its frame names, and every answer
// comes back in a keep frame that names the peer it came from. No packaged server names each
// answer's source, so tests and the sandbox use this one.
#pragma once

#include <chrono>
#include <cstdint>

#include "engine/proxy/bytes.h"

namespace xudpserver {

struct XudpSessionOptions {
  // Written once, in front of the first frame back: the VLESS response header, and the HTTP
  // response head where the transport has one.
  vantun::proxy::Bytes responsePrefix = {0, 0};
  // The session ends after this long without a byte in either direction.
  std::chrono::milliseconds idle{120000};
};

struct XudpSessionCounts {
  uint64_t datagramsOut = 0;  // sent to peers
  uint64_t datagramsIn = 0;   // answers framed back to the client
  uint64_t dropped = 0;       // frames whose destination was not IPv4
};

// Serves the session on the connected stream `fd` (the VLESS request header already read;
// `pending` holds what followed it) until the client ends it, the stream breaks, the framing is
// wrong or the session is idle. Does not close `fd`.
XudpSessionCounts serveXudpSession(int fd, vantun::proxy::ByteView pending,
                                   const XudpSessionOptions& options);

// Sends all of `bytes` on the connected stream `fd`, waiting as it must; false when it breaks.
bool writeFully(int fd, vantun::proxy::ByteView bytes);

}  // namespace xudpserver
