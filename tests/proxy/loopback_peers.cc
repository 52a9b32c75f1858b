#include "tests/proxy/loopback_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

namespace vantun::proxy::testing {
namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port and address both go to network order; INADDR_LOOPBACK is defined in host order.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

uint16_t boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Waits up to 100 ms for `fd` to become readable; false when stopping.
bool readable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    // The 100 ms slice bounds how long a thread takes to notice `stop`. A hang-up or error also
    // makes poll return, and the read that follows then reports it.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) return true;
  }
  return false;
}

}  // namespace

TcpEcho::TcpEcho() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener_, 64);
  port_ = boundPort(listener_);
  thread_ = std::thread([this] {
    while (readable(listener_, stop_)) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] {
        uint8_t buffer[65536];
        while (readable(fd, stop_)) {
          ssize_t n = read(fd, buffer, sizeof buffer);
          if (n <= 0) break;
          // A write may take only part of the buffer, so the loop goes on from `sent`.
          for (ssize_t sent = 0; sent < n;) {
            ssize_t w = write(fd, buffer + sent, static_cast<size_t>(n - sent));
            if (w <= 0) break;
            sent += w;
          }
        }
        close(fd);
      });
    }
  });
}

TcpEcho::~TcpEcho() {
  stop_ = true;
  thread_.join();
  // With the accept thread joined, nothing can add to the vector while it is walked.
  for (auto& t : connections_) t.join();
  close(listener_);
}

UdpEcho::UdpEcho() {
  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  port_ = boundPort(socket_);
  thread_ = std::thread([this] {
    uint8_t buffer[65536];
    constexpr std::string_view kPrefix = "echo:";
    while (readable(socket_, stop_)) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      // Received 5 bytes into the buffer, which leaves room for the prefix in front: "ping" goes
      // back as 9 bytes.
      ssize_t n = recvfrom(socket_, buffer + kPrefix.size(), sizeof buffer - kPrefix.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      std::copy(kPrefix.begin(), kPrefix.end(), buffer);
      sendto(socket_, buffer, static_cast<size_t>(n) + kPrefix.size(), 0,
             reinterpret_cast<sockaddr*>(&from), length);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  thread_.join();
  close(socket_);
}

UdpWitness::UdpWitness() {
  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  port_ = boundPort(socket_);
}

UdpWitness::~UdpWitness() { close(socket_); }

std::optional<UdpWitness::Heard> UdpWitness::next(int timeoutMs) {
  pollfd p{socket_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
  Heard heard;
  heard.data.resize(65536);
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ssize_t n = recvfrom(socket_, heard.data.data(), heard.data.size(), 0,
                       reinterpret_cast<sockaddr*>(&from), &length);
  if (n < 0) return std::nullopt;
  heard.data.resize(static_cast<size_t>(n));
  heard.port = ntohs(from.sin_port);
  return heard;
}

Client::Client(uint16_t port, int timeoutMs) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  // 1500 ms becomes 1 s and 500000 us.
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // On failure `fd_` stays -1, so connected() is false and the destructor does not close the
  // descriptor again.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

bool Client::send(ByteView bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE and end the test
    // process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

void Client::shutdownWrite() { shutdown(fd_, SHUT_WR); }

long Client::receive(Bytes& into) {
  uint8_t buffer[65536];
  ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  if (n > 0) into.insert(into.end(), buffer, buffer + n);
  return n;
}

}  // namespace vantun::proxy::testing
