// The virtual network interface: created with a name, addresses and an MTU, brought up, and
// removed again when the object goes. Packets are whole IP packets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace vantun {

struct TunSettings {
  std::string name;                    // "Vantrelo"
  std::vector<std::string> addresses;  // with prefix length: "172.18.0.1/30"
  uint32_t mtu = 1500;
  // Let the system hand over TCP segments of up to 64 KiB with their checksums unfinished, and
  // take them back the same way, where the platform can (far fewer packets per byte); UDP too
  // where the system segments UDP for devices (an application's segmented send arrives whole).
  bool offload = true;
  // Ask for UDP segmentation as well (off only to test the engine without it).
  bool udpOffload = true;
};

// What the system says about a packet beyond its bytes when offloads are on. A packet read with
// it is written back with it (after address translation); packets the engine makes itself are
// written with the default: complete, checksums done.
struct PacketOffload {
  // The transport checksum field holds only the pseudo-header sum; the system finishes it.
  bool checksumPending = false;
  // The platform's own description (segmentation, checksum position), handed back unchanged.
  std::array<uint8_t, 10> raw{};
  // A UDP packet whose payload is a run of datagrams of this size (packet/segments.h); 0: one.
  size_t udpSegmentSize = 0;
};

class Logger;

class TunDevice {
 public:
  // Creates the interface, gives it its addresses and MTU and brings it up; each step is logged
  // at debug as it is made.
  static vantrelo::Result<std::unique_ptr<TunDevice>> open(const TunSettings& settings,
                                                           Logger& logger);

  // Removes the interface (and with it its addresses and the routes through it).
  virtual ~TunDevice() = default;

  virtual const std::string& name() const = 0;
  virtual int index() const = 0;

  // Waits for the next packet and copies it into `buffer` (cut to its size; 65535 bytes always
  // suffice). Returns 0 once interrupt() was called. An error means the device is gone or
  // broken: no later read will succeed. Call from one thread at a time.
  virtual vantrelo::Result<size_t> read(std::span<uint8_t> buffer, PacketOffload& offload) = 0;

  // Queues read separately: 1, or 2 where datagrams come on a queue of their own
  // (kDatagramQueue in queue_steering.h) and the rest on queue 0.
  virtual size_t queueCount() const { return 1; }

  // read() of one queue (queue 0 is what read() reads). Each queue is read by one thread at a
  // time.
  virtual vantrelo::Result<size_t> readQueue(size_t queue, std::span<uint8_t> buffer,
                                             PacketOffload& offload) {
    (void)queue;
    return read(buffer, offload);
  }

  // For an event loop that waits on a queue itself: a descriptor that is readable while the
  // queue holds a packet, or -1 where the platform has none (a thread then reads the queue).
  virtual intptr_t queueDescriptor(size_t queue) const {
    (void)queue;
    return -1;
  }

  // readQueue() without waiting: 0 when nothing is queued. Only where queueDescriptor() is one.
  virtual vantrelo::Result<size_t> readQueueNow(size_t queue, std::span<uint8_t> buffer,
                                                PacketOffload& offload) {
    (void)queue, (void)buffer, (void)offload;
    return size_t{0};
  }

  // Hands one packet to the system as if it had arrived on the interface. Any thread. A packet
  // the system has no room for is dropped without an error, as a router would; an error means
  // the system refused this packet or the device is gone.
  virtual vantrelo::Status write(std::span<const uint8_t> packet,
                                 const PacketOffload& offload = {}) = 0;

  // Hands the system an IPv4/UDP packet whose payload is a run of datagrams of `segmentSize`
  // bytes (the last one possibly shorter), for it to cut; the UDP checksum field holds only the
  // pseudo-header sum (packet::writeUdpPacket's checksumPending). At most 64 datagrams. False,
  // with nothing written, where the device takes no such packets: write them one by one.
  virtual vantrelo::Result<bool> writeUdpSegments(std::span<const uint8_t> packet,
                                                  size_t transportOffset, size_t segmentSize) {
    (void)packet, (void)transportOffset, (void)segmentSize;
    return false;
  }

  // Makes every waiting and later read() return 0, on every queue.
  virtual void interrupt() = 0;
};

}  // namespace vantun
