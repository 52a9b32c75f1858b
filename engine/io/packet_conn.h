// A datagram channel between the engine and the remote side of a UDP flow, as an outbound opens
// it. Used on the engine's event loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "engine/packet/address.h"
#include "engine/packet/segments.h"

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

  // A run of datagrams from one sender in one buffer: `payload` holds datagrams of
  // `segmentSize` bytes, the last one possibly shorter (packet/segments.h); 0 makes it one.
  using BatchHandler = std::function<void(const packet::Endpoint& from,
                                          std::span<const uint8_t> payload, size_t segmentSize)>;

  // Starts delivering datagrams that arrive to `handler` until close().
  virtual void start(ReceiveHandler handler) = 0;

  // start() for a receiver that takes runs of datagrams whole, as a channel that reads them so
  // hands them on; by default each datagram alone.
  virtual void startBatches(BatchHandler handler) {
    start([handler = std::move(handler)](const packet::Endpoint& from,
                                         std::span<const uint8_t> payload) {
      handler(from, payload, 0);
    });
  }

  // Sends one datagram; a datagram that cannot be sent now is dropped, as UDP may.
  virtual void send(const packet::Endpoint& destination, std::span<const uint8_t> payload) = 0;

  // Sends a run of datagrams (as BatchHandler describes) in as few calls as the channel can; by
  // default one send() each.
  virtual void sendBatch(const packet::Endpoint& destination, std::span<const uint8_t> payload,
                         size_t segmentSize) {
    packet::forEachSegment(payload, segmentSize,
                           [&](std::span<const uint8_t> datagram) { send(destination, datagram); });
  }

  virtual void close() = 0;
};

}  // namespace vantun
