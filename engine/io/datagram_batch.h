// Many datagrams per system call where the system can: a UDP socket that hands over a run of
// datagrams from one sender as one buffer (receive coalescing), and one send that the system
// cuts into datagrams of one size (send segmentation). Where it cannot, callers go on one
// datagram at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "engine/io/socket_handle.h"
#include "engine/packet/address.h"

namespace vantun {

// The most datagrams one segmented send holds (older systems' bound; newer ones take 128).
inline constexpr size_t kMaxSegmentsPerBatch = 64;

struct ReceivedBatch {
  size_t size = 0;  // bytes in the buffer
  packet::Endpoint from;
  // The buffer holds datagrams of this size, the last one possibly shorter; 0: one datagram.
  size_t segmentSize = 0;
};

// Asks the system to coalesce the datagrams `socket` receives; false where it will not.
bool enableReceiveCoalescing(SocketHandle socket);

// Reads what waits on a non-blocking IPv4 UDP socket with coalescing on. `error` as the
// system's: would_block when nothing waits.
ReceivedBatch receiveBatch(SocketHandle socket, std::span<uint8_t> buffer, std::error_code& error);

// Sends `payload` to `destination` as datagrams of `segmentSize` bytes (the last one possibly
// shorter) in one call. operation_not_supported: the socket or the device of its route takes
// no segmented sends (send them one by one from now on); invalid_argument: not this run (a
// segment longer than the path's MTU, which single datagrams pass fragmented): send its
// datagrams one by one.
std::error_code sendSegmented(SocketHandle socket, const packet::Endpoint& destination,
                              std::span<const uint8_t> payload, size_t segmentSize);

}  // namespace vantun
