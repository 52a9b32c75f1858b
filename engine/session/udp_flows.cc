/*
 * Carries UDP datagrams from local sources to the outbounds the router picks and hands the replies
 * back, with one flow per source endpoint. A datagram enters at onPacket(), waits in its flow
 * while sniffing or an owner lookup runs, then passes through deliver(), which remembers a route
 * per destination and shares one channel per outbound. flows_ holds the flows, and order_ holds
 * their sources in one list per standing, least recently active first; the two must change
 * together. Nothing is locked, as the coroutines run on io_, but a flow can be removed during any
 * co_await, so resumed code looks at closed and dropped before it goes on.
 */
#include "engine/session/udp_flows.h"

#include <algorithm>
#include <asio/post.hpp>

#include "engine/log/logger.h"
#include "engine/packet/segments.h"
#include "engine/process/owner_lookup.h"
#include "engine/router/route_line.h"
#include "engine/sniff/sniff.h"

namespace vantun {

namespace {

// Destinations remembered per flow; past this the flow routes again from scratch.
constexpr size_t kMaxRoutesPerFlow = 4096;

bool answeredByEngine(const Outbound& outbound) { return outbound.type() == "dns"; }

}  // namespace

UdpFlows::UdpFlows(asio::io_context& io, Router& router, Logger& logger, ReplyWriter reply,
                   Limits limits, OwnerLookup* lookup)
    : io_(io),
      router_(router),
      logger_(logger),
      reply_(std::move(reply)),
      limits_(limits),
      lookup_(lookup),
      expireTimer_(io),
      drops_(logger, "udp", "datagrams") {}

UdpFlows::~UdpFlows() { closeAll(); }

// Copies the payload, since the caller's span need not outlive the call. A datagram that would
// pass either limit is counted as dropped and the queue stays as it was; one that brings the bytes
// exactly to maxQueuedBytes still fits.
bool UdpFlows::push(Queue& queue, const packet::Endpoint& destination,
                    std::span<const uint8_t> payload) {
  if (queue.datagrams.size() >= limits_.maxQueued ||
      queue.bytes + payload.size() > limits_.maxQueuedBytes) {
    drops_.add();
    return false;
  }
  queue.datagrams.emplace_back(destination, std::vector<uint8_t>(payload.begin(), payload.end()));
  queue.bytes += payload.size();
  return true;
}

void UdpFlows::pushRun(Queue& queue, const packet::Endpoint& destination,
                       std::span<const uint8_t> payload, size_t segmentSize) {
  packet::forEachSegment(payload, segmentSize, [&](std::span<const uint8_t> datagram) {
    push(queue, destination, datagram);
  });
}

// Works out the standing afresh on each activity and moves the flow to the back of that list. The
// splice keeps flow.order valid, even within one list, so remove() can erase by it later. A flow
// becomes settled only at the first touch after settleTime, not when the time passes.
void UdpFlows::touch(Flow& flow, Clock::time_point now) {
  flow.lastActive = now;
  Standing standing = flow.isLookup                              ? lookups
                      : !flow.replied                            ? unanswered
                      : now - flow.created >= limits_.settleTime ? settled
                                                                 : answered;
  auto& to = order_[standing];
  to.splice(to.end(), order_[flow.standing], flow.order);
  flow.standing = standing;
}

void UdpFlows::onPacket(Metadata metadata, std::span<const uint8_t> payload, size_t segmentSize) {
  auto now = Clock::now();
  auto found = flows_.find(metadata.source);
  if (found == flows_.end()) {
    // Only ordinary flows count against maxFlows. The floor of 1 keeps the search below from
    // finding nothing: with maxFlows 0 the first flow compares 0 >= 1 and evicts none, and the
    // second compares 1 >= 1 and has a flow to evict.
    if (flows_.size() - order_[lookups].size() >= std::max<size_t>(limits_.maxFlows, 1)) {
      // Lookups are not among them: a flood of new flows cannot end a query that waits.
      auto& order = *std::find_if(order_.begin(), order_.begin() + lookups,
                                  [](const auto& flows) { return !flows.empty(); });
      auto oldest = flows_.find(order.front());
      logger_.debug("udp", "flow from ", oldest->first.text(), " closed: too many flows");
      remove(oldest);
    }
    auto flow = std::make_shared<Flow>();
    flow->first = metadata;
    flow->created = now;
    flow->order = order_[unanswered].insert(order_[unanswered].end(), metadata.source);
    found = flows_.emplace(metadata.source, flow).first;
    // One expiry loop serves all flows. It ends once flows_ is empty, so the next first flow
    // starts it again.
    if (!expiring_) {
      expiring_ = true;
      asio::co_spawn(io_, expireLoop(), asio::detached);
    }
    if (sniffing_) {
      flow->sniffer = std::make_unique<sniff::DatagramSniffer>();
      flow->sniffBound = std::make_unique<asio::steady_timer>(io_, kSniffWait);
    }
    if (flow->sniffer) {
      flow->holding = true;
      asio::co_spawn(io_, prepare(flow), asio::detached);
    }
  }
  // A reference of its own keeps the flow alive through the call, whatever happens to the map
  // entry.
  std::shared_ptr<Flow> flow = found->second;
  touch(*flow, now);
  flow->sent += packet::segmentCount(payload.size(), segmentSize);
  // While the flow is held, each datagram is queued and also fed to the sniffer, until the sniffer
  // has its verdict; the rest of the run is then only queued.
  if (flow->holding) {
    packet::forEachSegment(payload, segmentSize, [&](std::span<const uint8_t> datagram) {
      push(flow->waiting, metadata.destination, datagram);
      if (flow->sniffer) sniffDatagram(*flow, datagram);
    });
    return;
  }
  deliver(flow, metadata.destination, payload, segmentSize, now);
}

void UdpFlows::sniffDatagram(Flow& flow, std::span<const uint8_t> payload) {
  auto outcome = flow.sniffer->feed(payload);
  if (outcome.status == sniff::SniffStatus::needMore) return;
  if (outcome.status == sniff::SniffStatus::recognised) {
    flow.first.protocol = std::move(outcome.protocol);
    flow.first.domain = std::move(outcome.host);
  }
  // Dropping the sniffer stops further feeding, and the cancel wakes prepare(). If prepare() has
  // not started its wait yet, it finds no sniffer and skips the wait.
  flow.sniffer.reset();
  flow.sniffBound->cancel();
}

Task<void> UdpFlows::prepare(std::shared_ptr<Flow> flow) {
  if (flow->sniffer) {
    // A QUIC ClientHello may take several datagrams; a flow that sends no more goes on unsniffed.
    co_await flow->sniffBound->async_wait(kNoThrow);
    if (flow->closed) co_return;
    flow->sniffer.reset();
  }
  if (lookup_ && !flow->ownerAsked && router_.needsProcessFor(flow->first)) {
    co_await findOwner(flow);
    if (flow->closed) co_return;
  }
  release(flow);
}

Task<void> UdpFlows::findOwner(std::shared_ptr<Flow> flow) {
  // Set before the wait and kept after a failure, so a flow asks at most once; without an owner it
  // is routed on what is known.
  flow->ownerAsked = true;
  auto owner = co_await lookup_->find(Network::udp, flow->first.source, flow->first.destination);
  if (flow->closed) co_return;
  if (owner) {
    flow->first.setProcess(std::move(owner.value()));
  } else {
    logger_.debug("process", flow->first.describe(), ": ", owner.error().text);
  }
}

Task<void> UdpFlows::findOwnerThenRelease(std::shared_ptr<Flow> flow) {
  co_await findOwner(flow);
  if (!flow->closed) release(flow);
}

// Sends what was held, in order. The queue is moved out first because deliver() may put the flow
// on hold again and push into flow->waiting during the loop.
void UdpFlows::release(const std::shared_ptr<Flow>& flow) {
  flow->holding = false;
  Queue waiting = std::move(flow->waiting);
  // A move can leave the byte count behind, which would then count against maxQueuedBytes.
  flow->waiting = {};
  auto now = Clock::now();
  while (!waiting.datagrams.empty() && !flow->closed) {
    // With A, B and C waiting and B needing the owner, A is sent, deliver() queues B again, and
    // this pushes C behind it. It happens at most once per flow, since ownerAsked is then set.
    if (flow->holding) {
      // A destination needs the owner after all: the rest waits with it, in order.
      for (auto& [destination, payload] : waiting.datagrams)
        push(flow->waiting, destination, payload);
      return;
    }
    auto [destination, payload] = std::move(waiting.datagrams.front());
    waiting.datagrams.pop_front();
    // Each queued entry is already a single datagram, hence no segment size.
    deliver(flow, destination, payload, 0, now);
  }
}

void UdpFlows::deliver(const std::shared_ptr<Flow>& flow, const packet::Endpoint& destination,
                       std::span<const uint8_t> payload, size_t segmentSize,
                       Clock::time_point now) {
  // Only the routes are forgotten; the channels stay, so a destination routed again to the same
  // outbound uses its open channel.
  if (flow->routes.size() >= kMaxRoutesPerFlow && !flow->routes.contains(destination))
    flow->routes.clear();
  // Null for a new destination, and still null if the flow goes on hold below, so the datagram is
  // routed when release() brings it back.
  Outbound*& outbound = flow->routes[destination];
  // Copied only off the path of a flow's ordinary datagram (it holds strings).
  auto metadataFor = [&] {
    Metadata metadata = flow->first;
    metadata.destination = destination;
    return metadata;
  };
  if (!outbound) {
    Metadata metadata = metadataFor();
    if (lookup_ && !flow->ownerAsked && router_.needsProcessFor(metadata)) {
      // A rule that names processes is reached: the flow waits once for its owner.
      flow->holding = true;
      pushRun(flow->waiting, destination, payload, segmentSize);
      asio::co_spawn(io_, findOwnerThenRelease(flow), asio::detached);
      return;
    }
    auto decision = router_.decide(metadata);
    outbound = &decision.outbound;
    logger_.info("router", routeLine(metadata, decision));
    // Must follow the insertion into routes, whose size it reads, and precede the query count
    // below, which it resets.
    routed(*flow, *outbound, now);
  }
  if (flow->isLookup) flow->queries += packet::segmentCount(payload.size(), segmentSize);
  auto& channel = flow->channels[outbound];
  if (channel && channel->conn && !channel->failed) {
    channel->conn->sendBatch(destination, payload, segmentSize);
    return;
  }
  // Tested before failed, because a blocked channel has both set and would otherwise be opened
  // again after the retry delay.
  if (channel && channel->blocked) return;
  if (!channel || (channel->failed && now >= channel->retryAt)) {
    reopen(flow, channel, *outbound, metadataFor(), destination, payload, segmentSize, now);
  } else if (channel->failed) {
    drops_.add(packet::segmentCount(payload.size(), segmentSize));
  } else {
    // The channel is still opening; open() sends the queue once the connection is there.
    pushRun(channel->queue, destination, payload, segmentSize);
  }
}

// Replaces the caller's map entry through the reference. The failure count carries over, so that
// only the first failure of a series is logged at info level.
void UdpFlows::reopen(const std::shared_ptr<Flow>& flow, std::shared_ptr<Channel>& channel,
                      Outbound& outbound, Metadata metadata, const packet::Endpoint& destination,
                      std::span<const uint8_t> payload, size_t segmentSize, Clock::time_point now) {
  auto fresh = std::make_shared<Channel>();
  if (channel) {
    logger_.debug("udp", metadata.describe(), ": opening the ", outbound.tag(), " channel again");
    fresh->failures = channel->failures;
    // Marked before the close, so that an end reported for the old channel is ignored by
    // channelEnded().
    channel->dropped = true;
    if (channel->conn) channel->conn->close();
  }
  // Counted from the attempt's start: a channel that fails at once is not opened per datagram.
  fresh->retryAt = now + limits_.retryDelay;
  channel = std::move(fresh);
  pushRun(channel->queue, destination, payload, segmentSize);
  asio::co_spawn(io_, open(flow, channel, outbound, std::move(metadata)), asio::detached);
}

Task<void> UdpFlows::open(std::shared_ptr<Flow> flow, std::shared_ptr<Channel> channel,
                          Outbound& outbound, Metadata metadata) {
  auto conn = co_await outbound.listenPacket(metadata);
  // Closed or left behind meanwhile: what was opened goes with this coroutine.
  if (flow->closed || channel->dropped) co_return;
  if (!conn && outbound.type() == "block") {
    // Refused by the rules: the route line has said so, and these are no losses to report.
    channel->failed = channel->blocked = true;
    channel->queue = {};
    co_return;
  }
  if (!conn) {
    channel->failed = true;
    // With a retryDelay of 1 s, an attempt that fails after 10 ms blocks the next for another 990
    // ms, while one that fails after 3 s may be repeated at once.
    channel->retryAt = std::max(channel->retryAt, Clock::now());
    if (channel->failures++ == 0) {
      logger_.info("outbound", outbound.tag(), ": ", metadata.describe(), ": ", conn.error().text);
    } else {
      logger_.debug("outbound", outbound.tag(), ": ", metadata.describe(), ": ", conn.error().text);
    }
    if (!channel->queue.datagrams.empty()) drops_.add(channel->queue.datagrams.size());
    channel->queue = {};
    co_return;
  }
  channel->conn = std::move(conn.value());
  channel->failures = 0;
  // The flow owns the channel and the channel owns the connection, so strong references in the
  // connection's handlers would form a cycle.
  std::weak_ptr<Flow> weak = flow;
  std::weak_ptr<Channel> weakChannel = channel;
  channel->conn->onEnd([this, weak, weakChannel, &outbound](std::string_view why) {
    auto live = weak.lock();
    auto ended = weakChannel.lock();
    if (live && ended && !live->closed) channelEnded(*live, *ended, outbound, why);
  });
  bool answers = answeredByEngine(outbound);
  channel->conn->startBatches([this, weak, answers](const packet::Endpoint& from,
                                                    std::span<const uint8_t> data,
                                                    size_t segmentSize) {
    auto live = weak.lock();
    if (!live || live->closed) return;
    // Set before touch(), which reads it to move the flow out of the unanswered list.
    live->replied = true;
    touch(*live, Clock::now());
    reply_(from, live->first.source, data, segmentSize);
    if (answers && live->isLookup && live->queries > 0 && --live->queries == 0) closeAnswered(live);
  });
  // There is no co_await between setting conn and this loop, so no newer datagram overtakes the
  // queued ones. A send may end the channel through onEnd, hence the check.
  for (auto& [destination, payload] : channel->queue.datagrams) {
    if (channel->failed) break;
    channel->conn->send(destination, payload);
  }
  channel->queue = {};
}

void UdpFlows::channelEnded(Flow& flow, Channel& channel, Outbound& outbound,
                            std::string_view why) {
  if (channel.dropped || channel.failed) return;
  // Opened again by the next datagram, or a retry delay after the last attempt began.
  channel.failed = true;
  logger_.warn("udp", outbound.tag(), ": ", flow.first.describe(), ": channel ended (", why,
               "); opening it again");
}

// A flow is a lookup while its one and only destination is answered by the engine. A second
// destination makes routes.size() 2 and turns it into an ordinary flow, even if the engine answers
// that one too.
void UdpFlows::routed(Flow& flow, const Outbound& outbound, Clock::time_point now) {
  bool lookup = answeredByEngine(outbound) && flow.routes.size() == 1;
  if (lookup == flow.isLookup) return;
  // This flow is not in the lookups list yet, so it cannot evict itself; the floor of 1 means the
  // list has a front when the limit is reached.
  if (lookup && order_[lookups].size() >= std::max<size_t>(limits_.maxLookups, 1)) {
    auto oldest = flows_.find(order_[lookups].front());
    logger_.debug("udp", "lookup from ", oldest->first.text(), " closed: too many lookups");
    remove(oldest);
  }
  // A flow that also goes elsewhere is an ordinary flow from now on, counted with the others.
  flow.isLookup = lookup;
  flow.queries = 0;
  touch(flow, now);
}

void UdpFlows::closeAnswered(const std::shared_ptr<Flow>& flow) {
  // The answer's channel is still inside its handler: closed once that has returned.
  asio::post(io_, [this, weak = std::weak_ptr<Flow>(flow)] {
    auto live = weak.lock();
    // By now another query may have been sent, or the source may have a new flow, which the
    // comparison with live below leaves alone.
    if (!live || live->closed || !live->isLookup || live->queries > 0) return;
    auto found = flows_.find(live->first.source);
    if (found != flows_.end() && found->second == live) remove(found);
  });
}

UdpFlows::FlowMap::iterator UdpFlows::remove(FlowMap::iterator it) {
  Flow& flow = *it->second;
  // Set first: handlers run by the closes below, and coroutines that still hold the flow, stop
  // when they see it.
  flow.closed = true;
  for (auto& [outbound, channel] : flow.channels) {
    if (channel->conn) channel->conn->close();
  }
  flow.channels.clear();
  flow.waiting = {};
  if (flow.sniffBound) flow.sniffBound->cancel();
  // Before the map erase, which may destroy the flow and the iterator stored in it.
  order_[flow.standing].erase(flow.order);
  return flows_.erase(it);
}

UdpFlows::Clock::duration UdpFlows::timeoutOf(const Flow& flow) const {
  return flow.sent <= kOneShotDatagrams || flow.isLookup
             ? std::min(limits_.oneShotTimeout, limits_.idleTimeout)
             : limits_.idleTimeout;
}

void UdpFlows::expire(Clock::time_point now) {
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (now - it->second->lastActive >= timeoutOf(*it->second)) {
      logger_.debug("udp", "flow from ", it->first.text(), " idle, closed");
      it = remove(it);
    } else {
      ++it;
    }
  }
}

