// The lock is an abstract-namespace unix socket named after the lock id: binding it is taking the
// lock (the kernel frees it when the process ends, however it ends), and the bound socket is also
// where later launches are forwarded. It needs no session bus, so it works for root as well.
// Abstract names are per network namespace: instances in different namespaces do not meet.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "shell/single_instance.h"

namespace vantrelo::shell {
namespace {

constexpr size_t kMaxMessage = 64 * 1024;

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
        receive(connection);
        ::close(connection);
      }
    }
  }

  // Reads one forwarded launch. No second-instance action is configured, so it is read to the
  // end and dropped: the window is neither shown, raised nor changed.
  void receive(int connection) {
    timeval timeout{2, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string message;
    char buffer[4096];
    while (message.size() < kMaxMessage) {
      const auto n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      message.append(buffer, static_cast<size_t>(n));
    }
    [[maybe_unused]] const auto launch = decodeLaunch(message);
  }

  int listenFd_;
  int stopFd_;
  std::thread listener_;
};

bool forward(const SocketAddress& address, const ForwardedLaunch& launch) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool sent = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
    const std::string message = encodeLaunch(launch);
    size_t done = 0;
    while (done < message.size()) {
      const auto n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    sent = done == message.size();
  }
  ::close(fd);
  return sent;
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
  if (taken && forward(*address, launch)) return std::make_unique<PlainInstance>(Role::forwarded);
  return std::make_unique<PlainInstance>(Role::independent);
}

}  // namespace vantrelo::shell
