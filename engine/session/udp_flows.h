// UDP flows: one per source address and port of an application (endpoint-independent), each
// holding one channel per outbound that its datagrams are routed to. Replies from any remote
// come back to the application's port. Everything is bounded: the number of flows (the one idle
// longest goes first, an answered one only when no unanswered one is left, a settled one only
// when no other is), what each flow holds while its channel opens or its owner is looked up,
// and how long an idle flow lives (shorter for a one-shot exchange such as a DNS query). A flow
// whose datagrams all go to the engine's own DNS is a lookup: it is kept apart, in a table of its
// own that new flows never take from, and closed as soon as its queries are answered. A
// channel that failed to open, or ended after it opened, is opened again by a later datagram, at
// most once per retry delay; meanwhile its datagrams are dropped. Runs on the engine's event loop.
#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/log/drop_counter.h"
#include "engine/router/router.h"

namespace vantun {

class Logger;
class OwnerLookup;

namespace sniff {
class DatagramSniffer;
}

// How long a connection or flow waits for the first bytes that tell its protocol: where the
// server speaks first, nothing comes, and it goes on unsniffed.
inline constexpr std::chrono::milliseconds kSniffWait{300};

// The bounds of UdpFlows.
struct UdpLimits {
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(120);
  // A flow that has sent at most two datagrams (a query or two) closes sooner.
  std::chrono::steady_clock::duration oneShotTimeout = std::chrono::seconds(15);
  size_t maxFlows = 1024;
  // Lookups (flows answered by the engine's own DNS) waiting for their answers, apart from the
  // flows above; past this the one waiting longest goes. Resolvers open a socket per query, so
  // each query is a flow of its own; answered, it holds nothing.
  size_t maxLookups = 256;
  // When the table is full, a flow that has had no reply goes first, then one that has had a
  // reply but is younger than this, then (only when no other is left) a settled one. The source
  // address is the device's own for every program, so a flood of new flows (another user's
  // program, thousands a second) cannot be told apart by its owner; but it cannot keep more
  // than the table's size of flows alive this long, and so it evicts its own instead of the
  // game's.
  std::chrono::steady_clock::duration settleTime = std::chrono::seconds(1);
  // Held per flow while its channel opens or its owner is looked up; more are dropped.
  size_t maxQueued = 64;
  size_t maxQueuedBytes = 128 * 1024;
  // A channel is opened at most once per this: a failed one is tried again this long after its
  // attempt began, while datagrams come. Short, so a server or path that returns is used again
  // within about this long; no back-off, as only the flow's own datagrams cause attempts.
  std::chrono::steady_clock::duration retryDelay = std::chrono::seconds(1);
};

class UdpFlows {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes reply datagrams into the device: from the remote, to the application; a run of them
  // when `segmentSize` is not 0 (packet/segments.h).
  using ReplyWriter = std::function<void(const packet::Endpoint& from, const packet::Endpoint& to,
                                         std::span<const uint8_t> payload, size_t segmentSize)>;

  using Limits = UdpLimits;
  static constexpr uint64_t kOneShotDatagrams = 2;

  // `lookup` (may be null) finds the owner of a flow when the router needs it.
  UdpFlows(asio::io_context& io, Router& router, Logger& logger, ReplyWriter reply,
           Limits limits = {}, OwnerLookup* lookup = nullptr);
  ~UdpFlows();

  // A datagram of the application's, or a run of them when `segmentSize` is not 0: sent on as
  // one run where the flow's channel is open, one by one wherever they must wait.
  void onPacket(Metadata metadata, std::span<const uint8_t> payload, size_t segmentSize = 0);

  // Learns each new flow's protocol and host name from its first datagrams before routing it.
  void enableSniffing() { sniffing_ = true; }

  // Closes the flows idle for longer than their time-out at `now`.
  void expire(Clock::time_point now);
  void closeAll();

  // The network path changed: every channel is given up, and each flow opens new ones (new
  // sockets, new proxy connections, made on the new path) with its next datagrams. Returns how
  // many flows had a channel.
  size_t leavePath();

  size_t size() const { return flows_.size(); }
  bool contains(const packet::Endpoint& source) const { return flows_.contains(source); }
  uint64_t dropped() const { return drops_.total(); }

