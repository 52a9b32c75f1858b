// A thread and event loop of their own for the relays that only move bytes between two kernel
// sockets (a connection on "direct"). A download keeps such a relay busy; on the loop that also
// carries datagrams it would make every datagram and reply wait its turn.
#pragma once

#include <asio/io_context.hpp>
#include <thread>

namespace vantun {

class RelayThread {
 public:
  RelayThread();
  // Stops the loop; relays still on it are destroyed with it (end them first).
  ~RelayThread();
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;

  asio::io_context& context() { return io_; }

 private:
  asio::io_context io_{1};
  std::thread thread_;
};

}  // namespace vantun
