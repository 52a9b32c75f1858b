// Big-endian byte helpers for the proxy framings: an appending writer and a bounds-checked
// reader. Nothing here allocates except the writer's vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantun::proxy {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline void putU8(Bytes& out, uint8_t v) { out.push_back(v); }
inline void putU16(Bytes& out, uint16_t v) {
  // High byte first: 0x1234 is appended as 12 34.
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void putU32(Bytes& out, uint32_t v) {
  // Shifts by 24, 16, 8, 0; `shift` must be signed, since the loop ends when it reaches -8.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
inline void putU64(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
inline void putBytes(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }
inline void putText(Bytes& out, std::string_view v) { out.insert(out.end(), v.begin(), v.end()); }

// No bounds check here: the caller must know that two bytes are there.
inline uint16_t loadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t loadU32(const uint8_t* p) {
  // Each byte is widened before the shift, as a promoted int would have its sign bit hit by a
  // first byte of 0x80 or more.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Reads forward through a span; every read says whether the bytes were there.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  size_t offset() const { return at_; }
  // Cannot wrap, because `at_` moves only after a check and so stays within the size.
  size_t remaining() const { return data_.size() - at_; }

  bool u8(uint8_t& v) {
    // A failed read leaves both `v` and the position unchanged.
    if (remaining() < 1) return false;
    v = data_[at_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (remaining() < 2) return false;
    v = loadU16(data_.data() + at_);
    at_ += 2;
    return true;
  }
  bool bytes(size_t n, ByteView& v) {
    // Comparing with what remains avoids the overflow that `at_ + n` could have for a huge `n`.
    if (remaining() < n) return false;
    // The result points into the reader's input, so that storage must outlive it.
    v = data_.subspan(at_, n);
    at_ += n;
    return true;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    at_ += n;
    return true;
  }

 private:
  ByteView data_;
  size_t at_ = 0;
};

}  // namespace vantun::proxy
