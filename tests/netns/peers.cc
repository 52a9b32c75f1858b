/*
 * Provides test servers and client helpers for the two ends of a lab. Sockets are made on a
 * short-lived thread inside a namespace and stay in it, so ordinary threads can use them
 * afterwards. Each server binds a port the kernel chooses, then serves on its own thread, which
 * waits on the socket and a stop eventfd together; its destructor signals that eventfd and joins
 * the thread before closing what the thread uses. The client helpers report failure by their
 * return values.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vantrelo::netns {

namespace {

sockaddr_in socketAddress(const std::string& address, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &out.sin_addr);
  return out;
}

// Servers bind port 0, which lets the kernel pick a free one; getsockname is how that choice is
// learned. The result is in host byte order.
uint16_t boundPort(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

// A socket of `type` made inside `ns`, bound to address:0.
int socketIn(Lab& lab, const std::string& ns, int type, const char* address) {
  return lab.within(ns, [&] {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (address != nullptr) {
      sockaddr_in local = socketAddress(address, 0);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
      }
    }
    return fd;
  });
}

void setTimeouts(int fd, int seconds) {
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Waits for `fd` to be readable or for `stop`; false on stop.
bool waitReadable(int fd, int stop) {
  pollfd waits[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  while (::poll(waits, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  // Stop wins: with both ready this returns false, so a busy socket cannot delay shutdown. The
  // eventfd is never read, so once signalled it stays readable.
  return (waits[1].revents & POLLIN) == 0;
}

void signal(int eventFd) {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(eventFd, &one, sizeof one);
}

}  // namespace

std::vector<uint8_t> blob(size_t size) {
  std::vector<uint8_t> bytes(size);
  // The low bit keeps the state from being 0, which xorshift would never leave. The same size
  // gives the same bytes; sizes 4 and 5 both start from 5, so the shorter blob is the beginning of
  // the longer.
  uint32_t state = static_cast<uint32_t>(size) | 1u;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state);
  }
  return bytes;
}

std::string sha256Hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

BlobServer::BlobServer(Lab& lab, size_t size) : size_(size) {
  listener_ = socketIn(lab, lab.internet(), SOCK_STREAM, kServerAddress);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (listener_ < 0 || ::listen(listener_, 1024) != 0) throw std::runtime_error("blob server");
  port_ = boundPort(listener_);
  thread_ = std::thread([this] {
    auto content = std::make_shared<std::vector<uint8_t>>(blob(size_));
    while (waitReadable(listener_, stop_)) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ++accepted_;
      senders_.emplace_back([connection, content] {
        // A client that stops reading makes send fail after 30 seconds, which keeps the
        // destructor's join from hanging on it.
        setTimeouts(connection, 30);
        size_t sent = 0;
        while (sent < content->size()) {
          ssize_t n =
              ::send(connection, content->data() + sent, content->size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        ::close(connection);
      });
    }
  });
}

// The accept thread is the only one that adds to senders_, so it must be joined before that list
// is walked. Senders still at work finish first: the destructor does not cut a transfer short.
BlobServer::~BlobServer() {
  signal(stop_);
  thread_.join();
  for (auto& sender : senders_) sender.join();
  ::close(listener_);
  ::close(stop_);
}

HoldingServer::HoldingServer(Lab& lab) {
  listener_ = socketIn(lab, lab.internet(), SOCK_STREAM, kServerAddress);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (listener_ < 0 || ::listen(listener_, 1024) != 0) throw std::runtime_error("holding server");
  port_ = boundPort(listener_);
  thread_ = std::thread([this] {
    while (waitReadable(listener_, stop_)) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      // Accepted connections are kept open, neither read nor answered, until the destructor closes
      // them. The list needs no lock, because the destructor touches it only after joining this
      // thread.
      connections_.push_back(connection);
      ++accepted_;
    }
  });
}

HoldingServer::~HoldingServer() {
  signal(stop_);
  thread_.join();
  for (int connection : connections_) ::close(connection);
  ::close(listener_);
  ::close(stop_);
}

UdpEchoServer::UdpEchoServer(Lab& lab) {
  socket_ = socketIn(lab, lab.internet(), SOCK_DGRAM, kServerAddress);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (socket_ < 0) throw std::runtime_error("udp echo server");
  port_ = boundPort(socket_);
  thread_ = std::thread([this] {
    std::vector<uint8_t> buffer(65536);
    while (waitReadable(socket_, stop_)) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      // MSG_DONTWAIT matters because poll can report a datagram that is then dropped for a bad
      // checksum; a blocking receive would hang there and miss the stop.
      ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      ::sendto(socket_, buffer.data(), static_cast<size_t>(n), 0,
               reinterpret_cast<sockaddr*>(&from), length);
    }
  });
}

UdpEchoServer::~UdpEchoServer() {
  signal(stop_);
  thread_.join();
  ::close(socket_);
  ::close(stop_);
}

UdpSenderEcho::UdpSenderEcho(Lab& lab, Tells tells) {
  socket_ = socketIn(lab, lab.internet(), SOCK_DGRAM, kServerAddress);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (socket_ < 0) throw std::runtime_error("udp sender echo");
  port_ = boundPort(socket_);
  thread_ = std::thread([this, tells] {
    char buffer[64];
    while (waitReadable(socket_, stop_)) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      if (::recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&from), &length) < 0) {
        continue;
      }
      char address[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
      std::string text = tells == Tells::address ? address : std::to_string(ntohs(from.sin_port));
      ::sendto(socket_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  });
}

UdpSenderEcho::~UdpSenderEcho() {
  signal(stop_);
  thread_.join();
  ::close(socket_);
  ::close(stop_);
}

// Sends once and waits up to a second; a lost question and a lost answer both give an empty
// string. The caller's socket decides which namespace and source the server sees.
std::string askServer(int fd, uint16_t port) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  ::inet_pton(AF_INET, kServerAddress, &server.sin_addr);
  ::sendto(fd, "?", 1, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 1000) <= 0) return "";
  char answer[64] = {};
  ssize_t n = ::recv(fd, answer, sizeof answer - 1, 0);
  return n > 0 ? std::string(answer, static_cast<size_t>(n)) : "";
}

DscpWatch::DscpWatch(Lab& lab, const std::string& ns, int protocol, uint16_t port) : port_(port) {
  socket_ = lab.within(ns, [&] { return ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol); });
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (socket_ < 0) throw std::runtime_error("raw socket");
  thread_ = std::thread([this] {
    std::vector<uint8_t> packet(65536);
    while (waitReadable(socket_, stop_)) {
      ssize_t n = ::recv(socket_, packet.data(), packet.size(), MSG_DONTWAIT);
      if (n < 20) continue;
      // The low half of byte 0 counts 32-bit words: 0x45 gives 5 * 4 = 20. The destination port is
      // then at bytes 22 and 23, the same place for TCP and UDP, so such a packet needs at least
      // 24 bytes.
      size_t headerLength = size_t{packet[0] & 0x0fu} * 4;
      if (static_cast<size_t>(n) < headerLength + 4) continue;
      uint16_t destinationPort =
          static_cast<uint16_t>(packet[headerLength + 2] << 8 | packet[headerLength + 3]);
      // One bit per DSCP value, taken from the upper six bits of the second header byte: 0xb8 >> 2
      // sets bit 46. Six bits just fit the 64-bit mask.
      if (destinationPort == port_) seen_ |= uint64_t{1} << (packet[1] >> 2);
    }
  });
}

DscpWatch::~DscpWatch() {
  signal(stop_);
  thread_.join();
  ::close(socket_);
  ::close(stop_);
}

// Marks accumulate from construction on, so this tells whether the value was ever seen, not
// whether it is in use now. Packets still on their way get two seconds. The value must be below
// 64, or the shift is undefined.
bool DscpWatch::saw(uint8_t dscp) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!(seen_.load() & uint64_t{1} << dscp)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The returned socket is the caller's to close. After a failed connect, errno is kept across the
// close for the caller to report.
int connectFrom(Lab& lab, const std::string& ns, const std::string& address, uint16_t port) {
  int fd = socketIn(lab, ns, SOCK_STREAM, nullptr);
  if (fd < 0) return -1;
  setTimeouts(fd, 20);
  sockaddr_in remote = socketAddress(address, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Discards data until the connection ends: 0 for an orderly close, ETIMEDOUT at the deadline, or
// the socket's error, such as ECONNRESET. The time left is worked out anew on each pass, so steady
// traffic cannot push the deadline back.
int waitForEnd(int fd, std::chrono::steady_clock::time_point deadline) {
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd wait{fd, POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ETIMEDOUT;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n == 0) return 0;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return errno;
  }
}

Result<std::string> downloadHash(Lab& lab, const std::string& ns, const std::string& address,
                                 uint16_t port) {
  int fd = connectFrom(lab, ns, address, port);
  if (fd < 0) return Error{std::string("connect: ") + std::strerror(errno)};
  std::vector<uint8_t> received;
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n == 0) break;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return Error{std::string("receive: ") + std::strerror(error) + " after " +
                   std::to_string(received.size()) + " bytes"};
    }
    received.insert(received.end(), buffer.begin(), buffer.begin() + n);
  }
  ::close(fd);
  return sha256Hex(received);
}

Result<std::vector<std::vector<uint8_t>>> udpExchange(
    Lab& lab, const std::string& ns, const std::string& address, uint16_t port,
    const std::vector<std::vector<uint8_t>>& datagrams, int tries, uint8_t dscp) {
  int fd = socketIn(lab, ns, SOCK_DGRAM, nullptr);
  if (fd < 0) return Error{"socket"};
  setTimeouts(fd, 2);
  // DSCP 46 becomes 46 << 2 = 184, since the two low bits belong to ECN. A dscp of 0 leaves the
  // socket's default.
  int tos = dscp << 2;
  if (dscp != 0 && ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
    ::close(fd);
    return Error{"IP_TOS"};
  }
  sockaddr_in remote = socketAddress(address, port);
  std::vector<std::vector<uint8_t>> answers;
  std::vector<uint8_t> buffer(65536);
  for (const auto& datagram : datagrams) {
    // UDP may drop a datagram: a few tries each.
    bool answered = false;
    for (int attempt = 0; attempt < tries && !answered; ++attempt) {
      ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&remote),
               sizeof remote);
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      if (from.sin_addr.s_addr != remote.sin_addr.s_addr || from.sin_port != remote.sin_port) {
        ::close(fd);
        return Error{"answer from another address"};
      }
      answers.emplace_back(buffer.begin(), buffer.begin() + n);
      answered = true;
    }
    if (!answered) {
      ::close(fd);
      return Error{"no answer to a datagram of " + std::to_string(datagram.size()) + " bytes"};
    }
  }
  ::close(fd);
  return answers;
}

// With segment 1200, 3000 bytes leave as datagrams of 1200, 1200 and 600: the kernel splits one
// sendmsg as the UDP_SEGMENT control message tells it. A segment of 0, or one not smaller than the
// data, sends a single plain datagram.
bool sendRun(int fd, const sockaddr_in& to, const std::vector<uint8_t>& data, size_t segment) {
  auto plain = [&](size_t at, size_t size) {
    return ::sendto(fd, data.data() + at, size, 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(size);
  };
  if (segment == 0 || segment >= data.size()) return plain(0, data.size());
  iovec part{const_cast<uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_in*>(&to);
  message.msg_namelen = sizeof to;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  auto size = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
  if (::sendmsg(fd, &message, 0) == static_cast<ssize_t>(data.size())) return true;
  // EIO is taken to mean that the kernel cannot segment on this route, so the same datagrams are
  // sent one by one. Other errors are final.
  if (errno != EIO) return false;
  for (size_t at = 0; at < data.size(); at += segment) {
    if (!plain(at, std::min(segment, data.size() - at))) return false;
  }
  return true;
}

// Returns fewer than count when a receive fails, for instance on the socket's timeout; without a
// timeout it blocks until enough arrive. Afterwards from holds the sender of the last datagram
// received.
std::vector<std::vector<uint8_t>> receiveDatagrams(int fd, size_t count, sockaddr_in* from) {
  std::vector<std::vector<uint8_t>> got;
  std::vector<uint8_t> buffer(65536);
  while (got.size() < count) {
    socklen_t length = sizeof *from;
    ssize_t n =
        ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(from), &length);
    if (n < 0) break;
    got.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  return got;
}

}  // namespace vantrelo::netns
