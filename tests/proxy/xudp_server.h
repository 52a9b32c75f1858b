// The server side of VLESS command 3 with XUDP, written from the wire-format notes for tests (no
// packaged server names each reply's source): serves one accepted connection until it ends or
// stays silent for 5 s.
#pragma once

namespace vantun::proxy::testing {

// Each datagram goes out of one UDP socket of its own to the destination its frame names (IPv4);
// each answer comes back in a keep frame that names its source. Any user id is taken.
void serveXudp(int fd);

}  // namespace vantun::proxy::testing
