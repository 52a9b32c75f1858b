// The "vless" outbound: TCP with command 1; UDP with command 3 and XUDP framing when
// packet_encoding is "xudp" (one session per flow, every datagram naming its peer, the flow's
// global id on its first frame), else with command 2 (one destination per connection).
#pragma once

#include <memory>
#include <optional>

#include "engine/outbound/proxy_connection.h"
#include "engine/proxy/user_id.h"

namespace vantun {

class DropCounter;

class VlessOutbound final : public Outbound {
 public:
  VlessOutbound(const OutboundOptions& options, const OutboundServices& services);

  const std::string& tag() const override { return tag_; }
  std::string_view type() const override { return "vless"; }

  Task<vantrelo::Result<std::unique_ptr<Stream>>> connect(const Metadata& metadata) override;
  Task<vantrelo::Result<std::unique_ptr<PacketConn>>> listenPacket(
      const Metadata& metadata) override;

 private:
  std::string tag_;
  std::optional<proxy::UserId> id_;  // none: the document's id did not read
  bool xudp_;
  std::shared_ptr<const XudpGlobalIds> xudpIds_;
  std::shared_ptr<DropCounter> oversize_;  // datagrams too long for the servers, of every flow
  ProxyConnector connector_;
};

}  // namespace vantun
