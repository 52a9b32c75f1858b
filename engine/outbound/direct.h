// The "direct" outbound: the engine's own socket to the destination, leaving through the
// default physical interface.
#pragma once

#include <asio/io_context.hpp>
#include <system_error>

#include "engine/outbound/outbound.h"
#include "engine/outbound/socket_policy.h"

namespace vantun {

class Logger;

// Says once each, at debug, how this outbound's sockets move datagrams: in runs or one at a time.
class BatchNotes {
 public:
  BatchNotes(const std::string& tag, Logger* logger) : tag_(tag), logger_(logger) {}
  void receiving(bool coalesced);
  void sendingRefused(const std::error_code& why);

 private:
  const std::string& tag_;
  Logger* logger_;
  bool receivingTold_ = false;
  bool sendingTold_ = false;
};

class DirectOutbound final : public Outbound {
 public:
  // `logger` (may be null) hears once how datagrams cross the sockets.
  DirectOutbound(std::string tag, asio::io_context& io, const SocketPolicy& policy,
                 Logger* logger = nullptr);

  const std::string& tag() const override { return tag_; }
  std::string_view type() const override { return "direct"; }

  Task<vantrelo::Result<std::unique_ptr<Stream>>> connect(const Metadata& metadata) override;
  Task<vantrelo::Result<std::unique_ptr<PacketConn>>> listenPacket(
      const Metadata& metadata) override;

 private:
  std::string tag_;
  asio::io_context& io_;
  const SocketPolicy& policy_;
  BatchNotes notes_;
};

}  // namespace vantun
