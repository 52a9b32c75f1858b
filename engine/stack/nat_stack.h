// The packet layer "vantun-nat": terminates the TCP connections and UDP flows that arrive on the
// device. TCP is handed to the kernel by address translation on the device: an application's
// SYN to D:Q from A:P is rewritten to come from the prefix's free address (peer:N) and to go to
// one of the engine's own listeners on the device address, so the system's TCP accepts it for the
// engine; replies are rewritten back. Once the listener has accepted a connection, the system
// rewrites its segments itself where it can (kernel_translation.h), and only its SYNs, RSTs and
// last segments still cross the engine. UDP datagrams are read in user space and answered by
// packets written into the device. IPv6 is answered as unreachable; other protocols and
// fragments are dropped.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "engine/io/awaitable.h"
#include "engine/log/drop_counter.h"
#include "engine/packet/address.h"
#include "engine/packet/ipv4_packet.h"
#include "engine/stack/connection_shares.h"
#include "engine/stack/kernel_translation.h"
#include "engine/stack/packet_sink.h"
#include "engine/stack/tcp_nat_table.h"
#include "engine/tun/tun_device.h"

namespace vantun {

class Logger;
class ReadableWatch;

inline constexpr std::string_view kStackName = "vantun-nat";

struct StackSettings {
  packet::Ipv4Prefix device;  // the device's own address and prefix: 172.18.0.1/30
  std::string inboundTag;
  // Let the system translate the segments of connections the engine carries, where it can
  // (stack/kernel_translation.h); off, every segment crosses the engine.
  bool kernelTranslation = true;
  KernelTranslation::Hook kernelHook = KernelTranslation::Hook::best;
  // The translation pairs: listeners, and the peer ports of each (stack/tcp_nat_table.h).
  size_t listeners = 8;
  uint16_t firstPeerPort = 1024;
  uint16_t lastPeerPort = 65535;
};

class NatStack {
 public:
  NatStack(TunDevice& device, asio::io_context& io, Logger& logger, StackSettings settings,
           PacketSink& sink);
  ~NatStack();

  // Called once, on a packet thread or a loop, when the device fails for good (it was
  // removed, say): that reader of the device has stopped. Set before start().
  void onDeviceFailure(std::function<void(const vantrelo::Error&)> failed) {
    deviceFailed_ = std::move(failed);
  }

  // The loop of the thread that relays connections between two kernel sockets: the bulk queue
  // is read there too, where the platform lets a loop wait for it. Set before start().
  void readBulkOn(asio::io_context& relays) { bulkIo_ = &relays; }

  // Opens the listener (on the calling thread, before the loop runs) and starts reading each
  // device queue: the datagram queue, where there is one, on the loop, and the bulk queue on the
  // relays' loop when readBulkOn() named one; a queue that no loop can wait for (or with no loop
  // named) gets a packet thread of its own. Datagrams so never wait behind a download's
  // segments.
  vantrelo::Status start();

  // Returns once no packet has crossed the device for `quiet`, or after `limit`: lets the resets
  // of connections just ended reach their applications (and their answers come back).
  void waitUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

  // Stops the packet threads and the loop's reading of the device; stopListener() closes the
  // listener. Both before the loop ends.
  void stopPackets();
  void stopListener();  // on the loop thread

  // Writes a datagram into the device as if `from` had sent it to `to`, or a run of them when
  // `segmentSize` is not 0 (packet/segments.h): as few packets as the device takes. Any thread.
  void sendUdp(const packet::Endpoint& from, const packet::Endpoint& to,
               std::span<const uint8_t> payload, size_t segmentSize = 0);

  // Datagrams handed from the packet thread to the loop and not yet taken: past either bound
  // more are dropped, so a flood cannot outgrow the loop.
  static constexpr size_t kMaxPendingUdp = 1024;
  static constexpr size_t kMaxPendingUdpBytes = 2 << 20;
  // Packets a loop reads from a device queue before it turns to its other work.
  static constexpr size_t kQueueBatch = 64;
  // Packets read from another loop's queue when packets stop (the device's queue holds 500).
  static constexpr size_t kMaxDrainedAtStop = 1024;

