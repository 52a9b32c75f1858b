// The device on Linux: /dev/net/tun in TUN mode without packet information, configured over
// rtnetlink. Not persistent, so the kernel removes it when its descriptor closes, also when the
// process is killed. With offloads, every packet carries a virtio_net_hdr in front (IFF_VNET_HDR)
// and the device takes TCP segmentation and checksums (TUNSETOFFLOAD): the kernel hands over
// segments of up to 64 KiB with the checksum left to finish, and takes them back the same way.
// Where the kernel allows, the device has two queues (IFF_MULTI_QUEUE) and a steering program
// puts datagrams on the second, so that they are not read behind a download's segments.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/log/logger.h"
#include "engine/netlink/netlink_linux.h"
#include "engine/packet/address.h"
#include "engine/tun/queue_steering.h"
#include "engine/tun/tun_device.h"

namespace vantun {

namespace {

// The header in front of each packet with IFF_VNET_HDR: the kernel's struct virtio_net_hdr
// (linux/virtio_net.h), in the host's byte order, declared here without the kernel's types.
struct VirtioNetHeader {
  uint8_t flags;
  uint8_t gsoType;
  uint16_t headerLength;
  uint16_t gsoSize;
  uint16_t checksumStart;
  uint16_t checksumOffset;
};
constexpr uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr uint8_t kGsoUdpL4 = 5;       // VIRTIO_NET_HDR_GSO_UDP_L4
constexpr uint16_t kUdpChecksumOffset = 6;
constexpr size_t kUdpHeaderSize = 8;
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

using vantrelo::Error;
using vantrelo::Result;
using vantrelo::Status;

class LinuxTunDevice final : public TunDevice {
 public:
  // `queues`: one descriptor per queue, queue 0 first.
  LinuxTunDevice(std::vector<int> queues, int wake, std::string name, int index, bool offload)
      : queues_(std::move(queues)),
        wake_(wake),
        name_(std::move(name)),
        index_(index),
        offload_(offload) {}
  ~LinuxTunDevice() override {
    for (int fd : queues_) ::close(fd);
    ::close(wake_);
  }

  const std::string& name() const override { return name_; }
  int index() const override { return index_; }
  size_t queueCount() const override { return queues_.size(); }

  Result<size_t> read(std::span<uint8_t> buffer, PacketOffload& offload) override {
    return readQueue(0, buffer, offload);
  }

  Result<size_t> readQueue(size_t queue, std::span<uint8_t> buffer,
                           PacketOffload& offload) override {
    if (queue >= queues_.size()) return Error{"tun: no queue " + std::to_string(queue)};
    for (;;) {
      if (interrupted_.load(std::memory_order_relaxed)) return size_t{0};
      auto n = readQueueNow(queue, buffer, offload);
      if (!n || *n > 0) return n;
      // Nothing queued: sleep until a packet or interrupt() arrives.
      pollfd waits[2] = {{queues_[queue], POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0 && errno != EINTR)
        return netlink::systemError("tun poll", errno);
    }
  }

  intptr_t queueDescriptor(size_t queue) const override {
    return queue < queues_.size() ? queues_[queue] : -1;
  }

  Result<size_t> readQueueNow(size_t queue, std::span<uint8_t> buffer,
                              PacketOffload& offload) override {
    static_assert(sizeof(VirtioNetHeader) == sizeof offload.raw);
    if (queue >= queues_.size()) return Error{"tun: no queue " + std::to_string(queue)};
    int fd = queues_[queue];
    iovec parts[2] = {{offload.raw.data(), offload.raw.size()}, {buffer.data(), buffer.size()}};
    for (;;) {
      ssize_t n = offload_ ? ::readv(fd, parts, 2) : ::read(fd, buffer.data(), buffer.size());
      if (offload_ && n >= static_cast<ssize_t>(offload.raw.size())) {
        VirtioNetHeader header;
        std::memcpy(&header, offload.raw.data(), sizeof header);
        offload.checksumPending = (header.flags & kNeedsChecksum) != 0;
        offload.udpSegmentSize = header.gsoType == kGsoUdpL4 ? header.gsoSize : 0;
        n -= static_cast<ssize_t>(offload.raw.size());
        if (n > 0) return static_cast<size_t>(n);
        continue;
      }
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return netlink::systemError("tun read", errno);
      return size_t{0};
    }
  }

  Status write(std::span<const uint8_t> packet, const PacketOffload& offload) override {
    iovec parts[2] = {{const_cast<uint8_t*>(offload.raw.data()), offload.raw.size()},
                      {const_cast<uint8_t*>(packet.data()), packet.size()}};
    int fd = queues_[0];
    for (;;) {
      ssize_t n = offload_ ? ::writev(fd, parts, 2) : ::write(fd, packet.data(), packet.size());
      if (n >= 0) return vantrelo::ok();
      if (errno == EINTR) continue;
      // The system is short of room for it: the packet is dropped, as a router would.
      if (errno == EAGAIN || errno == ENOBUFS || errno == ENOMEM) return vantrelo::ok();
      return netlink::systemError("tun write", errno);
    }
  }

  Result<bool> writeUdpSegments(std::span<const uint8_t> packet, size_t transportOffset,
                                size_t segmentSize) override {
    if (!offload_ || segmentSize == 0 || segmentSize > 0xffff) return false;
    VirtioNetHeader header{};
    header.flags = kNeedsChecksum;
    header.gsoType = kGsoUdpL4;
    header.headerLength = static_cast<uint16_t>(transportOffset + kUdpHeaderSize);
    header.gsoSize = static_cast<uint16_t>(segmentSize);
    header.checksumStart = static_cast<uint16_t>(transportOffset);
    header.checksumOffset = kUdpChecksumOffset;
    iovec parts[2] = {{&header, sizeof header},
                      {const_cast<uint8_t*>(packet.data()), packet.size()}};
    for (;;) {
      if (::writev(queues_[0], parts, 2) >= 0) return true;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == ENOBUFS || errno == ENOMEM) return true;  // dropped
      // A kernel that takes no UDP segmentation from a device's writer refuses the header.
      if (errno == EINVAL) return false;
      return netlink::systemError("tun write", errno);
    }
  }

