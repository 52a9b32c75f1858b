// Test peers: servers whose sockets live in the internet namespace and clients whose sockets live
// in the client namespace, each served by a thread of the test process.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "lab.h"

namespace vantrelo::netns {

// `size` bytes that depend only on `size` (the same for every connection).
std::vector<uint8_t> blob(size_t size);
std::string sha256Hex(const std::vector<uint8_t>& bytes);

// Sends blob(size) on every connection it accepts on kServerAddress, then closes.
class BlobServer {
 public:
  BlobServer(Lab& lab, size_t size);
  ~BlobServer();
  uint16_t port() const { return port_; }
  size_t accepted() const { return accepted_; }

 private:
  std::atomic<size_t> accepted_{0};
  int listener_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  size_t size_;
  std::thread thread_;
  std::vector<std::thread> senders_;
};

// Accepts every connection on kServerAddress and holds it open without sending anything.
class HoldingServer {
 public:
  explicit HoldingServer(Lab& lab);
  ~HoldingServer();
  uint16_t port() const { return port_; }
  size_t accepted() const { return accepted_; }

 private:
  std::atomic<size_t> accepted_{0};
  int listener_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<int> connections_;
};

// Answers each datagram on kServerAddress with the same bytes.
class UdpEchoServer {
 public:
  explicit UdpEchoServer(Lab& lab);
  ~UdpEchoServer();
  uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Answers each datagram on kServerAddress with where it came from, as text, as a game server
// would see it: the sender's address ("198.18.0.2") or its port ("40123").
class UdpSenderEcho {
 public:
  enum class Tells { address, port };
  UdpSenderEcho(Lab& lab, Tells tells);
  ~UdpSenderEcho();
  uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Sends a datagram from the UDP socket `fd` to kServerAddress:`port`; the answer, or "" when
// none came within a second.
std::string askServer(int fd, uint16_t port);

// Watches, with a raw socket in `ns`, the TCP or UDP packets arriving there for `port` and
// keeps the code points (DSCP) they carried.
class DscpWatch {
 public:
  DscpWatch(Lab& lab, const std::string& ns, int protocol, uint16_t port);
  ~DscpWatch();
  // Waits up to 2 s for a packet marked `dscp`.
  bool saw(uint8_t dscp);

 private:
  int socket_ = -1;
  int stop_ = -1;
  uint16_t port_;
  std::atomic<uint64_t> seen_{0};  // one bit per code point
  std::thread thread_;
};

// A TCP socket made in `ns` and connected to address:port (blocking), or -1.
int connectFrom(Lab& lab, const std::string& ns, const std::string& address, uint16_t port);

// Waits until `deadline` for the connection `fd` to end: the error that ended it (ECONNRESET for a
// reset), 0 for an orderly end, ETIMEDOUT when it is still open. Reads and discards what is
// still queued.
int waitForEnd(int fd, std::chrono::steady_clock::time_point deadline);

// Connects from `ns` to address:port and returns the SHA-256 of everything it receives.
Result<std::string> downloadHash(Lab& lab, const std::string& ns, const std::string& address,
                                 uint16_t port);

// Sends each datagram from one socket in `ns` to address:port and collects one answer for each,
// sending a datagram up to `tries` times (UDP may drop one), waiting 2 s for each answer. The
// datagrams carry `dscp` (0: unmarked).
Result<std::vector<std::vector<uint8_t>>> udpExchange(
    Lab& lab, const std::string& ns, const std::string& address, uint16_t port,
    const std::vector<std::vector<uint8_t>>& datagrams, int tries = 3, uint8_t dscp = 0);

// Sends `data` from `fd` as datagrams of `segment` bytes with one segmented send (UDP_SEGMENT),
// as QUIC stacks do; where the route's device refuses that (EIO: no checksum offload), one by
// one, as they then do. A segment of 0 sends one datagram.
bool sendRun(int fd, const sockaddr_in& to, const std::vector<uint8_t>& data, size_t segment);

// What `fd` receives until `count` datagrams came or its receive time-out passed without one;
// `from` is where the last came from.
std::vector<std::vector<uint8_t>> receiveDatagrams(int fd, size_t count, sockaddr_in* from);

}  // namespace vantrelo::netns
