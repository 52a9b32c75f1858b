/*
 * Sums 16-bit words in one's-complement arithmetic and patches stored sums in place. Carries pile
 * up in the high bits until foldSum() adds them back in, so a sum can be continued over several
 * pieces and folded once at the end.
 */
#include "engine/packet/checksum.h"

namespace vantun::packet {

uint32_t sumWords(std::span<const uint8_t> data, uint32_t sum) {
  // A 64-bit accumulator cannot overflow for any packet size we handle.
  uint64_t acc = sum;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) acc += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // Because of this padding, every piece of a continued sum except the last must have an even
  // length.
  if (i < data.size()) acc += static_cast<uint32_t>(data[i] << 8);
  while (acc >> 32) acc = (acc & 0xffffffffu) + (acc >> 32);
  return static_cast<uint32_t>(acc);
}

uint16_t foldSum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint16_t adjustChecksum(uint16_t check, uint16_t oldWord, uint16_t newWord) {
  // The cast drops the high ones that ~ sets after promotion to int; they would otherwise enter
  // the sum as carries.
  uint32_t sum = static_cast<uint16_t>(~check);
  sum += static_cast<uint16_t>(~oldWord);
  sum += newWord;
  // Example: check 0x1234 with port 80 (0x0050) becoming 8080 (0x1f90) sums 0xedcb + 0xffaf +
  // 0x1f90 = 0x20d0a, folds to 0x0d0c and is stored as 0xf2f3.
  return static_cast<uint16_t>(~foldSum(sum));
}

uint16_t adjustChecksum32(uint16_t check, uint32_t oldValue, uint32_t newValue) {
  check = adjustChecksum(check, static_cast<uint16_t>(oldValue >> 16),
                         static_cast<uint16_t>(newValue >> 16));
  return adjustChecksum(check, static_cast<uint16_t>(oldValue), static_cast<uint16_t>(newValue));
}

uint16_t adjustPartialSum32(uint16_t partial, uint32_t oldValue, uint32_t newValue) {
  uint32_t sum = partial;
  sum += static_cast<uint16_t>(~(oldValue >> 16));
  sum += static_cast<uint16_t>(~oldValue);
  sum += static_cast<uint16_t>(newValue >> 16);
  sum += static_cast<uint16_t>(newValue);
  return foldSum(sum);
}

}  // namespace vantun::packet
