// The address translation table of the TCP packet layer. An application's connection
// (source → destination) is presented to the engine's own listener as coming from
// peer:`port`, one port per connection. Pure bookkeeping: not thread-safe, no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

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

class TcpNatTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    uint16_t firstPort = 1024;
    uint16_t lastPort = 65535;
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
    // the kernel's TIME-WAIT still translate, and the port is not reused too soon. When no port
    // is free, the mapping that has lingered longest gives way to a new connection.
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

  // A packet from an application. Returns the peer port standing for its connection; an opening
  // SYN gets a fresh port unless its connection already has a live one. nullopt: not a known
  // connection and not an opening SYN, or every port is held by a connection not yet ended.
  std::optional<uint16_t> fromApplication(const ConnectionKey& key, Segment segment,
                                          Clock::time_point now);

  // A packet from the listener to peer:`port`: the connection it belongs to.
  const Mapping* find(uint16_t port) const;

  // The listener accepted peer:`port`. The mapping then lives until release().
  std::optional<Mapping> claim(uint16_t port);

  // The engine is done with the connection; the mapping lingers, then goes.
  void release(uint16_t port, uint32_t generation, Clock::time_point now);

  // Drops lingering and never-accepted mappings whose time is up.
  void expire(Clock::time_point now);

  size_t size() const { return byPort_.size(); }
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
    uint16_t port;
    uint64_t order;
  };

  std::optional<uint16_t> allocatePort();
  // A slot's state changes by leave() then enter(), which keep the counts and queues.
  void leave(const Slot& slot);
  void enter(uint16_t port, Slot& slot, State state, Clock::time_point due);
  size_t* counterOf(State state);
  std::deque<Queued>* queueOf(State state);
  bool holds(const Queued& queued, State state) const;
  void erase(uint16_t port);
  // Drops the oldest mapping of the queue's state and returns its port.
  std::optional<uint16_t> takeOldest(std::deque<Queued>& queue, State state);

  Limits limits_;
  uint16_t cursor_;
  uint32_t nextGeneration_ = 1;
  uint64_t nextOrder_ = 1;
  size_t pending_ = 0;
  size_t released_ = 0;
  std::unordered_map<uint16_t, Slot> byPort_;
  std::unordered_map<ConnectionKey, uint16_t, ConnectionKeyHash> byConnection_;
  // Pending and released mappings, oldest first. Entries of mappings that left the state stay
  // until they reach the front or the queue is swept.
  std::deque<Queued> pendingOrder_;
  std::deque<Queued> releasedOrder_;
};

}  // namespace vantun::stack
