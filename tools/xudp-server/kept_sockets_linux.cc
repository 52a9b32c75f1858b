#include <sys/socket.h>
#include <unistd.h>

#include "tools/xudp-server/kept_sockets.h"

namespace xudpserver {

SharedUdpSocket::~SharedUdpSocket() { close(fd_); }

std::shared_ptr<SharedUdpSocket> openUdpSocket(uint64_t holder) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return std::make_shared<SharedUdpSocket>(fd, holder);
}

std::shared_ptr<SharedUdpSocket> KeptSockets::take(const vantun::proxy::XudpGlobalId& id,
                                                   uint64_t holder) {
  std::shared_ptr<SharedUdpSocket> gone;  // closed after the lock is let go
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.waitingSince &&
      now - *it->second.waitingSince > settings_.keepFor) {
    gone = std::move(it->second.socket);
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    auto socket = openUdpSocket(holder);
    if (!socket) return nullptr;
    entries_.emplace(id, Entry{socket, std::nullopt});
    return socket;
  }
  Entry& entry = it->second;
  entry.waitingSince.reset();
  {
    std::lock_guard hold(entry.socket->mutex_);
    entry.socket->holder_ = holder;
  }
  return entry.socket;
}

void KeptSockets::release(const vantun::proxy::XudpGlobalId& id, uint64_t holder) {
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  {
    std::lock_guard hold(it->second.socket->mutex_);
    if (it->second.socket->holder_ != holder) return;  // taken over: the later session has it
    it->second.socket->holder_ = 0;
  }
  it->second.waitingSince = now;
  dropExpiredLocked(now);
  size_t count = 0;
  auto oldest = entries_.end();
  for (auto at = entries_.begin(); at != entries_.end(); ++at) {
    if (!at->second.waitingSince) continue;
    ++count;
    if (oldest == entries_.end() || *at->second.waitingSince < *oldest->second.waitingSince)
      oldest = at;
  }
  if (count > settings_.maxKept) entries_.erase(oldest);
}

void KeptSockets::dropExpired() {
  std::lock_guard lock(mutex_);
  dropExpiredLocked(Clock::now());
}

void KeptSockets::dropExpiredLocked(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) {
    return item.second.waitingSince && now - *item.second.waitingSince > settings_.keepFor;
  });
}

size_t KeptSockets::waiting() const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const auto& item : entries_) count += item.second.waitingSince ? 1 : 0;
  return count;
}

}  // namespace xudpserver
