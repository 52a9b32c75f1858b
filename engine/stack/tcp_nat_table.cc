#include "engine/stack/tcp_nat_table.h"

namespace vantun::stack {

TcpNatTable::TcpNatTable(Limits limits) : limits_(limits), cursor_(limits.firstPort) {}

std::optional<uint16_t> TcpNatTable::fromApplication(const ConnectionKey& key, bool opening,
                                                     Clock::time_point now) {
  auto known = byConnection_.find(key);
  if (known != byConnection_.end()) {
    const Slot& slot = byPort_.at(known->second);
    // A new SYN on a connection that ended is a new connection reusing the application's port.
    if (!(opening && slot.state == State::released)) return known->second;
  }
  if (!opening) return std::nullopt;
  auto port = allocatePort();
  if (!port) return std::nullopt;
  byPort_[*port] = Slot{{key.source, key.destination, nextGeneration_++}, State::pending, now};
  byConnection_[key] = *port;
  return port;
}

const TcpNatTable::Mapping* TcpNatTable::find(uint16_t port) const {
  auto it = byPort_.find(port);
  return it == byPort_.end() ? nullptr : &it->second.mapping;
}

std::optional<TcpNatTable::Mapping> TcpNatTable::claim(uint16_t port) {
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return std::nullopt;
  // The listener may accept a port again when the application reused its connection before
  // the earlier one was released; the new generation keeps the old release from touching it.
  it->second.state = State::claimed;
  it->second.mapping.generation = nextGeneration_++;
  return it->second.mapping;
}

void TcpNatTable::release(uint16_t port, uint32_t generation, Clock::time_point now) {
  auto it = byPort_.find(port);
  if (it == byPort_.end() || it->second.mapping.generation != generation) return;
  it->second.state = State::released;
  it->second.since = now;
}

void TcpNatTable::expire(Clock::time_point now) {
  for (auto it = byPort_.begin(); it != byPort_.end();) {
    const Slot& slot = it->second;
    bool due = (slot.state == State::released && now - slot.since >= limits_.linger) ||
               (slot.state == State::pending && now - slot.since >= limits_.pendingTimeout);
    if (!due) {
      ++it;
      continue;
    }
    auto known = byConnection_.find({slot.mapping.source, slot.mapping.destination});
    if (known != byConnection_.end() && known->second == it->first) byConnection_.erase(known);
    it = byPort_.erase(it);
  }
}

std::optional<uint16_t> TcpNatTable::allocatePort() {
  size_t span = size_t{limits_.lastPort} - limits_.firstPort + 1;
  for (size_t tried = 0; tried < span; ++tried) {
    uint16_t port = cursor_;
    cursor_ = cursor_ == limits_.lastPort ? limits_.firstPort : static_cast<uint16_t>(cursor_ + 1);
    if (!byPort_.contains(port)) return port;
  }
  return std::nullopt;
}

}  // namespace vantun::stack
