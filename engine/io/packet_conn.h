// A datagram channel between the engine and the remote side of a UDP flow, as an outbound opens
// it. Used on the engine's event loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "engine/packet/address.h"

namespace vantun {

class PacketConn {
 public:
  using ReceiveHandler =
      std::function<void(const packet::Endpoint& from, std::span<const uint8_t> payload)>;

  virtual ~PacketConn() = default;

  // Starts delivering datagrams that arrive to `handler` until close().
  virtual void start(ReceiveHandler handler) = 0;

  // Sends one datagram; a datagram that cannot be sent now is dropped, as UDP may.
  virtual void send(const packet::Endpoint& destination, std::span<const uint8_t> payload) = 0;

  virtual void close() = 0;
};

}  // namespace vantun
