/*
 * Turns a seed into an unbounded run of 16-bit values, rebuilding a longer prefix of the same
 * stream when the buffered one runs out.
 */
#include "engine/proxy/shake_mask.h"

#include <cstdlib>

namespace vantun::proxy {

ShakeMask::ShakeMask(ByteView seed) : seeded_(EVP_MD_CTX_new()) {
  if (!seeded_ || EVP_DigestInit_ex(seeded_.get(), EVP_shake128(), nullptr) != 1 ||
      EVP_DigestUpdate(seeded_.get(), seed.data(), seed.size()) != 1) {
    std::abort();
  }
}

void ShakeMask::refill() {
  size_t size = stream_.empty() ? 512 : stream_.size() * 2;
  std::unique_ptr<EVP_MD_CTX, Free> copy(EVP_MD_CTX_new());
  Bytes longer(size);
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), seeded_.get()) != 1 ||
      EVP_DigestFinalXOF(copy.get(), longer.data(), longer.size()) != 1) {
    std::abort();
  }
  // at_ is kept: longer SHAKE128 output starts with the shorter one, so reading resumes at 512 in
  // the new 1024 bytes.
  stream_ = std::move(longer);
}

uint16_t ShakeMask::next() {
  if (at_ + 2 > stream_.size()) refill();
  uint16_t value = loadU16(stream_.data() + at_);
  at_ += 2;
  return value;
}

}  // namespace vantun::proxy
