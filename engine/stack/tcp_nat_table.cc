#include "engine/stack/tcp_nat_table.h"

#include <algorithm>

#include "engine/packet/ipv4_packet.h"

namespace vantun::stack {

namespace {

// Entries of mappings that left a queue's state stay in it until they reach the front; past
// this many beyond the live ones the queue is swept, so it stays within a bound of its own.
constexpr size_t kQueueSlack = 1024;

}  // namespace

TcpNatTable::Segment TcpNatTable::segmentOf(uint8_t tcpFlags) {
  if (tcpFlags & packet::kTcpRst) return Segment::reset;
  if ((tcpFlags & packet::kTcpSyn) && !(tcpFlags & packet::kTcpAck)) return Segment::opening;
  return Segment::other;
}

TcpNatTable::TcpNatTable(Limits limits)
    : limits_(limits),
      span_(limits.lastPort >= limits.firstPort ? size_t{limits.lastPort} - limits.firstPort + 1
                                                : 0) {
  limits_.maxPending = std::max<size_t>(limits_.maxPending, 1);
  limits_.listeners = std::clamp<size_t>(limits_.listeners, 1, 256);
}

bool TcpNatTable::carries(const ConnectionKey& key, Segment segment) const {
  auto known = byConnection_.find(key);
  if (known == byConnection_.end()) return false;
  return !(segment == Segment::opening && byTuple_.at(known->second).state == State::released);
}

std::optional<PeerTuple> TcpNatTable::fromApplication(const ConnectionKey& key, Segment segment,
                                                      Clock::time_point now) {
  auto known = byConnection_.find(key);
  if (known != byConnection_.end()) {
    const PeerTuple port = known->second;
    Slot& slot = byTuple_.at(port);
    // A new SYN on a connection that ended is a new connection reusing the application's port.
    if (!(segment == Segment::opening && slot.state == State::released)) {
      if (slot.state == State::pending && segment == Segment::other) {
        leave(slot);
        enter(port, slot, State::answered, slot.due);
      } else if ((slot.state == State::pending || slot.state == State::answered) &&
                 segment == Segment::reset) {
        // Dropped before the engine took it (a connect() then close(), say): the port is not
        // held for the full time of an unanswered attempt.
        leave(slot);
        enter(port, slot, State::released, now + limits_.resetLinger);
      }
      return port;
    }
  }
  if (segment != Segment::opening) return std::nullopt;
  if (pending_ >= limits_.maxPending) {
    // The evicted attempt's pair joins the free ones last: the system may still answer it.
    if (auto evicted = takeOldest(pendingOrder_, State::pending)) free_.push_back(*evicted);
  }
  std::optional<PeerTuple> port = allocate();
  // Every pair is taken: the mapping that has lingered longest after its connection gives way.
  // A late segment of that connection then meets a reset, which beats refusing this one.
  if (!port) port = takeOldest(releasedOrder_, State::released);
  if (!port) return std::nullopt;
  Slot& slot = byTuple_[*port];
  slot.mapping = {key.source, key.destination, nextGeneration_++};
  enter(*port, slot, State::pending, now + limits_.pendingTimeout);
  byConnection_[key] = *port;
  return port;
}

const TcpNatTable::Mapping* TcpNatTable::find(PeerTuple port) const {
  auto it = byTuple_.find(port);
  return it == byTuple_.end() ? nullptr : &it->second.mapping;
}

std::optional<TcpNatTable::Mapping> TcpNatTable::claim(PeerTuple port) {
  auto it = byTuple_.find(port);
  if (it == byTuple_.end()) return std::nullopt;
  // The listener may accept a port again when the application reused its connection before
  // the earlier one was released; the new generation keeps the old release from touching it.
  leave(it->second);
  enter(port, it->second, State::claimed, {});
  it->second.mapping.generation = nextGeneration_++;
  return it->second.mapping;
}

void TcpNatTable::release(PeerTuple port, uint32_t generation, Clock::time_point now) {
  auto it = byTuple_.find(port);
  if (it == byTuple_.end() || it->second.mapping.generation != generation) return;
  leave(it->second);
  enter(port, it->second, State::released, now + limits_.linger);
}

void TcpNatTable::expire(Clock::time_point now) {
  // The pairs freed join the free queue in the order their mappings were due to go.
  struct Expired {
    Clock::time_point due;
    uint64_t order;
    PeerTuple tuple;
    auto operator<=>(const Expired&) const = default;
  };
  std::vector<Expired> expired;
  for (const auto& [tuple, slot] : byTuple_) {
    if (slot.state != State::claimed && slot.due <= now) {
      expired.push_back({slot.due, slot.order, tuple});
    }
  }
  std::sort(expired.begin(), expired.end());
  for (const Expired& gone : expired) {
    erase(gone.tuple);
    free_.push_back(gone.tuple);
  }
  for (auto [queue, state] :
       {std::pair{&pendingOrder_, State::pending}, std::pair{&releasedOrder_, State::released}}) {
    while (!queue->empty() && !holds(queue->front(), state)) queue->pop_front();
  }
}

size_t* TcpNatTable::counterOf(State state) {
  return state == State::pending ? &pending_ : state == State::released ? &released_ : nullptr;
}

std::deque<TcpNatTable::Queued>* TcpNatTable::queueOf(State state) {
  return state == State::pending    ? &pendingOrder_
         : state == State::released ? &releasedOrder_
                                    : nullptr;
}

void TcpNatTable::leave(const Slot& slot) {
  if (size_t* counter = counterOf(slot.state)) --*counter;
}

void TcpNatTable::enter(PeerTuple port, Slot& slot, State state, Clock::time_point due) {
  slot.state = state;
  slot.due = due;
  slot.order = nextOrder_++;
  size_t* counter = counterOf(state);
  std::deque<Queued>* queue = queueOf(state);
  if (!counter || !queue) return;
  ++*counter;
  queue->push_back({port, slot.order});
  if (queue->size() > *counter + kQueueSlack) {
    std::erase_if(*queue, [this, state](const Queued& q) { return !holds(q, state); });
  }
}

bool TcpNatTable::holds(const Queued& queued, State state) const {
  auto it = byTuple_.find(queued.tuple);
  return it != byTuple_.end() && it->second.order == queued.order && it->second.state == state;
}

void TcpNatTable::erase(PeerTuple port) {
  auto it = byTuple_.find(port);
  if (it == byTuple_.end()) return;
  const Slot& slot = it->second;
  leave(slot);
  auto known = byConnection_.find({slot.mapping.source, slot.mapping.destination});
  if (known != byConnection_.end() && known->second == port) byConnection_.erase(known);
  byTuple_.erase(it);
}

std::optional<PeerTuple> TcpNatTable::takeOldest(std::deque<Queued>& queue, State state) {
  while (!queue.empty()) {
    Queued oldest = queue.front();
    queue.pop_front();
    if (!holds(oldest, state)) continue;
    erase(oldest.tuple);
    return oldest.tuple;
  }
  return std::nullopt;
}

std::optional<PeerTuple> TcpNatTable::allocate() {
  // Every pair is in one place only: never used yet, mapped, or in the free queue. So a pair is
  // found without looking at a single mapped one, however full the table is.
  if (neverUsed_ < capacity()) {
    size_t index = neverUsed_++;
    return peerTuple(index / span_, static_cast<uint16_t>(limits_.firstPort + index % span_));
  }
  if (free_.empty()) return std::nullopt;
  PeerTuple tuple = free_.front();
  free_.pop_front();
  return tuple;
}

}  // namespace vantun::stack
