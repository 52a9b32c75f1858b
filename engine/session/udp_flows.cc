#include "engine/session/udp_flows.h"

#include "engine/log/logger.h"

namespace vantun {

UdpFlows::UdpFlows(asio::io_context& io, Router& router, Logger& logger, ReplyWriter reply,
                   Clock::duration idleTimeout)
    : io_(io),
      router_(router),
      logger_(logger),
      reply_(std::move(reply)),
      idleTimeout_(idleTimeout),
      expireTimer_(io) {}

UdpFlows::~UdpFlows() { closeAll(); }

void UdpFlows::onPacket(Metadata metadata, std::span<const uint8_t> payload) {
  auto now = Clock::now();
  auto& slot = flows_[metadata.source];
  if (!slot) {
    slot = std::make_shared<Flow>();
    slot->source = metadata.source;
    if (!expiring_) {
      expiring_ = true;
      asio::co_spawn(io_, expireLoop(), asio::detached);
    }
  }
  std::shared_ptr<Flow> flow = slot;
  flow->lastActive = now;

  Outbound*& outbound = flow->routes[metadata.destination];
  if (!outbound) {
    outbound = &router_.route(metadata);
    logger_.debug("router", metadata.describe(), " => ", outbound->tag());
  }
  auto& channel = flow->channels[outbound];
  if (!channel) {
    channel = std::make_shared<Channel>();
    channel->queue.emplace_back(metadata.destination,
                                std::vector<uint8_t>(payload.begin(), payload.end()));
    asio::co_spawn(io_, open(flow, channel, *outbound, std::move(metadata)), asio::detached);
    return;
  }
  if (channel->conn) {
    channel->conn->send(metadata.destination, payload);
  } else if (!channel->failed && channel->queue.size() < kMaxQueued) {
    channel->queue.emplace_back(metadata.destination,
                                std::vector<uint8_t>(payload.begin(), payload.end()));
  }
}

Task<void> UdpFlows::open(std::shared_ptr<Flow> flow, std::shared_ptr<Channel> channel,
                          Outbound& outbound, Metadata metadata) {
  auto conn = co_await outbound.listenPacket(metadata);
  if (flow->closed) co_return;
  if (!conn) {
    logger_.info("outbound", outbound.tag(), ": ", metadata.describe(), ": ", conn.error().text);
    channel->failed = true;
    channel->queue.clear();
    co_return;
  }
  channel->conn = std::move(conn.value());
  std::weak_ptr<Flow> weak = flow;
  channel->conn->start([this, weak](const packet::Endpoint& from, std::span<const uint8_t> data) {
    auto live = weak.lock();
    if (!live || live->closed) return;
    live->lastActive = Clock::now();
    reply_(from, live->source, data);
  });
  for (auto& [destination, payload] : channel->queue) channel->conn->send(destination, payload);
  channel->queue.clear();
}

void UdpFlows::closeFlow(Flow& flow) {
  flow.closed = true;
  for (auto& [outbound, channel] : flow.channels) {
    if (channel->conn) channel->conn->close();
  }
  flow.channels.clear();
}

void UdpFlows::expire(Clock::time_point now) {
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (now - it->second->lastActive >= idleTimeout_) {
      logger_.debug("udp", "flow from ", it->first.text(), " idle, closed");
      closeFlow(*it->second);
      it = flows_.erase(it);
    } else {
      ++it;
    }
  }
}

Task<void> UdpFlows::expireLoop() {
  // Checks a few times per timeout, so a flow lives at most a little longer than it.
  auto interval = std::max<Clock::duration>(idleTimeout_ / 4, std::chrono::milliseconds(10));
  while (!flows_.empty()) {
    expireTimer_.expires_after(interval);
    auto [error] = co_await expireTimer_.async_wait(kNoThrow);
    if (error) break;
    expire(Clock::now());
  }
  expiring_ = false;
}

void UdpFlows::closeAll() {
  for (auto& [source, flow] : flows_) closeFlow(*flow);
  flows_.clear();
  expireTimer_.cancel();
}

}  // namespace vantun