  void interrupt() override {
    // The wake descriptor is never read: it stays readable, so every reader's poll returns.
    interrupted_.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

 private:
  std::vector<int> queues_;
  int wake_;
  std::string name_;
  int index_;
  bool offload_;
  std::atomic<bool> interrupted_{false};
};

// A descriptor of the device `request` names (the first one creates it), or -errno.
int openQueue(ifreq& request) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

// Gives the device its datagram queue: a second descriptor, and the program that steers
// datagrams to it. Returns the second descriptor, or -1: one queue, the reason logged at debug.
int addDatagramQueue(int first, ifreq request, Logger& logger) {
  request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_TUN_EXCL);
  int second = openQueue(request);
  if (second < 0) {
    logger.debug("tun", "one queue: second queue: ", std::strerror(-second));
    return -1;
  }
  auto program = loadQueueSteering();
  int attached = program ? ::ioctl(first, TUNSETSTEERINGEBPF, &program.value()) : -1;
  int error = errno;
  if (program) ::close(*program);  // the device holds the program itself
  if (!program || attached != 0) {
    // Queue 0 alone is left, and takes every packet.
    ::close(second);
    logger.debug(
        "tun", "one queue: ",
        program ? "queue steering: " + std::string(std::strerror(error)) : program.error().text);
    return -1;
  }
  logger.debug("tun", "datagrams on a queue of their own");
  return second;
}

Status addAddress(netlink::Socket& socket, int index, const std::string& text, Logger& logger) {
  auto prefix = packet::Ipv4Prefix::parse(text);
  if (!prefix) return Error{"tun: address \"" + text + "\" is not an IPv4 prefix"};
  ifaddrmsg family{};
  family.ifa_family = AF_INET;
  family.ifa_prefixlen = prefix->length;
  family.ifa_index = static_cast<uint32_t>(index);
  netlink::Message message(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, family);
  uint32_t address = htonl(prefix->address.value);
  message.attribute(IFA_LOCAL, &address, sizeof address);
  message.attribute(IFA_ADDRESS, &address, sizeof address);
  if (prefix->length < 31) {
    uint32_t broadcast = htonl(prefix->broadcast().value);
    message.attribute(IFA_BROADCAST, &broadcast, sizeof broadcast);
  }
  if (auto failed = socket.request(message))
    return Error{"tun: address " + text + ": " + failed->text};
  logger.debug("tun", "address ", text, " added");
  return vantrelo::ok();
}

Status setMtuAndUp(netlink::Socket& socket, int index, uint32_t mtu, Logger& logger) {
  ifinfomsg family{};
  family.ifi_family = AF_UNSPEC;
  family.ifi_index = index;
  family.ifi_flags = IFF_UP;
  family.ifi_change = IFF_UP;
  netlink::Message message(RTM_NEWLINK, 0, family);
  message.attributeU32(IFLA_MTU, mtu);
  if (auto failed = socket.request(message)) return Error{"tun: mtu and up: " + failed->text};
  logger.debug("tun", "mtu ", mtu, ", up");
  return vantrelo::ok();
}

}  // namespace

Result<std::unique_ptr<TunDevice>> TunDevice::open(const TunSettings& settings, Logger& logger) {
  if (settings.name.empty() || settings.name.size() >= IFNAMSIZ) {
    return Error{"tun: interface name \"" + settings.name + "\" must have 1 to 15 characters"};
  }
  ifreq request{};
  std::memcpy(request.ifr_name, settings.name.data(), settings.name.size());
  short flags = IFF_TUN | IFF_NO_PI | (settings.offload ? IFF_VNET_HDR : 0);
  // Exclusive: a device of that name that exists already (another engine's) must not gain a
  // queue, which would take part of its packets.
  request.ifr_flags = static_cast<short>(flags | IFF_MULTI_QUEUE | IFF_TUN_EXCL);
  int fd = openQueue(request);
  bool multiQueue = fd >= 0;
  if (fd == -EINVAL) {
    // A kernel without multi-queue devices.
    request.ifr_flags = static_cast<short>(flags | IFF_TUN_EXCL);
    fd = openQueue(request);
  }
  if (fd < 0) return netlink::systemError("tun: create " + settings.name, -fd);
  logger.debug("tun", "device ", settings.name, " created",
               settings.offload ? ", with offloads" : "");
  if (settings.offload) {
    int headerSize = sizeof(VirtioNetHeader);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &headerSize) != 0) {
      // Every packet carries the header from here on: its size must be the one we read.
      int error = errno;
      ::close(fd);
      return netlink::systemError("tun: header size of " + settings.name, error);
    }
    // Without the offloads the device still works, one MTU-sized packet at a time (with the
    // header, left empty by the system). UDP segmentation needs Linux 6.2; without it an
    // application's segmented send reaches the device already cut.
    unsigned long tcp = TUN_F_CSUM | TUN_F_TSO4;
    if (settings.udpOffload && ::ioctl(fd, TUNSETOFFLOAD, tcp | TUN_F_USO4 | TUN_F_USO6) == 0) {
      logger.debug("tun", "UDP segmentation offload: runs of datagrams cross whole");
    } else {
      if (settings.udpOffload)
        logger.debug("tun", "no UDP segmentation offload: ", std::strerror(errno));
      if (::ioctl(fd, TUNSETOFFLOAD, tcp) != 0)
        logger.warn("tun", "offloads off: ", std::strerror(errno));
    }
  }
  std::vector<int> queues{fd};
  if (multiQueue) {
    if (int second = addDatagramQueue(fd, request, logger); second >= 0) queues.push_back(second);
  } else {
    logger.debug("tun", "one queue: no multi-queue devices");
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int error = errno;
    for (int queue : queues) ::close(queue);
    return netlink::systemError("tun: eventfd", error);
  }
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int indexError = probe < 0 || ::ioctl(probe, SIOCGIFINDEX, &request) != 0 ? errno : 0;
  if (probe >= 0) ::close(probe);
  // From here the device object owns the descriptors: any failure removes the device again.
  auto device = std::make_unique<LinuxTunDevice>(std::move(queues), wake, settings.name,
                                                 request.ifr_ifindex, settings.offload);
  if (indexError != 0) return netlink::systemError("tun: index of " + settings.name, indexError);
  int index = request.ifr_ifindex;

  auto socket = netlink::Socket::open();
  if (!socket) return socket.error();
  for (const auto& address : settings.addresses) {
    if (auto failed = addAddress(*socket, index, address, logger)) return *failed;
  }
  if (auto failed = setMtuAndUp(*socket, index, settings.mtu, logger)) return *failed;
  return std::unique_ptr<TunDevice>(std::move(device));
}

}  // namespace vantun
