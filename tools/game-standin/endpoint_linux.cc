/*
 * Implements the endpoint parsing and socket helpers on Linux system calls. Endpoints hold host
 * byte order, and the conversion to and from network order happens here, at the edge of each call.
 * Failures come back as error results with the system's text, and a new descriptor goes straight
 * into a Socket, so early returns close it. Timeouts rest on poll, through waitAnyReadable for
 * reads and directly in connectTcp.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "tools/game-standin/endpoint.h"

namespace gamestandin {
namespace {

sockaddr_in toSockaddr(const Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(endpoint.address);
  address.sin_port = htons(endpoint.port);
  return address;
}

Endpoint fromSockaddr(const sockaddr_in& address) {
  return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// Reads errno, so it must be called right after the failing call. In a return statement it runs
// before the local Socket is destroyed, whose close() could change errno.
vantrelo::Error systemError(const char* what) {
  return vantrelo::Error{std::string(what) + ": " + std::strerror(errno)};
}

vantrelo::Result<Socket> boundSocket(int type, const Endpoint& at) {
  Socket socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return systemError("socket");
  int one = 1;
  // Lets a restarted server bind its port again while old connections linger in TIME_WAIT, and
  // lets several UDP sockets bind the same multicast group and port.
  setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = toSockaddr(at);
  if (bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return systemError("bind");
  }
  return socket;
}

}  // namespace

std::optional<Endpoint> parseEndpoint(std::string_view text) {
  size_t colon = text.rfind(':');
  // The longest dotted address has 15 characters, so a colon further along cannot follow a valid
  // host.
  if (colon == std::string_view::npos || colon > 15) return std::nullopt;
  std::string host(text.substr(0, colon));
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
  std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole rest must be a number: 80x stops before the end and is refused. The range is checked
  // before the cast to 16 bits, where 65536 would wrap to 0.
  if (error != std::errc{} || end != portText.data() + portText.size() || port == 0 ||
      port > 65535) {
    return std::nullopt;
  }
  return Endpoint{ntohl(address.s_addr), static_cast<uint16_t>(port)};
}

std::string endpointText(const Endpoint& endpoint) {
  in_addr address{htonl(endpoint.address)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return std::string(text) + ":" + std::to_string(endpoint.port);
}

// Closes the descriptor held so far and leaves the source at -1, so that each descriptor has one
// owner. Without the self-assignment check the socket would close its own descriptor.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

vantrelo::Result<Socket> listenTcp(const Endpoint& at) {
  auto socket = boundSocket(SOCK_STREAM, at);
  if (!socket) return socket;
  if (listen(socket->fd(), 64) != 0) return systemError("listen");
  return socket;
}

vantrelo::Result<Socket> bindUdp(const Endpoint& at) { return boundSocket(SOCK_DGRAM, at); }

vantrelo::Result<Socket> connectTcp(const Endpoint& to, std::chrono::milliseconds timeout) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and the wait can be limited by
  // poll instead of the system's own, much longer limit.
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return systemError("socket");
  sockaddr_in address = toSockaddr(to);
  if (connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    return systemError("connect");
  }
  pollfd entry{socket.fd(), POLLOUT, 0};
  if (poll(&entry, 1, static_cast<int>(timeout.count())) != 1) {
    return vantrelo::Error{"connect: timed out"};
  }
  int error = 0;
  socklen_t length = sizeof error;
  // A refused connection also makes the socket writable, so the outcome has to be read from
  // SO_ERROR.
  getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) return vantrelo::Error{std::string("connect: ") + std::strerror(error)};
  // Back to blocking mode, since sendAll treats a full send buffer (EAGAIN) as a failure.
  fcntl(socket.fd(), F_SETFL, fcntl(socket.fd(), F_GETFL) & ~O_NONBLOCK);
  return socket;
}

vantrelo::Result<Socket> joinGroup(const Endpoint& group, uint32_t interfaceAddress) {
  // Binding to the group address and not to any address keeps out datagrams sent to other
  // destinations on the same port.
  auto socket = boundSocket(SOCK_DGRAM, group);
  if (!socket) return socket;
  ip_mreq request{};
  request.imr_multiaddr.s_addr = htonl(group.address);
  request.imr_interface.s_addr = htonl(interfaceAddress);
  if (setsockopt(socket->fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
    return systemError("join");
  }
  return socket;
}

// Multicast addresses begin with the bits 1110, so the first octet is 224 to 239: 239 is 0xef and
// gives 0xe, 240 is 0xf0 and gives 0xf. This needs the address in host byte order.
bool isMulticast(const Endpoint& endpoint) { return (endpoint.address >> 28) == 0xe; }

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  return waitAnyReadable(&fd, 1, timeout) == 0;
}

// When several descriptors are ready, the lowest index wins, so the order of fds sets the
// priority. Entries past the first 64 are not watched.
int waitAnyReadable(const int* fds, int count, std::chrono::milliseconds timeout) {
  constexpr int kMax = 64;
  if (count > kMax) count = kMax;
  pollfd entries[kMax];
  for (int i = 0; i < count; ++i) entries[i] = {fds[i], POLLIN, 0};
  int ready = poll(entries, static_cast<nfds_t>(count), static_cast<int>(timeout.count()));
  // A poll interrupted by a signal also ends here and looks like a timeout, so a caller that loops
  // gets to check its stop flag.
  if (ready <= 0) return -1;
  for (int i = 0; i < count; ++i) {
    // Any event counts, including errors and hang-ups that poll reports unasked; the caller's next
    // read then returns the actual error.
    if (entries[i].revents != 0) return i;
  }
  return -1;
}

vantrelo::Result<size_t> sendTo(int fd, std::string_view bytes, const Endpoint& to) {
  sockaddr_in address = toSockaddr(to);
  ssize_t sent = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                        sizeof address);
  if (sent < 0) return systemError("sendto");
  return static_cast<size_t>(sent);
}

// One call takes one datagram; whatever exceeds size is cut off and lost. The sender is stored in
// from only on success, and an empty datagram is a success of size 0.
vantrelo::Result<size_t> receiveFrom(int fd, char* buffer, size_t size, Endpoint& from) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ssize_t received = recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&address), &length);
  if (received < 0) return systemError("recvfrom");
  from = fromSockaddr(address);
  return static_cast<size_t>(received);
}

vantrelo::Result<Socket> acceptOne(int fd, Endpoint& peer) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  int accepted = accept4(fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  if (accepted < 0) return systemError("accept");
  peer = fromSockaddr(address);
  return Socket(accepted);
}

vantrelo::Result<size_t> sendAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the process.
    ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return systemError("send");
    }
    done += static_cast<size_t>(sent);
  }
  return done;
}

// Reads byte by byte so that nothing after the line break is consumed. The break itself is
// dropped; a closed connection or a full size ends the line too, with whatever has arrived,
// possibly nothing. The deadline covers the whole line, so a slow sender cannot stretch it byte by
// byte.
vantrelo::Result<std::string> readLine(int fd, size_t size, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.size() < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd, left)) return vantrelo::Error{"read: timed out"};
    char byte = 0;
    ssize_t received = recv(fd, &byte, 1, 0);
    if (received < 0) return systemError("read");
    if (received == 0) break;
    if (byte == '\n') break;
    line.push_back(byte);
  }
  return line;
}

}  // namespace gamestandin
