// A run of datagrams held in one buffer: each `segmentSize` bytes long, the last one possibly
// shorter, as the systems' segmentation offloads hand them over and take them back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vantun::packet {

// How many datagrams `size` bytes hold; a segment size of 0, or one not below the size, makes
// them one datagram.
inline size_t segmentCount(size_t size, size_t segmentSize) {
  if (segmentSize == 0 || segmentSize >= size) return 1;
  return (size + segmentSize - 1) / segmentSize;
}

// Calls `f` with each datagram of the run, in order.
template <class F>
void forEachSegment(std::span<const uint8_t> payload, size_t segmentSize, F&& f) {
  if (segmentSize == 0 || segmentSize >= payload.size()) {
    f(payload);
    return;
  }
  for (size_t at = 0; at < payload.size(); at += segmentSize)
    f(payload.subspan(at, std::min(segmentSize, payload.size() - at)));
}

}  // namespace vantun::packet
