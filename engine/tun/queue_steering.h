// Picks the device queue of each packet the system sends into a multi-queue device: datagrams
// (UDP over IPv4 or IPv6) on queue 1, everything else on queue 0, so that a game's datagrams are
// read by a thread of their own instead of waiting behind a bulk transfer's TCP segments.
// Linux only: a socket-filter program for TUNSETSTEERINGEBPF.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace vantun {

inline constexpr uint32_t kBulkQueue = 0;
inline constexpr uint32_t kDatagramQueue = 1;

// Loads the steering program; the caller owns the descriptor returned.
vantrelo::Result<int> loadQueueSteering();

// Runs the loaded program once on `packet` (an IP packet, as the device sees it) and returns
// the queue it picks.
vantrelo::Result<uint32_t> runQueueSteering(int program, std::span<const uint8_t> packet);

}  // namespace vantun
