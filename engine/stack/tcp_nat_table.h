// The address translation table of the TCP packet layer. An application's connection
// (source → destination) is presented to the engine's own listener as coming from
// peer:`port`, one port per connection. Pure bookkeeping: not thread-safe, no I/O.
#pragma once

#include <chrono>
#include <cstdint>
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
    // A connection whose SYN was seen but which the listener never accepted.
    std::chrono::seconds pendingTimeout{120};
    // How long a mapping outlives its connection, so that the last segments of the close and
    // the kernel's TIME-WAIT still translate, and the port is not reused too soon.
    std::chrono::seconds linger{75};
  };

  struct Mapping {
    packet::Endpoint source;       // the application's end
    packet::Endpoint destination;  // where the application connected to
    uint32_t generation = 0;       // tells a reused port's connections apart
  };

  explicit TcpNatTable(Limits limits);

  // A packet from an application. Returns the peer port standing for its connection; an opening
  // SYN gets a fresh port unless its connection already has a live one. nullopt: not a known
  // connection and not an opening SYN, or no port is free.
  std::optional<uint16_t> fromApplication(const ConnectionKey& key, bool opening,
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

 private:
  enum class State { pending, claimed, released };
  struct Slot {
    Mapping mapping;
    State state = State::pending;
    Clock::time_point since;
  };

  std::optional<uint16_t> allocatePort();

  Limits limits_;
  uint16_t cursor_;
  uint32_t nextGeneration_ = 1;
  std::unordered_map<uint16_t, Slot> byPort_;
  std::unordered_map<ConnectionKey, uint16_t, ConnectionKeyHash> byConnection_;
};

}  // namespace vantun::stack
