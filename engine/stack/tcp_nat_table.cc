#include "engine/stack/tcp_nat_table.h"

#include <algorithm>

#include "engine/packet/ipv4_packet.h"

namespace vantun::stack {

TcpNatTable::Segment TcpNatTable::segmentOf(uint8_t tcpFlags) {
  if (tcpFlags & packet::kTcpRst) return Segment::reset;
  if ((tcpFlags & packet::kTcpSyn) && !(tcpFlags & packet::kTcpAck)) return Segment::opening;
  return Segment::other;
}

TcpNatTable::TcpNatTable(Limits limits) : limits_(limits), cursor_(limits.firstPort) {
  limits_.maxPending = std::max<size_t>(limits_.maxPending, 1);
}

std::optional<uint16_t> TcpNatTable::fromApplication(const ConnectionKey& key, Segment segment,
                                                     Clock::time_point now) {
  auto known = byConnection_.find(key);
  if (known != byConnection_.end()) {
    const uint16_t port = known->second;
    Slot& slot = byPort_.at(port);
    // A new SYN on a connection that ended is a new connection reusing the application's port.
    if (!(segment == Segment::opening && slot.state == State::released)) {
      if (slot.state == State::pending && segment == Segment::other) {
        leavePending(slot);
        slot.state = State::answered;
      } else if ((slot.state == State::pending || slot.state == State::answered) &&
                 segment == Segment::reset) {
        // Dropped before the engine took it (a connect() then close(), say): the port is not
        // held for the full time of an unanswered attempt.
        leavePending(slot);
        slot.state = State::released;
        slot.due = now + limits_.resetLinger;
      }
      return port;
    }
  }
  if (segment != Segment::opening) return std::nullopt;
  if (pending_ >= limits_.maxPending) evictOldestPending();
  auto port = allocatePort();
  if (!port) return std::nullopt;
  Slot slot{{key.source, key.destination, nextGeneration_++},
            State::pending,
            now + limits_.pendingTimeout,
            nextOrder_++};
  pendingOrder_.push_back({*port, slot.order});
  ++pending_;
  byPort_[*port] = slot;
  byConnection_[key] = *port;
  // Entries of mappings no longer pending pile up behind a long-lived front: drop them once
  // they outnumber the live ones, so the queue stays within twice the bound.
  if (pendingOrder_.size() > 2 * limits_.maxPending) {
    std::erase_if(pendingOrder_, [this](const Queued& q) { return !stillPending(q); });
  }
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
  leavePending(it->second);
  it->second.state = State::claimed;
  it->second.mapping.generation = nextGeneration_++;
  return it->second.mapping;
}

void TcpNatTable::release(uint16_t port, uint32_t generation, Clock::time_point now) {
  auto it = byPort_.find(port);
  if (it == byPort_.end() || it->second.mapping.generation != generation) return;
  leavePending(it->second);
  it->second.state = State::released;
  it->second.due = now + limits_.linger;
}

void TcpNatTable::expire(Clock::time_point now) {
  for (auto it = byPort_.begin(); it != byPort_.end();) {
    const Slot& slot = it->second;
    if (slot.state == State::claimed || now < slot.due) {
      ++it;
      continue;
    }
    uint16_t port = it->first;
    ++it;
    erase(port);
  }
  while (!pendingOrder_.empty() && !stillPending(pendingOrder_.front())) pendingOrder_.pop_front();
}

void TcpNatTable::leavePending(Slot& slot) {
  if (slot.state == State::pending) --pending_;
}

bool TcpNatTable::stillPending(const Queued& queued) const {
  auto it = byPort_.find(queued.port);
  return it != byPort_.end() && it->second.order == queued.order &&
         it->second.state == State::pending;
}

void TcpNatTable::erase(uint16_t port) {
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return;
  const Slot& slot = it->second;
  if (slot.state == State::pending) --pending_;
  auto known = byConnection_.find({slot.mapping.source, slot.mapping.destination});
  if (known != byConnection_.end() && known->second == port) byConnection_.erase(known);
  byPort_.erase(it);
}

void TcpNatTable::evictOldestPending() {
  while (!pendingOrder_.empty()) {
    Queued oldest = pendingOrder_.front();
    pendingOrder_.pop_front();
    if (!stillPending(oldest)) continue;
    erase(oldest.port);
    return;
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
