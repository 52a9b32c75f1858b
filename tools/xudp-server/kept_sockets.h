// The UDP sockets of XUDP sessions that named a global id, shared by every connection of the
// server and kept the way current servers keep them: a session's socket outlives its connection
// by `keepFor`; a later session naming the same id, on any connection, takes it over (from a
// session still running too, which then ends), so the far peer keeps seeing one address and port.
// At most `maxKept` sockets wait at once; beyond that the one waiting longest is closed, so that a
// client cannot use up the server's descriptors with made-up ids. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/proxy/mux_frame.h"

namespace xudpserver {

// One UDP socket and the session that holds it (sessions are numbered from 1; 0 is none).
class SharedUdpSocket {
 public:
  explicit SharedUdpSocket(int fd, uint64_t holder) : fd_(fd), holder_(holder) {}
  ~SharedUdpSocket();
  SharedUdpSocket(const SharedUdpSocket&) = delete;
  SharedUdpSocket& operator=(const SharedUdpSocket&) = delete;

  int fd() const { return fd_; }
  // Runs `use` while `holder` still holds the socket, so that no datagram is read or sent for a
  // session that another has taken the socket from; false, without running it, once it has.
  template <class Use>
  bool whileHeldBy(uint64_t holder, Use use) {
    std::lock_guard lock(mutex_);
    if (holder_ != holder) return false;
    use();
    return true;
  }

 private:
  friend class KeptSockets;
  int fd_;
  std::mutex mutex_;
  uint64_t holder_;
};

// A new UDP socket held by `holder`; null when the system gives none.
std::shared_ptr<SharedUdpSocket> openUdpSocket(uint64_t holder);

struct KeepSettings {
  std::chrono::milliseconds keepFor{60000};
  size_t maxKept = 256;
};

class KeptSockets {
 public:
  using Clock = std::chrono::steady_clock;

  explicit KeptSockets(KeepSettings settings) : settings_(settings) {}

  // The socket for the session `holder`, which named `id`: the one kept or held for the id, or
  // a new one; null when none can be made.
  std::shared_ptr<SharedUdpSocket> take(const vantun::proxy::XudpGlobalId& id, uint64_t holder);
  // The session `holder` ended: its socket waits for the id's next session, if it still held it.
  void release(const vantun::proxy::XudpGlobalId& id, uint64_t holder);
  // Closes the sockets that have waited longer than `keepFor`.
  void dropExpired();
  size_t waiting() const;

 private:
  struct Entry {
    std::shared_ptr<SharedUdpSocket> socket;
    std::optional<Clock::time_point> waitingSince;  // none while a session holds it
  };

  void dropExpiredLocked(Clock::time_point now);

  const KeepSettings settings_;
  mutable std::mutex mutex_;
  std::map<vantun::proxy::XudpGlobalId, Entry> entries_;
};

}  // namespace xudpserver
