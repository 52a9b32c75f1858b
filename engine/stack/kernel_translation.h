// The address translation of connections the engine carries, done by the system itself on the
// device's way out: a segment whose addresses and ports are in the table is rewritten there and
// handed back to the device as if it had arrived, so a download's segments and acknowledgements
// never cross into the engine (no read, no write, no copy, no wake-up). Everything else (a SYN,
// a RST, a connection not in the table) reaches the engine's reader of the device as before.
// Linux: a traffic-control program on the device's way out (a TCX link from Linux 6.6, before
// that a filter of a clsact queueing discipline); elsewhere load() says the platform has none,
// and every packet takes the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "engine/packet/address.h"

namespace vantun {

// A TCP segment's addresses and ports, as one direction of a connection.
struct SegmentEnds {
  packet::Endpoint source;
  packet::Endpoint destination;
};

class KernelTranslation {
 public:
  // Loads the program and its empty table for the device of index `device`. `ipOffset`: where
  // the IP header starts in what the program is given (0 on the device; a link header in tests).
  static vantrelo::Result<std::unique_ptr<KernelTranslation>> load(int device, size_t ipOffset = 0);
  virtual ~KernelTranslation() = default;

  // Where the program goes on the device's way out: the newer hook where the system has it, else
  // the older one; or the older one only.
  enum class Hook { best, trafficControl };

  // Puts the program on the device's way out; it stays until this object goes.
  virtual vantrelo::Status attach(Hook hook = Hook::best) = 0;

  // Segments that leave the device with the ends `from` are sent back into it with the ends
  // `to`. An error (the table is full, say) leaves them to the reader.
  virtual vantrelo::Status add(const SegmentEnds& from, const SegmentEnds& to) = 0;
  virtual void remove(const SegmentEnds& from) = 0;

  // What the program makes of one packet (with `ipOffset` bytes before its IP header), as the
  // system would run it: whether it sends it back into the device, and the bytes it leaves.
  struct Outcome {
    bool redirected = false;
    std::vector<uint8_t> bytes;
  };
  virtual vantrelo::Result<Outcome> run(std::span<const uint8_t> frame) = 0;

  // Most table entries: two per connection, for 65,536 connections at a time; the segments of
  // connections past that cross the engine.
  static constexpr uint32_t kMaxEntries = 2 * 65536;
};

}  // namespace vantun
