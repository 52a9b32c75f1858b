#include "engine/stack/nat_stack.h"

#include <algorithm>
#include <future>
#include <vector>

#include "engine/io/descriptor_limit.h"
#include "engine/io/keepalive.h"
#include "engine/io/readable_watch.h"
#include "engine/io/tcp_stream.h"
#include "engine/io/thread_priority.h"
#include "engine/log/logger.h"
#include "engine/packet/ipv6_packet.h"
#include "engine/packet/segments.h"
#include "engine/process/socket_diag.h"
#include "engine/tun/queue_steering.h"
#include "engine/tun/tun_device.h"

namespace vantun {

namespace {

constexpr auto kExpireInterval = std::chrono::seconds(5);
constexpr int kDeviceSendBuffer = 256 * 1024;
// The most datagrams one run written into the device holds, and its most payload bytes (an IPv4
// packet's 65,535 less its headers).
constexpr size_t kMaxSegmentsPerRun = 64;
constexpr size_t kMaxRunPayload = 0xffff - packet::kIpv4HeaderSize - packet::kUdpHeaderSize;

}  // namespace

std::optional<packet::Ipv4Address> NatStack::peerAddress(const packet::Ipv4Prefix& device) {
  if (device.length > 30) return std::nullopt;
  for (uint32_t candidate : {device.address.value + 1, device.address.value - 1}) {
    packet::Ipv4Address address{candidate};
    if (device.contains(address) && address != device.network() && address != device.broadcast() &&
        address != device.address) {
      return address;
    }
  }
  return std::nullopt;
}

NatStack::NatStack(TunDevice& device, asio::io_context& io, Logger& logger, StackSettings settings,
                   PacketSink& sink)
    : device_(device),
      io_(io),
      logger_(logger),
      settings_(std::move(settings)),
      sink_(sink),
      expireTimer_(io),
      nat_([this] {
        stack::TcpNatTable::Limits limits;
        limits.listeners = settings_.listeners;
        limits.firstPort = settings_.firstPeerPort;
        limits.lastPort = settings_.lastPeerPort;
        return limits;
      }()),
      udpDrops_(logger, "stack", "UDP datagrams (the loop is behind)") {}

NatStack::~NatStack() {
  // The loop has ended by now: its datagram reading ends with it, nothing is posted to it.
  stopping_ = true;
  device_.interrupt();
  joinPacketThreads();
}

vantrelo::Status NatStack::start() {
  auto peer = peerAddress(settings_.device);
  if (!peer) {
    return vantrelo::Error{"stack: address " + settings_.device.text() +
                           " leaves no free address in its prefix (use a prefix of /30 or wider)"};
  }
  peer_ = *peer;
  // A connection is known by its listener and its peer port: each listener adds a range of
  // pairs, so closed connections lingering by the ten thousand leave new ones room.
  for (size_t i = 0; i < std::max<size_t>(settings_.listeners, 1); ++i) {
    std::error_code error;
    asio::ip::tcp::endpoint local(asio::ip::address_v4(settings_.device.address.value), 0);
    asio::ip::tcp::acceptor& acceptor = acceptors_.emplace_back(io_);
    acceptor.open(local.protocol(), error);
    // The connections' sockets (they inherit it) keep little unacknowledged data in flight: what
    // is in flight waits in the device's queue, and every datagram read from the device after it
    // with it. The link inside the machine needs little to stay full.
    if (!error) acceptor.set_option(asio::socket_base::send_buffer_size(kDeviceSendBuffer), error);
    if (!error) acceptor.bind(local, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
      return vantrelo::Error{"stack: listener on " + local.address().to_string() + ": " +
                             error.message()};
    listenerEndpoints_.push_back({settings_.device.address, acceptor.local_endpoint().port()});
  }
  // Two descriptors per connection; the translation pairs bound them as well.
  auto descriptors = descriptorLimit();
  capacity_ =
      std::min(nat_.capacity(), descriptors ? stack::ConnectionShares::connectionsFor(*descriptors)
                                            : nat_.capacity());
  if (settings_.kernelTranslation) {
    auto loaded = KernelTranslation::load(device_.index());
    vantrelo::Status failed =
        loaded ? (*loaded)->attach(settings_.kernelHook) : vantrelo::Status(loaded.error());
    if (failed) {
      logger_.debug("stack", failed->text, ": every segment crosses the engine");
    } else {
      kernel_ = std::move(*loaded);
      logger_.debug("stack", "carried connections are translated by the system");
    }
  }
  for (size_t i = 0; i < acceptors_.size(); ++i) asio::co_spawn(io_, acceptLoop(i), asio::detached);
  asio::co_spawn(io_, expireLoop(), asio::detached);
  for (size_t queue = 0; queue < device_.queueCount(); ++queue) {
    // The loop that carries the datagrams' flows reads them itself: no thread has to wake it.
    // The bulk queue is read by the loop whose relays make its segments and take its
    // acknowledgements: a download then wakes one thread where it woke two.
    asio::io_context* loop = queue == kDatagramQueue ? &io_ : bulkIo_;
    if (loop && startQueueOnLoop(queue, *loop)) continue;
    packetThreads_.emplace_back([this, queue] { packetLoop(queue); });
  }
  logger_.info("stack", kStackName, ": listeners ", listenerEndpoints_.front().text(), " and ",
               listenerEndpoints_.size() - 1, " more, peer ", peer_.text(), ", up to ", capacity_,
               " connections");
  return vantrelo::ok();
}

bool NatStack::startQueueOnLoop(size_t queue, asio::io_context& io) {
  auto watch = ReadableWatch::make(io, device_.queueDescriptor(queue));
  if (!watch) return false;
  std::function<void()> ended = [] {};
  if (&io != &io_) {
    // A reader on another thread's loop is waited for when packets stop.
    {
      std::lock_guard lock(readersMutex_);
      ++otherLoopReadersRunning_;
    }
    ended = [this] {
      std::lock_guard lock(readersMutex_);
      --otherLoopReadersRunning_;
      readersEnded_.notify_all();
    };
  }
  asio::co_spawn(io, queueLoop(queue, io, *watch, std::move(ended)), asio::detached);
  loopReaders_.push_back({&io, queue, std::move(watch)});
  return true;
}

void NatStack::waitUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  uint64_t seen = packetsRead_.load();
  // The connections' resets cross the bulk queue, read by a packet thread or another loop.
  bool bulkRead = !packetThreads_.empty() ||
                  std::any_of(loopReaders_.begin(), loopReaders_.end(),
                              [this](const LoopReader& reader) { return reader.io != &io_; });
  while (std::chrono::steady_clock::now() < deadline && bulkRead) {
    std::this_thread::sleep_for(quiet);
    uint64_t now = packetsRead_.load();
    if (now == seen) return;
    seen = now;
  }
}

void NatStack::stopPackets() {
  stopping_ = true;
  device_.interrupt();
  for (auto& reader : loopReaders_) {
    if (reader.io == &io_) {
      asio::post(io_, [watch = reader.watch.get()] { watch->cancel(); });
      continue;
    }
    // Another thread's loop runs until its owner ends it: the cancel is done when this returns.
    // That loop may not have read yet the resets its relays' aborts just sent; it reads what the
    // queue holds first, so they reach their applications before the device goes.
    std::promise<void> cancelled;
    asio::post(*reader.io, [&] {
      std::vector<uint8_t> buffer(65536);
      PacketOffload offload;
      for (size_t taken = 0; taken < kMaxDrainedAtStop; ++taken) {
        auto n = device_.readQueueNow(reader.queue, buffer, offload);
        if (!n || *n == 0) break;
        handlePacket({buffer.data(), *n}, offload);
      }
      reader.watch->cancel();
      cancelled.set_value();
    });
    cancelled.get_future().wait();
  }
  joinPacketThreads();
  // A reader on another thread's loop has stopped when this returns, as a packet thread has, and
  // its watch goes now, while that loop is still there. The main loop's reader ends with that
  // loop, which its owner stops after this.
  std::unique_lock lock(readersMutex_);
  readersEnded_.wait(lock, [this] { return otherLoopReadersRunning_ == 0; });
  std::erase_if(loopReaders_, [this](const LoopReader& reader) { return reader.io != &io_; });
}

void NatStack::joinPacketThreads() {
  for (auto& thread : packetThreads_) {
    if (thread.joinable()) thread.join();
  }
  packetThreads_.clear();
}

void NatStack::reportDeviceFailure(const vantrelo::Error& error) {
  // Every reader of the device sees it fail; the owner hears of it once.
  if (deviceFailed_ && !deviceFailureReported_.exchange(true)) deviceFailed_(error);
}

void NatStack::stopListener() {
  std::error_code ignored;
  for (auto& acceptor : acceptors_) acceptor.close(ignored);
  expireTimer_.cancel();
}

void NatStack::packetLoop(size_t queue) {
  // With a queue of their own, datagrams are read elsewhere: this thread carries bulk.
  if (device_.queueCount() > 1 && queue != kDatagramQueue) {
    if (auto failed = yieldToDatagrams()) logger_.debug("stack", failed->text);
  }
  // Room for the largest IPv4 packet (and so for a 64 KiB segment), whatever the MTU.
  std::vector<uint8_t> buffer(65536);
  PacketOffload offload;
  while (!stopping_) {
    auto n = device_.readQueue(queue, buffer, offload);
    if (!n) {
      // The device is gone or broken: no packet will cross it again.
      reportDeviceFailure(n.error());
      return;
    }
    if (*n == 0) return;
    packetsRead_.fetch_add(1, std::memory_order_relaxed);
    handlePacket({buffer.data(), *n}, offload);
  }
}

Task<void> NatStack::queueLoop(size_t queue, asio::io_context& io, ReadableWatch& watch,
                               std::function<void()> ended) {
  struct OnEnd {
    std::function<void()> call;
    ~OnEnd() { call(); }
  } onEnd{std::move(ended)};
  // Datagrams read by the main loop go to their flows at once; from another loop they are posted.
  const bool onLoop = &io == &io_;
  std::vector<uint8_t> buffer(65536);
  PacketOffload offload;
  for (;;) {
    // A bounded batch per turn: a flood cannot keep the loop from its other work.
    // A run of datagrams counts as the datagrams it holds.
    size_t taken = 0;
    while (taken < kQueueBatch && !stopping_) {
      auto n = device_.readQueueNow(queue, buffer, offload);
      if (!n) {
        reportDeviceFailure(n.error());
        co_return;
      }
      if (*n == 0) break;
      packetsRead_.fetch_add(1, std::memory_order_relaxed);
      taken += packet::segmentCount(*n, offload.udpSegmentSize);
      handlePacket({buffer.data(), *n}, offload, onLoop);
    }
    if (stopping_) co_return;
    if (taken >= kQueueBatch) {
      co_await asio::post(io, asio::use_awaitable);
      continue;
    }
    // Read until empty above, so the next packet wakes the watch.
    if (co_await watch.readable() || stopping_) co_return;
  }
}

void NatStack::handlePacket(std::span<uint8_t> bytes, const PacketOffload& offload, bool onLoop) {
  if (!bytes.empty() && bytes[0] >> 4 == 6) {
    // Only strict_route sends IPv6 here: it ends as at an unreachable network, at once, so that
    // applications fall back to IPv4 instead of waiting.
    uint8_t answer[1280];
    size_t n = packet::writeIcmpv6Unreachable(answer, bytes);
    if (n > 0) deliver({answer, n});
    return;
  }
  auto info = packet::parseIpv4(bytes);
  if (!info || info->fragment) return;  // malformed, fragments: dropped
  bytes = bytes.first(info->totalLength);
  if (info->protocol == packet::kProtocolTcp) {
    handleTcp(bytes, *info, offload);
  } else if (info->protocol == packet::kProtocolUdp) {
    Metadata metadata;
    metadata.network = Network::udp;
    metadata.inbound = settings_.inboundTag;
    metadata.source = info->source;
    metadata.destination = info->destination;
    metadata.dscp = info->dscp;
    std::span<const uint8_t> datagram =
        bytes.subspan(info->payloadOffset, info->payloadEnd - info->payloadOffset);
    // An application's segmented send, whole: its datagrams go on as one run.
    size_t segmentSize = offload.udpSegmentSize;
    if (onLoop) {
      sink_.onUdp(std::move(metadata), datagram, segmentSize);
      return;
    }
    size_t size = datagram.size();
    if (udpPending_ >= kMaxPendingUdp || udpPendingBytes_ + size > kMaxPendingUdpBytes) {
      // Datagrams come from one queue's thread; the lock keeps the count whole whatever the
      // steering did, and costs nothing on this rare path.
      std::lock_guard lock(udpDropsMutex_);
      udpDrops_.add();
      return;
    }
    ++udpPending_;
    udpPendingBytes_ += size;
    std::vector<uint8_t> payload(datagram.begin(), datagram.end());
    asio::post(io_, [this, metadata = std::move(metadata), payload = std::move(payload),
                     segmentSize]() mutable {
      --udpPending_;
      udpPendingBytes_ -= payload.size();
      sink_.onUdp(std::move(metadata), payload, segmentSize);
    });
  }
  // ICMP and the rest are not forwarded.
}

void NatStack::handleTcp(std::span<uint8_t> bytes, const packet::PacketInfo& info,
                         const PacketOffload& offload) {
  auto listener = info.destination.address == peer_ ? listenerAt(info.source) : std::nullopt;
  if (listener) {
    // A listener's side of a connection: back to the application.
    const stack::TcpNatTable::Mapping* mapping;
    packet::Endpoint source, destination;
    {
      std::lock_guard lock(natMutex_);
      mapping = nat_.find(stack::peerTuple(*listener, info.destination.port));
      if (mapping) {
        source = mapping->destination;
        destination = mapping->source;
      }
    }
    if (!mapping) return;
    packet::rewriteEndpoints(bytes, info, source, destination, offload.checksumPending);
    deliver(bytes, offload);
    return;
  }
  const stack::ConnectionKey key{info.source, info.destination};
  const auto segment = stack::TcpNatTable::segmentOf(info.tcpFlags);
  bool weigh = false;
  std::optional<stack::PeerTuple> tuple;
  {
    std::lock_guard lock(natMutex_);
    weigh = segment == stack::TcpNatTable::Segment::opening &&
            stack::ConnectionShares::underPressure(nat_.liveCount(), capacity_) &&
            !nat_.carries(key, segment);
    if (!weigh) tuple = nat_.fromApplication(key, segment, stack::TcpNatTable::Clock::now());
  }
  if (weigh && !refusedForShare(info)) {
    std::lock_guard lock(natMutex_);
    tuple = nat_.fromApplication(key, segment, stack::TcpNatTable::Clock::now());
  }
  if (!tuple) {
    // Not a connection we know (the engine restarted, or no pair is free), or its owner is
    // over its share: tell the application at once instead of letting it wait.
    if (info.tcpFlags & packet::kTcpRst) return;
    uint8_t reset[packet::kIpv4HeaderSize + packet::kTcpHeaderSize];
    size_t n = packet::writeTcpReset(reset, info, bytes);
    if (n > 0) deliver({reset, n});
    return;
  }
  packet::rewriteEndpoints(bytes, info, peerEndpoint(*tuple),
                           listenerEndpoints_[stack::listenerOf(*tuple)], offload.checksumPending);
  deliver(bytes, offload);
}

std::optional<size_t> NatStack::listenerAt(const packet::Endpoint& endpoint) const {
  for (size_t i = 0; i < listenerEndpoints_.size(); ++i) {
    if (listenerEndpoints_[i] == endpoint) return i;
  }
  return std::nullopt;
}

bool NatStack::refusedForShare(const packet::PacketInfo& info) {
  // The owner is the uid of the application's socket, still connecting. One that cannot be
  // learned (gone already, or a system that does not say) is not refused for its share.
  auto owner = querySocket(Network::tcp, info.source, info.destination);
  if (!owner) {
    logger_.debug("stack", "owner of a new connection: ", owner.error().text);
    return false;
  }
  auto now = stack::ConnectionShares::Clock::now();
  std::lock_guard lock(sharesMutex_);
  if (shares_.stale(now)) {
    auto counts = countTcpOwners(settings_.device.address, peer_);
    if (!counts) {
      logger_.debug("stack", counts.error().text);
      return false;
    }
    shares_.setCounts(std::move(*counts), now);
  }
  if (!shares_.refuses(owner->uid)) return false;
  if (auto report = shares_.refused(owner->uid, now)) logger_.warn("stack", *report);
  return true;
}

void NatStack::deliver(std::span<const uint8_t> packet, const PacketOffload& offload) {
  if (auto failed = device_.write(packet, offload)) writeFailed(*failed);
}

void NatStack::writeFailed(const vantrelo::Error& failed) {
  uint64_t count = writeFailures_.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  int64_t last = writeFailureLogged_.load(std::memory_order_relaxed);
  if (now - last < 1000 || !writeFailureLogged_.compare_exchange_strong(last, now)) return;
  logger_.warn("stack", failed.text, " (", count, " packets dropped so far)");
}

Task<void> NatStack::acceptLoop(size_t listener) {
  asio::ip::tcp::acceptor& acceptor = acceptors_[listener];
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) {
      // Out of descriptors and the like: keep serving once the condition passes.
      logger_.warn("stack", "accept: ", error.message());
      asio::steady_timer pause(io_, std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    accepted(std::move(socket), listener);
  }
}

void NatStack::accepted(asio::ip::tcp::socket socket, size_t listener) {
  std::error_code error;
  auto remote = socket.remote_endpoint(error);
  if (error || !remote.address().is_v4() || remote.address().to_v4().to_uint() != peer_.value) {
    return;  // not through the device: something local connected to the listener itself
  }
  const stack::PeerTuple tuple = stack::peerTuple(listener, remote.port());
  std::optional<stack::TcpNatTable::Mapping> mapping;
  {
    std::lock_guard lock(natMutex_);
    mapping = nat_.claim(tuple);
  }
  if (!mapping) return;
  if (auto failed = enableKeepalive(socket.native_handle())) logger_.debug("stack", failed->text);
  Metadata metadata;
  metadata.network = Network::tcp;
  metadata.inbound = settings_.inboundTag;
  metadata.source = mapping->source;
  metadata.destination = mapping->destination;
  uint32_t generation = mapping->generation;
  if (kernel_) translateInKernel(tuple, *mapping);
  sink_.onTcp(
      std::move(metadata), std::make_unique<TcpStream>(std::move(socket)),
      [this, tuple, generation, source = mapping->source, destination = mapping->destination] {
        // Segments after the end, the close's last ones, are the reader's again: it
        // translates them while the mapping lingers.
        if (kernel_) stopTranslatingInKernel(tuple, source, destination);
        std::lock_guard lock(natMutex_);
        nat_.release(tuple, generation, stack::TcpNatTable::Clock::now());
      });
}

void NatStack::translateInKernel(stack::PeerTuple tuple,
                                 const stack::TcpNatTable::Mapping& mapping) {
  // Segments the reader has not taken yet are translated there still: the first of the
  // system's may overtake them, which TCP puts back in order.
  const packet::Endpoint peer = peerEndpoint(tuple);
  const packet::Endpoint& listener = listenerEndpoints_[stack::listenerOf(tuple)];
  auto failed = kernel_->add({mapping.source, mapping.destination}, {peer, listener});
  if (!failed) failed = kernel_->add({listener, peer}, {mapping.destination, mapping.source});
  if (failed) {
    // The table is full: this connection's segments cross the engine.
    stopTranslatingInKernel(tuple, mapping.source, mapping.destination);
    logger_.debug("stack", failed->text);
  }
}

void NatStack::stopTranslatingInKernel(stack::PeerTuple tuple, const packet::Endpoint& source,
                                       const packet::Endpoint& destination) {
  kernel_->remove({source, destination});
  kernel_->remove({listenerEndpoints_[stack::listenerOf(tuple)], peerEndpoint(tuple)});
}

Task<void> NatStack::expireLoop() {
  for (;;) {
    expireTimer_.expires_after(kExpireInterval);
    auto [error] = co_await expireTimer_.async_wait(kNoThrow);
    if (error) co_return;
    std::lock_guard lock(natMutex_);
    nat_.expire(stack::TcpNatTable::Clock::now());
  }
}

void NatStack::sendUdp(const packet::Endpoint& from, const packet::Endpoint& to,
                       std::span<const uint8_t> payload, size_t segmentSize) {
  // Every reply passes here: one buffer per thread instead of one per datagram.
  static thread_local std::vector<uint8_t> packet;
  auto one = [&](std::span<const uint8_t> datagram) {
    packet.resize(packet::kIpv4HeaderSize + packet::kUdpHeaderSize + datagram.size());
    size_t n = packet::writeUdpPacket(packet, from, to, datagram);
    if (n > 0) deliver({packet.data(), n});
  };
  if (packet::segmentCount(payload.size(), segmentSize) < 2 ||
      !udpRunsIntoDevice_.load(std::memory_order_relaxed)) {
    packet::forEachSegment(payload, segmentSize, one);
    return;
  }
  // Runs of whole datagrams, each within what one packet and the system take.
  size_t most = std::min(kMaxSegmentsPerRun, kMaxRunPayload / segmentSize) * segmentSize;
  for (size_t at = 0; at < payload.size(); at += most) {
    auto run = payload.subspan(at, std::min(most, payload.size() - at));
    if (run.size() <= segmentSize || !udpRunsIntoDevice_.load(std::memory_order_relaxed)) {
      packet::forEachSegment(run, segmentSize, one);
      continue;
    }
    packet.resize(packet::kIpv4HeaderSize + packet::kUdpHeaderSize + run.size());
    size_t n = packet::writeUdpPacket(packet, from, to, run, true);
    if (n == 0) continue;
    auto written =
        device_.writeUdpSegments({packet.data(), n}, packet::kIpv4HeaderSize, segmentSize);
    if (!written) {
      writeFailed(written.error());
      continue;
    }
    if (*written) continue;
    if (udpRunsIntoDevice_.exchange(false))
      logger_.debug("stack", "the device takes no runs of datagrams: replies go one by one");
    packet::forEachSegment(run, segmentSize, one);
  }
}

}  // namespace vantun
