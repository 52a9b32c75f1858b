// The Internet checksum (RFC 1071) and its incremental update (RFC 1624), over bytes in network
// order. Pure functions: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantun::packet {

// One's-complement sum of `data` as 16-bit big-endian words (an odd last byte is padded with
// zero), added to `sum` without folding.
uint32_t sumWords(std::span<const uint8_t> data, uint32_t sum = 0);

// Folds a 32-bit sum to 16 bits with end-around carry.
uint16_t foldSum(uint32_t sum);

// The checksum to store for `data`: the complement of its folded sum.
inline uint16_t internetChecksum(std::span<const uint8_t> data) {
  return static_cast<uint16_t>(~foldSum(sumWords(data)));
}

// RFC 1624, eqn. 3: the stored checksum `check` after a 16-bit word of the covered data changed
// from `oldWord` to `newWord`: HC' = ~(~HC + ~m + m').
uint16_t adjustChecksum(uint16_t check, uint16_t oldWord, uint16_t newWord);

// The same for a 32-bit field (an IPv4 address), as two 16-bit words.
uint16_t adjustChecksum32(uint16_t check, uint32_t oldValue, uint32_t newValue);

// A partial (not complemented) sum, as a device with checksum offload leaves in the field, after
// a 32-bit field it covers changed: S' = S + ~m + m'.
uint16_t adjustPartialSum32(uint16_t partial, uint32_t oldValue, uint32_t newValue);

}  // namespace vantun::packet
