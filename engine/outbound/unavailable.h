// Stands for an outbound type whose protocol this build does not carry yet: the document reads
// and the engine starts, but a connection routed to it is refused with a reason.
#pragma once

#include "engine/outbound/outbound.h"

namespace vantun {

class UnavailableOutbound final : public Outbound {
 public:
  UnavailableOutbound(std::string tag, std::string type)
      : tag_(std::move(tag)), type_(std::move(type)) {}

  const std::string& tag() const override { return tag_; }
  std::string_view type() const override { return type_; }

  Task<vantrelo::Result<std::unique_ptr<Stream>>> connect(const Metadata&) override {
    co_return vantrelo::Error{"outbound type \"" + type_ + "\" is not available"};
  }
  Task<vantrelo::Result<std::unique_ptr<PacketConn>>> listenPacket(const Metadata&) override {
    co_return vantrelo::Error{"outbound type \"" + type_ + "\" is not available"};
  }

 private:
  std::string tag_;
  std::string type_;
};

}  // namespace vantun
