// UDP flows: one per source address and port of an application (endpoint-independent), each
// holding one channel per outbound that its datagrams are routed to. Replies from any remote
// come back to the application's port. A flow that has been idle for a while is closed.
// Runs on the engine's event loop.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/router/router.h"

namespace vantun {

class Logger;

class UdpFlows {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes a reply datagram into the device: from the remote, to the application.
  using ReplyWriter = std::function<void(const packet::Endpoint& from, const packet::Endpoint& to,
                                         std::span<const uint8_t> payload)>;

  static constexpr auto kIdleTimeout = std::chrono::seconds(120);
  // Datagrams held while an outbound channel is still being opened; more are dropped.
  static constexpr size_t kMaxQueued = 64;

  UdpFlows(asio::io_context& io, Router& router, Logger& logger, ReplyWriter reply,
           Clock::duration idleTimeout = kIdleTimeout);
  ~UdpFlows();

  void onPacket(Metadata metadata, std::span<const uint8_t> payload);

  // Closes the flows idle since before `now - idleTimeout`.
  void expire(Clock::time_point now);
  void closeAll();

  size_t size() const { return flows_.size(); }

 private:
  struct Channel {
    std::unique_ptr<PacketConn> conn;
    bool failed = false;  // the outbound refused: drop this channel's datagrams
    std::deque<std::pair<packet::Endpoint, std::vector<uint8_t>>> queue;
  };
  struct Flow {
    packet::Endpoint source;
    Clock::time_point lastActive;
    std::unordered_map<packet::Endpoint, Outbound*> routes;  // per destination
    std::unordered_map<Outbound*, std::shared_ptr<Channel>> channels;
    bool closed = false;
  };

  Task<void> open(std::shared_ptr<Flow> flow, std::shared_ptr<Channel> channel, Outbound& outbound,
                  Metadata metadata);
  Task<void> expireLoop();
  static void closeFlow(Flow& flow);

  asio::io_context& io_;
  Router& router_;
  Logger& logger_;
  ReplyWriter reply_;
  Clock::duration idleTimeout_;
  asio::steady_timer expireTimer_;
  bool expiring_ = false;
  std::unordered_map<packet::Endpoint, std::shared_ptr<Flow>> flows_;
};

}  // namespace vantun
