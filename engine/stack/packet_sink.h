// What the packet layer hands on: each TCP connection as a stream, each UDP datagram with its
// endpoints. Called on the engine's event loop.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "engine/flow/metadata.h"
#include "engine/io/stream.h"

namespace vantun {

class PacketSink {
 public:
  virtual ~PacketSink() = default;

  // A connection the application opened. `finished` must be called once the engine is done
  // with it.
  virtual void onTcp(Metadata metadata, std::unique_ptr<Stream> stream,
                     std::function<void()> finished) = 0;

  // A datagram the application sent, or a run of them in one buffer when `segmentSize` is not 0
  // (packet/segments.h): what an application's segmented send hands the device.
  virtual void onUdp(Metadata metadata, std::span<const uint8_t> payload, size_t segmentSize) = 0;
};

}  // namespace vantun
