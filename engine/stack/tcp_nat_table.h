// The address translation table of the TCP packet layer. An application's connection
// (source → destination) is presented to one of the engine's own listeners as coming from
// peer:`port`: a connection is known by the pair (listener, peer port), so every listener adds a
// full range of ports. Pure bookkeeping: not thread-safe, no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/packet/address.h"

namespace vantun::stack {

struct ConnectionKey {
  packet::Endpoint source;
  packet::Endpoint destination;
  bool operator==(const ConnectionKey&) const = default;
};

struct ConnectionKeyHash {
  size_t operator()(const ConnectionKey& key) const noexcept {
    size_t a = std::hash<packet::Endpoint>{}(key.source);
    size_t b = std::hash<packet::Endpoint>{}(key.destination);
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};

// A connection's ends towards the engine: which listener, and the peer port it comes from.
using PeerTuple = uint32_t;
constexpr PeerTuple peerTuple(size_t listener, uint16_t port) {
  return static_cast<PeerTuple>(listener << 16 | port);
}
constexpr uint16_t portOf(PeerTuple tuple) { return static_cast<uint16_t>(tuple & 0xffff); }
constexpr size_t listenerOf(PeerTuple tuple) { return tuple >> 16; }

class TcpNatTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    uint16_t firstPort = 1024;
    uint16_t lastPort = 65535;
    // How many listeners the connections are spread over: each one adds the range of ports.
    size_t listeners = 1;
    // A connection whose SYN was seen but which the listener never accepted. The handshake
    // crosses only this machine, so an attempt still unanswered after this is not coming.
    std::chrono::seconds pendingTimeout{10};
    // Attempts whose handshake the application has not completed, all applications together:
    // past this the oldest goes, so a program that opens and drops connections by the thousand
    // keeps no more than this many ports and leaves the rest to others.
    size_t maxPending = 4096;
    // How long a mapping stays after the application reset its connection before the engine
    // took it: time for the reset to reach the listener.
    std::chrono::seconds resetLinger{2};
    // How long a mapping outlives its connection, so that the last segments of the close and
    // the kernel's TIME-WAIT still translate, and the pair is not reused too soon. A new
    // connection takes a pair never used yet, else the one free longest; only when none is free
    // does the mapping that has lingered longest give way. Each is found at once, without a
    // search.
    std::chrono::seconds linger{75};
  };

  struct Mapping {
    packet::Endpoint source;       // the application's end
    packet::Endpoint destination;  // where the application connected to
    uint32_t generation = 0;       // tells a reused port's connections apart
  };

  // What a packet from an application does to its connection's mapping.
  enum class Segment {
    opening,  // SYN without ACK
    reset,    // RST
    other,    // anything else: the application has its end of the handshake
  };
  static Segment segmentOf(uint8_t tcpFlags);

  explicit TcpNatTable(Limits limits);

  // A packet from an application. Returns the pair standing for its connection; an opening
  // SYN gets a fresh pair unless its connection already has a live one. nullopt: not a known
  // connection and not an opening SYN, or every pair is held by a connection not yet ended.
  std::optional<PeerTuple> fromApplication(const ConnectionKey& key, Segment segment,
                                           Clock::time_point now);

  // Whether an application's connection has a mapping that its next segment keeps: anything
  // but an opening SYN after the connection ended.
  bool carries(const ConnectionKey& key, Segment segment) const;

  // A packet from a listener to peer:port: the connection it belongs to.
  const Mapping* find(PeerTuple tuple) const;

  // A listener accepted the pair. The mapping then lives until release().
  std::optional<Mapping> claim(PeerTuple tuple);

  // The engine is done with the connection; the mapping lingers, then goes.
  void release(PeerTuple tuple, uint32_t generation, Clock::time_point now);

  // Drops lingering and never-accepted mappings whose time is up.
  void expire(Clock::time_point now);

  size_t size() const { return byTuple_.size(); }
  // Pairs there are, and mappings of connections not yet ended (all but the lingering ones).
  size_t capacity() const { return span_ * limits_.listeners; }
  size_t liveCount() const { return byTuple_.size() - released_; }
  // Mappings of attempts the application has not answered yet (see Limits::maxPending).
  size_t pendingCount() const { return pending_; }

 private:
  enum class State {
    pending,   // SYN seen, the application has not completed the handshake
    answered,  // the application completed it, the listener has not accepted yet
    claimed,   // the engine carries the connection: never expires
    released,  // lingering after its connection; the first to give way when ports run out
  };
  struct Slot {
    Mapping mapping;
    State state = State::claimed;  // a fresh slot counts in no state until it enters one
    Clock::time_point due;         // pending, answered, released: when the mapping goes
    uint64_t order = 0;            // its place in its state's queue
  };
  struct Queued {
    PeerTuple tuple;
    uint64_t order;
  };

  // A pair never used, else the one free longest; nullopt when every pair is mapped.
  std::optional<PeerTuple> allocate();
  // A slot's state changes by leave() then enter(), which keep the counts and queues.
  void leave(const Slot& slot);
  void enter(PeerTuple tuple, Slot& slot, State state, Clock::time_point due);
  size_t* counterOf(State state);
  std::deque<Queued>* queueOf(State state);
  bool holds(const Queued& queued, State state) const;
  void erase(PeerTuple tuple);
  // Drops the oldest mapping of the queue's state and returns its pair.
  std::optional<PeerTuple> takeOldest(std::deque<Queued>& queue, State state);

  Limits limits_;
  size_t span_;                 // ports per listener
  size_t neverUsed_ = 0;        // pairs from this index on have never been mapped
  std::deque<PeerTuple> free_;  // pairs whose mapping went, the longest free first
  uint32_t nextGeneration_ = 1;
  uint64_t nextOrder_ = 1;
  size_t pending_ = 0;
  size_t released_ = 0;
  std::unordered_map<PeerTuple, Slot> byTuple_;
  std::unordered_map<ConnectionKey, PeerTuple, ConnectionKeyHash> byConnection_;
  // Pending and released mappings, oldest first. Entries of mappings that left the state stay
  // until they reach the front or the queue is swept.
  std::deque<Queued> pendingOrder_;
  std::deque<Queued> releasedOrder_;
};

}  // namespace vantun::stack