  // The free address of the device's prefix that stands for applications towards the listeners.
  static std::optional<packet::Ipv4Address> peerAddress(const packet::Ipv4Prefix& device);

  // Whether the system translates carried connections' segments (set by start()), and how many
  // packets the engine has read from the device.
  bool translatesInKernel() const { return kernel_ != nullptr; }
  uint64_t packetsRead() const { return packetsRead_.load(std::memory_order_relaxed); }

 private:
  void packetLoop(size_t queue);
  void joinPacketThreads();
  void reportDeviceFailure(const vantrelo::Error& error);
  // Writes a packet into the device; a refused one is counted and logged at most once a second.
  void deliver(std::span<const uint8_t> packet, const PacketOffload& offload = {});
  void writeFailed(const vantrelo::Error& failed);
  // A queue read on a loop, where the platform lets a loop wait for it; ends once `watch` is
  // cancelled or the device fails, then calls `ended`.
  Task<void> queueLoop(size_t queue, asio::io_context& io, ReadableWatch& watch,
                       std::function<void()> ended);
  bool startQueueOnLoop(size_t queue, asio::io_context& io);
  // `onLoop`: called on the loop's thread, which takes a datagram at once.
  void handlePacket(std::span<uint8_t> packet, const PacketOffload& offload, bool onLoop = false);
  void handleTcp(std::span<uint8_t> packet, const packet::PacketInfo& info,
                 const PacketOffload& offload);
  Task<void> acceptLoop(size_t listener);
  Task<void> expireLoop();
  void accepted(asio::ip::tcp::socket socket, size_t listener);
  // Which listener an endpoint is, if it is one.
  std::optional<size_t> listenerAt(const packet::Endpoint& endpoint) const;
  // When connections run short, whether the owner of this new one holds more than its share
  // (stack/connection_shares.h). Asks the system only then.
  bool refusedForShare(const packet::PacketInfo& info);
  // Both directions of a carried connection into and out of the system's translation table.
  void translateInKernel(stack::PeerTuple tuple, const stack::TcpNatTable::Mapping& mapping);
  void stopTranslatingInKernel(stack::PeerTuple tuple, const packet::Endpoint& source,
                               const packet::Endpoint& destination);
  packet::Endpoint peerEndpoint(stack::PeerTuple tuple) const {
    return {peer_, stack::portOf(tuple)};
  }

  TunDevice& device_;
  asio::io_context& io_;
  Logger& logger_;
  StackSettings settings_;
  PacketSink& sink_;
  std::vector<packet::Endpoint> listenerEndpoints_;
  packet::Ipv4Address peer_;
  std::vector<asio::ip::tcp::acceptor> acceptors_;
  asio::steady_timer expireTimer_;
  std::mutex natMutex_;
  stack::TcpNatTable nat_;
  // Connections the descriptors allow (set by start()), and the shares kept when they run short.
  size_t capacity_ = 0;
  std::mutex sharesMutex_;
  stack::ConnectionShares shares_;
  std::unique_ptr<KernelTranslation> kernel_;
  std::vector<std::thread> packetThreads_;
  // Queues read on a loop, each watch with its loop; how many readers on another thread's loop
  // still run.
  struct LoopReader {
    asio::io_context* io;
    size_t queue;
    std::unique_ptr<ReadableWatch> watch;
  };
  std::vector<LoopReader> loopReaders_;
  asio::io_context* bulkIo_ = nullptr;
  std::mutex readersMutex_;
  std::condition_variable readersEnded_;
  size_t otherLoopReadersRunning_ = 0;
  std::atomic<bool> deviceFailureReported_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> packetsRead_{0};
  std::function<void(const vantrelo::Error&)> deviceFailed_;
  std::atomic<uint64_t> writeFailures_{0};
  std::atomic<int64_t> writeFailureLogged_{0};  // steady clock, milliseconds
  std::atomic<size_t> udpPending_{0};
  // Runs of reply datagrams go into the device whole until it refuses one (said once, at debug).
  std::atomic<bool> udpRunsIntoDevice_{true};
  std::atomic<size_t> udpPendingBytes_{0};
  std::mutex udpDropsMutex_;
  DropCounter udpDrops_;
};

}  // namespace vantun