Task<void> UdpFlows::expireLoop() {
  // Checks a few times per time-out, so a flow lives at most a little longer than it.
  auto shortest = std::min(limits_.idleTimeout, limits_.oneShotTimeout);
  // If the shorter time-out is 30 s, checks run every 7.5 s, and a flow with that time-out is
  // closed after about 30 to 37.5 s of silence. The 10 ms floor keeps tiny time-outs from spinning
  // the loop.
  auto interval = std::max<Clock::duration>(shortest / 4, std::chrono::milliseconds(10));
  while (!flows_.empty()) {
    expireTimer_.expires_after(interval);
    auto [error] = co_await expireTimer_.async_wait(kNoThrow);
    if (error) break;
    expire(Clock::now());
  }
  expiring_ = false;
}

// Keeps the flows and their routes but erases the channels, failed ones with their retry delay, so
// the next datagram opens a new one at once. Blocked channels hold no connection and stay.
size_t UdpFlows::leavePath() {
  size_t moved = 0;
  for (auto& [source, flow] : flows_) {
    bool had = false;
    for (auto it = flow->channels.begin(); it != flow->channels.end();) {
      Channel& channel = *it->second;
      if (channel.blocked) {
        ++it;
        continue;
      }
      had = true;
      // Tells an open() still waiting for its connection to discard it.
      channel.dropped = true;
      if (channel.conn) channel.conn->close();
      if (!channel.queue.datagrams.empty()) drops_.add(channel.queue.datagrams.size());
      it = flow->channels.erase(it);
    }
    if (had) ++moved;
  }
  return moved;
}

void UdpFlows::closeAll() {
  while (!flows_.empty()) remove(flows_.begin());
  // Wakes expireLoop(), which then ends. A second call, as from the destructor, finds no flows and
  // only repeats this cancel.
  expireTimer_.cancel();
}

}  // namespace vantun
