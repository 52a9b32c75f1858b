// Echo servers on loopback for the interop tests, and a blocking client socket whose reads end
// after a bound instead of hanging.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "engine/proxy/bytes.h"

namespace vantun::proxy::testing {

// Echoes every TCP connection until the client half-closes, then closes its side.
class TcpEcho {
 public:
  TcpEcho();
  ~TcpEcho();
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
};

// Sends every datagram back to its sender, prefixed with "echo:".
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers nothing; tells who sent each datagram, as a game server would see it.
class UdpWitness {
 public:
  struct Heard {
    uint16_t port = 0;  // the sender's (all senders are on loopback)
    Bytes data;
  };
  UdpWitness();
  ~UdpWitness();
  UdpWitness(const UdpWitness&) = delete;
  UdpWitness& operator=(const UdpWitness&) = delete;
  uint16_t port() const { return port_; }
  // The next datagram, waiting up to `timeoutMs`; nullopt when none came.
  std::optional<Heard> next(int timeoutMs = 5000);

 private:
  int socket_ = -1;
  uint16_t port_ = 0;
};

class Client {
 public:
  // Connects to 127.0.0.1:port; reads give up after `timeoutMs` without bytes.
  explicit Client(uint16_t port, int timeoutMs = 5000);
  ~Client();
  bool connected() const { return fd_ >= 0; }

  bool send(ByteView bytes);
  void shutdownWrite();
  // Appends what arrives (at most 64 KiB per call) to `into`; 0 at the end of the stream,
  // -1 on a time-out or error.
  long receive(Bytes& into);

 private:
  int fd_ = -1;
};

}  // namespace vantun::proxy::testing
