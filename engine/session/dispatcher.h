// Takes what the packet layer delivers, learns what it can before routing (the first bytes, when
// the inbound sniffs; the owner, when a rule reached needs it), asks the router where it goes,
// opens the outbound and carries the traffic: a relay per TCP connection, and UDP flows. Runs on
// the engine's event loop.
#pragma once

#include <asio/io_context.hpp>
#include <list>
#include <memory>

#include "engine/process/owner_lookup.h"
#include "engine/router/router.h"
#include "engine/session/udp_flows.h"
#include "engine/stack/packet_sink.h"

namespace vantun {

class Logger;

class Dispatcher final : public PacketSink {
 public:
  Dispatcher(asio::io_context& io, Router& router, Logger& logger, UdpFlows::ReplyWriter reply,
             UdpFlows::Limits udpLimits = {});
  ~Dispatcher() override;

  void onTcp(Metadata metadata, std::unique_ptr<Stream> stream,
             std::function<void()> finished) override;
  void onUdp(Metadata metadata, std::span<const uint8_t> payload, size_t segmentSize) override;

  // Ends every connection and flow (on the loop thread).
  void closeAll();

  struct PathLeft {
    size_t connections = 0;  // reset towards their applications
    size_t flows = 0;        // moved to new channels with their next datagrams
  };
  // The network path changed (another default interface, or its address gone): the engine's
  // sockets on the old one are given up. Each connection that went out through the network is
  // reset, so its application learns at once and connects again; each UDP flow opens new
  // channels with its next datagrams.
  PathLeft leavePath();

  // Relays between two kernel sockets (a connection on "direct") run on `relays` from now on,
  // not on the loop. Its loop must outlive this object's connections (closeAll() ends them).
  void relayPlainConnectionsOn(asio::io_context& relays) { relays_ = &relays; }

  // Reads the first bytes of each connection and flow to learn its protocol and host name
  // before routing (the inbound's `sniff`); they are passed on unchanged.
  void enableSniffing();

 private:
  struct TcpSession;
  Task<void> runTcp(std::shared_ptr<TcpSession> session);
  Task<void> sniff(TcpSession& session);
  // Relays the session's two streams, on relays_ when both are kernel sockets that can move.
  Task<void> relaySession(TcpSession& session);

  asio::io_context& io_;
  Router& router_;
  Logger& logger_;
  // Only when the router needs owners; before udp_, which uses it.
  std::unique_ptr<OwnerLookup> lookup_;
  UdpFlows udp_;
  asio::io_context* relays_ = nullptr;
  std::list<std::weak_ptr<TcpSession>> sessions_;
  bool closed_ = false;
  bool sniffing_ = false;
};

}  // namespace vantun