 private:
  using Datagram = std::pair<packet::Endpoint, std::vector<uint8_t>>;
  struct Queue {
    std::deque<Datagram> datagrams;
    size_t bytes = 0;
  };
  struct Channel {
    std::unique_ptr<PacketConn> conn;
    bool failed = false;   // refused by the outbound, or ended: dropped until retryAt
    bool blocked = false;  // a "block" outbound: dropped for good, as the rules ask; no drop count
    bool dropped = false;  // no longer the flow's: what its opening brings is closed
    int failures = 0;      // refusals in a row: only the first is logged above debug
    Clock::time_point retryAt;
    Queue queue;
  };
  // Which flows go first when the table is full: in this order. Lookups have their own bound.
  enum Standing : size_t { unanswered, answered, settled, lookups };
  struct Flow {
    Metadata first;  // the flow's first datagram: what later ones are routed with
    Clock::time_point created;
    Clock::time_point lastActive;
    uint64_t sent = 0;
    bool replied = false;
    // Every destination so far is routed to the engine's own DNS; `queries` still unanswered.
    bool isLookup = false;
    uint64_t queries = 0;
    Standing standing = Standing::unanswered;
    std::list<packet::Endpoint>::iterator order;  // in order_[standing]
    // Sniffing or looking up the owner: datagrams are held in `waiting` meanwhile.
    bool holding = false;
    bool ownerAsked = false;  // looked up once, when a destination first reaches a rule needing it
    std::unique_ptr<sniff::DatagramSniffer> sniffer;  // while sniffing
    std::unique_ptr<asio::steady_timer> sniffBound;
    Queue waiting;
    std::unordered_map<packet::Endpoint, Outbound*> routes;  // per destination
    std::unordered_map<Outbound*, std::shared_ptr<Channel>> channels;
    bool closed = false;
  };
  using FlowMap = std::unordered_map<packet::Endpoint, std::shared_ptr<Flow>>;

  bool push(Queue& queue, const packet::Endpoint& destination, std::span<const uint8_t> payload);
  void pushRun(Queue& queue, const packet::Endpoint& destination, std::span<const uint8_t> payload,
               size_t segmentSize);
  void touch(Flow& flow, Clock::time_point now);
  void deliver(const std::shared_ptr<Flow>& flow, const packet::Endpoint& destination,
               std::span<const uint8_t> payload, size_t segmentSize, Clock::time_point now);
  Task<void> prepare(std::shared_ptr<Flow> flow);
  Task<void> findOwner(std::shared_ptr<Flow> flow);
  Task<void> findOwnerThenRelease(std::shared_ptr<Flow> flow);
  void release(const std::shared_ptr<Flow>& flow);
  void sniffDatagram(Flow& flow, std::span<const uint8_t> payload);
  // Starts opening a channel for `outbound` in place of `channel` (null for the first one).
  void reopen(const std::shared_ptr<Flow>& flow, std::shared_ptr<Channel>& channel,
              Outbound& outbound, Metadata metadata, const packet::Endpoint& destination,
              std::span<const uint8_t> payload, size_t segmentSize, Clock::time_point now);
  Task<void> open(std::shared_ptr<Flow> flow, std::shared_ptr<Channel> channel, Outbound& outbound,
                  Metadata metadata);
  void channelEnded(Flow& flow, Channel& channel, Outbound& outbound, std::string_view why);
  Task<void> expireLoop();
  FlowMap::iterator remove(FlowMap::iterator it);
  // A new route of `flow` goes to `outbound`: the flow becomes, or stops being, a lookup.
  void routed(Flow& flow, const Outbound& outbound, Clock::time_point now);
  // Closes a lookup whose queries are all answered (after the answer's handler has returned).
  void closeAnswered(const std::shared_ptr<Flow>& flow);
  Clock::duration timeoutOf(const Flow& flow) const;

  asio::io_context& io_;
  Router& router_;
  Logger& logger_;
  ReplyWriter reply_;
  Limits limits_;
  OwnerLookup* lookup_;
  asio::steady_timer expireTimer_;
  bool expiring_ = false;
  bool sniffing_ = false;
  FlowMap flows_;
  // Per standing, least recently active first: the first non-empty one of the first three gives
  // up its front for a new flow; the lookups' list for a new lookup.
  std::array<std::list<packet::Endpoint>, 4> order_;
  DropCounter drops_;
};

}  // namespace vantun
