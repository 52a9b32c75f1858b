// The lock is an abstract-namespace unix socket named after the lock id: binding it is taking the
// lock (the kernel frees it when the process ends, however it ends), and the bound socket is also
// where later launches are forwarded. It needs no session bus, so it works for root as well.
// Abstract names are per network namespace: instances in different namespaces do not meet.
//
// An abstract name has no permissions: any local user can bind it first or connect to it. So
// both sides check who is at the other end (SO_PEERCRED): only a process of this user, or root,
// counts as the first instance or may hand it a launch. A name held by anyone else is ignored
// (this process starts as an independent instance and says so), and a launch from anyone else
// is not read. Reading one launch has one deadline for the whole message, and the listener
// stops at once when the instance ends, whatever a client is doing.
#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "shell/single_instance.h"

namespace vantrelo::shell {
namespace {

constexpr size_t kMaxMessage = 64 * 1024;
constexpr auto kMessageDeadline = std::chrono::seconds(2);

// True when the process at the other end of `fd` runs as this process's user or as root.
bool trustedPeer(int fd, uid_t* peerUid) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
    *peerUid = static_cast<uid_t>(-1);
    return false;
  }
  *peerUid = peer.uid;
  return peer.uid == ::geteuid() || peer.uid == 0;
}

struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// "@vantrelo-<id>" in the abstract namespace (the leading NUL byte marks it abstract).
Result<SocketAddress> lockAddress(std::string_view lockId) {
  const std::string name = "vantrelo-" + std::string(lockId);
  SocketAddress result;
  if (name.size() > sizeof(result.address.sun_path) - 1) return Error{"lock id too long"};
  result.address.sun_family = AF_UNIX;
  std::memcpy(result.address.sun_path + 1, name.data(), name.size());
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return result;
}

class PlainInstance final : public SingleInstance {
 public:
  explicit PlainInstance(Role role) : role_(role) {}
  Role role() const override { return role_; }

 private:
  Role role_;
};

class ListeningInstance final : public SingleInstance {
 public:
  ListeningInstance(int listenFd, int stopFd)
      : listenFd_(listenFd), stopFd_(stopFd), listener_([this] { listen(); }) {}

  ~ListeningInstance() override {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
    listener_.join();
    ::close(listenFd_);
    ::close(stopFd_);
  }

  Role role() const override { return Role::first; }

 private:
  void listen() {
    while (true) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        uid_t peer = 0;
        if (trustedPeer(connection, &peer)) receive(connection);
        ::close(connection);
      }
    }
  }

  // Reads one forwarded launch, within one deadline for the whole message; ends early when the
  // instance ends. No second-instance action is configured, so it is read to the end and
  // dropped: the window is neither shown, raised nor changed.
  void receive(int connection) {
    const auto deadline = std::chrono::steady_clock::now() + kMessageDeadline;
    std::string message;
    char buffer[4096];
    while (message.size() < kMaxMessage) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd fds[2] = {{connection, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || fds[1].revents != 0) return;
      const auto n = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      message.append(buffer, static_cast<size_t>(n));
    }
    [[maybe_unused]] const auto launch = decodeLaunch(message);
  }

  int listenFd_;
  int stopFd_;
  std::thread listener_;
};

enum class Holder { forwarded, foreign, silent };

// Hands the launch to the instance that holds the name, if it is one of ours.
Holder forward(const SocketAddress& address, const ForwardedLaunch& launch, uid_t* holderUid) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Holder::silent;
  // A holder that stops reading must not keep this process from going on.
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  Holder result = Holder::silent;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
    if (!trustedPeer(fd, holderUid)) {
      result = Holder::foreign;
    } else {
      const std::string message = encodeLaunch(launch);
      size_t done = 0;
      while (done < message.size()) {
        const auto n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (done == message.size()) result = Holder::forwarded;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::acquire(std::string_view lockId,
                                                        const ForwardedLaunch& launch) {
  auto address = lockAddress(lockId);
  if (!address) return std::make_unique<PlainInstance>(Role::independent);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::make_unique<PlainInstance>(Role::independent);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length) == 0) {
    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd >= 0 && ::listen(fd, 8) == 0) return std::make_unique<ListeningInstance>(fd, stopFd);
    if (stopFd >= 0) ::close(stopFd);
    ::close(fd);
    return std::make_unique<PlainInstance>(Role::independent);
  }
  const bool taken = errno == EADDRINUSE;
  ::close(fd);
  if (!taken) return std::make_unique<PlainInstance>(Role::independent);
  uid_t holder = 0;
  switch (forward(*address, launch, &holder)) {
    case Holder::forwarded:
      return std::make_unique<PlainInstance>(Role::forwarded);
    case Holder::foreign:
      g_warning(
          "the single-instance lock @vantrelo-%.*s is held by another user (uid %u); "
          "starting anyway, as an instance of its own",
          static_cast<int>(lockId.size()), lockId.data(), static_cast<unsigned>(holder));
      return std::make_unique<PlainInstance>(Role::independent);
    case Holder::silent:
      break;
  }
  return std::make_unique<PlainInstance>(Role::independent);
}

}  // namespace vantrelo::shell
