// The "vmess" outbound, alter id 0 (the AEAD header): TCP with command 1, UDP with command 2
// (one destination per connection, one chunk per datagram). The response header is checked
// before any byte reaches the application.
#pragma once

#include <memory>
#include <optional>

#include "engine/outbound/proxy_connection.h"
#include "engine/proxy/vmess_header.h"

namespace vantun {

class DropCounter;

class VmessOutbound final : public Outbound {
 public:
  VmessOutbound(const OutboundOptions& options, const OutboundServices& services);

  const std::string& tag() const override { return tag_; }
  std::string_view type() const override { return "vmess"; }

  Task<vantrelo::Result<std::unique_ptr<Stream>>> connect(const Metadata& metadata) override;
  Task<vantrelo::Result<std::unique_ptr<PacketConn>>> listenPacket(
      const Metadata& metadata) override;

 private:
  Task<vantrelo::Result<std::unique_ptr<ProxyStream>>> open(proxy::VmessCommand command,
                                                            const Metadata& metadata);

  std::string tag_;
  std::optional<proxy::Key16> cmdKey_;  // none: the id or security did not read
  std::string refusal_;
  proxy::VmessSecurity security_ = proxy::VmessSecurity::aes128Gcm;
  std::shared_ptr<DropCounter> oversize_;  // datagrams too long for the servers, of every flow
  ProxyConnector connector_;
};

}  // namespace vantun
