// The "block" outbound: refuses every connection and drops every datagram.
#pragma once

#include "engine/outbound/outbound.h"

namespace vantun {

// Both openers are coroutines that finish with the error "blocked" and ignore the metadata, so no
// stream or packet connection ever exists. Datagrams are dropped because a flow gets nothing to
// send them through.
class BlockOutbound final : public Outbound {
 public:
  explicit BlockOutbound(std::string tag) : tag_(std::move(tag)) {}

  const std::string& tag() const override { return tag_; }
  std::string_view type() const override { return "block"; }

  Task<vantrelo::Result<std::unique_ptr<Stream>>> connect(const Metadata&) override {
    co_return vantrelo::Error{"blocked"};
  }
  Task<vantrelo::Result<std::unique_ptr<PacketConn>>> listenPacket(const Metadata&) override {
    co_return vantrelo::Error{"blocked"};
  }

 private:
  std::string tag_;
};

}  // namespace vantun
