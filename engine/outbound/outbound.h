// Where the engine sends a connection or a packet flow: directly, through a proxy, or nowhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/io/awaitable.h"
#include "engine/io/packet_conn.h"
#include "engine/io/stream.h"

namespace vantun {

class Metadata;

class Outbound {
 public:
  virtual ~Outbound() = default;

  virtual const std::string& tag() const = 0;
  virtual std::string_view type() const = 0;

  // Opens a stream to `metadata.destination` (or its domain, where an outbound resolves names).
  virtual Task<vantrelo::Result<std::unique_ptr<Stream>>> connect(const Metadata& metadata) = 0;

  // Opens a datagram channel for the flow `metadata` describes; one channel serves every
  // destination of its flow.
  virtual Task<vantrelo::Result<std::unique_ptr<PacketConn>>> listenPacket(
      const Metadata& metadata) = 0;
};

}  // namespace vantun
