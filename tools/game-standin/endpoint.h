// IPv4 endpoints and the few socket calls the stand-in needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace gamestandin {

struct Endpoint {
  uint32_t address = 0;  // host byte order
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// "a.b.c.d:port"
std::optional<Endpoint> parseEndpoint(std::string_view text);
std::string endpointText(const Endpoint& endpoint);

// A socket descriptor that closes itself.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

vantrelo::Result<Socket> listenTcp(const Endpoint& at);
vantrelo::Result<Socket> bindUdp(const Endpoint& at);  // at.address 0: any, port 0: any
vantrelo::Result<Socket> connectTcp(const Endpoint& to, std::chrono::milliseconds timeout);
// A UDP socket bound to the group (address and port) that has joined the multicast group on the
// interface that holds interfaceAddress (host byte order).
vantrelo::Result<Socket> joinGroup(const Endpoint& group, uint32_t interfaceAddress);
bool isMulticast(const Endpoint& endpoint);

// Waits until fd is readable; false on timeout.
bool waitReadable(int fd, std::chrono::milliseconds timeout);
// Waits until one of fds is readable and returns its index, or -1 on timeout.
int waitAnyReadable(const int* fds, int count, std::chrono::milliseconds timeout);

vantrelo::Result<size_t> sendTo(int fd, std::string_view bytes, const Endpoint& to);
vantrelo::Result<size_t> receiveFrom(int fd, char* buffer, size_t size, Endpoint& from);
vantrelo::Result<Socket> acceptOne(int fd, Endpoint& peer);
vantrelo::Result<size_t> sendAll(int fd, std::string_view bytes);
// Reads up to size bytes or until a line break, within the timeout.
vantrelo::Result<std::string> readLine(int fd, size_t size, std::chrono::milliseconds timeout);

}  // namespace gamestandin
