// A datagram channel between the engine and the remote side of a UDP flow, as an outbound opens
// it. Used on the engine's event loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "engine/packet/address.h"

namespace vantun {

class PacketConn {
 public:
  using ReceiveHandler =
      std::function<void(const packet::Endpoint& from, std::span<const uint8_t> payload)>;

  // `why` names what failed, for a log line; never a secret.
  using EndHandler = std::function<void(std::string_view why)>;

  virtual ~PacketConn() = default;

  // Sets who learns that the channel ended by itself (its socket failed, the server ended the
  // session): called at most once, on the loop, never after close(). A channel that cannot end
  // that way ignores it. Set before start().
  virtual void onEnd(EndHandler handler) { (void)handler; }

  // Starts delivering datagrams that arrive to `handler` until close().
  virtual void start(ReceiveHandler handler) = 0;

  // Sends one datagram; a datagram that cannot be sent now is dropped, as UDP may.
  virtual void send(const packet::Endpoint& destination, std::span<const uint8_t> payload) = 0;

  virtual void close() = 0;
};

}  // namespace vantun
