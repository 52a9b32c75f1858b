// QUIC: the server name of the ClientHello that a client's Initial packets carry. The CRYPTO
// frames may come out of order, split over several packets and datagrams; they are put back
// together within kMaxClientHelloSize bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/sniff/sniff.h"

namespace vantun::sniff {

class QuicSniffer {
 public:
  // The flow's next datagram. needMore while the ClientHello is incomplete; a flow whose first
  // datagram holds no Initial that opens is not QUIC.
  SniffOutcome feed(std::span<const uint8_t> datagram);

 private:
  bool addFrames(std::span<const uint8_t> frames);
  void addCrypto(uint64_t offset, std::span<const uint8_t> data);

  bool seenInitial_ = false;
  uint32_t version_ = 0;
  std::vector<uint8_t> destinationId_;
  std::vector<uint8_t> crypto_;  // the handshake bytes, kMaxClientHelloSize + 4 at most
  std::vector<bool> have_;       // which bytes of crypto_ have arrived
  size_t contiguous_ = 0;        // bytes from offset 0 without a gap
};

}  // namespace vantun::sniff
