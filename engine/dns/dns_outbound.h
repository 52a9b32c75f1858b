// The "dns" outbound: answers the connection's DNS queries itself, through the engine's name
// resolution, instead of opening anything. UDP: each datagram a query, each reply sent back from
// the address the query went to. TCP: messages behind their 2-byte length, replies likewise.
#pragma once

#include <asio/io_context.hpp>

#include "engine/dns/dns_client.h"
#include "engine/outbound/outbound.h"

namespace vantun::dns {

class DnsOutbound final : public Outbound {
 public:
  DnsOutbound(std::string tag, asio::io_context& io, dns::DnsClient& client)
      : tag_(std::move(tag)), io_(io), client_(client) {}

  const std::string& tag() const override { return tag_; }
  std::string_view type() const override { return "dns"; }

  Task<vantrelo::Result<std::unique_ptr<Stream>>> connect(const Metadata& metadata) override;
  Task<vantrelo::Result<std::unique_ptr<PacketConn>>> listenPacket(
      const Metadata& metadata) override;

 private:
  std::string tag_;
  asio::io_context& io_;
  dns::DnsClient& client_;
};

}  // namespace vantun::dns
