// A UDP flow carried inside one proxy stream. The framing says how datagrams are written into
// the stream and read back out of it (VLESS length prefixes, XUDP frames, one VMess chunk per
// datagram); what cannot be sent at once waits in a bounded queue, beyond which datagrams are
// dropped as UDP may.
#pragma once

#include <functional>
#include <memory>

#include "engine/io/packet_conn.h"
#include "engine/outbound/proxy_stream.h"
#include "engine/proxy/mux_frame.h"

namespace vantun {

class DropCounter;

class DatagramFraming {
 public:
  using Deliver = std::function<void(const packet::Endpoint& from, proxy::ByteView payload)>;
  virtual ~DatagramFraming() = default;

  // The stream bytes for one datagram; nothing when it cannot be carried (then it is dropped).
  virtual void frame(const packet::Endpoint& to, proxy::ByteView payload, proxy::Bytes& out) = 0;
  // Takes a piece of what the stream opened; hands on every datagram it completes. False when the
  // server's bytes make no sense or end the session.
  virtual bool receive(proxy::ByteView piece, const Deliver& deliver) = 0;
};

std::unique_ptr<PacketConn> makeProxyPacketConn(std::unique_ptr<ProxyStream> stream,
                                                std::unique_ptr<DatagramFraming> framing);

// The largest datagram any framing carries. Current servers read at most 8,192 bytes of data
// per XUDP frame and end the whole connection (every flow on it) on a longer one; VLESS command 2
// and VMess UDP they cut into 8,192-byte pieces, which leave as separate datagrams. A longer
// datagram is dropped and counted in the framing's `oversize` counter instead.
inline constexpr size_t kMaxProxyDatagram = proxy::kMuxMaxData;

// VLESS command 2 and VMess: the one destination the connection was opened for; the server
// answers from it. `lengthPrefixed`: VLESS (2-byte lengths) rather than one chunk each (VMess).
std::unique_ptr<DatagramFraming> makeSingleDestinationFraming(
    packet::Endpoint destination, bool lengthPrefixed, std::shared_ptr<DropCounter> oversize);
// VLESS command 3: every datagram names its destination, every reply its source; the session's
// first frame names the flow's global id.
std::unique_ptr<DatagramFraming> makeXudpFraming(proxy::XudpGlobalId globalId,
                                                 std::shared_ptr<DropCounter> oversize);

}  // namespace vantun
