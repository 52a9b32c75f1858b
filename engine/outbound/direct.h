// The "direct" outbound: the engine's own socket to the destination, leaving through the
// default physical interface.
#pragma once

#include <asio/io_context.hpp>

#include "engine/outbound/outbound.h"
#include "engine/outbound/socket_policy.h"

namespace vantun {

class Logger;

class DirectOutbound final : public Outbound {
 public:
  DirectOutbound(std::string tag, asio::io_context& io, const SocketPolicy& policy);

  const std::string& tag() const override { return tag_; }
  std::string_view type() const override { return "direct"; }

  Task<vantrelo::Result<std::unique_ptr<Stream>>> connect(const Metadata& metadata) override;
  Task<vantrelo::Result<std::unique_ptr<PacketConn>>> listenPacket(
      const Metadata& metadata) override;

 private:
  std::string tag_;
  asio::io_context& io_;
  const SocketPolicy& policy_;
};

}  // namespace vantun
