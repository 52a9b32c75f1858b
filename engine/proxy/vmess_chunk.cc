/*
 * Cuts a byte stream into length-prefixed chunks, encrypted or plain, and opens them again. Sealer
 * and opener must be built with the same security, key, IV and option, because each advances its
 * own mask stream and chunk counter in step with the other. Chunks therefore have to be opened in
 * the order they were sealed, with none skipped or repeated. sealEnd writes an empty chunk, which
 * the opener reports as the end.
 */
#include "engine/proxy/vmess_chunk.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <string>

namespace vantun::proxy {
namespace {

std::optional<AeadCipher> makeCipher(VmessSecurity security, bool encrypt, const Key16& key) {
  switch (security) {
    case VmessSecurity::aes128Gcm:
      return AeadCipher(AeadCipher::Algorithm::aes128Gcm, encrypt, key);
    case VmessSecurity::chacha20Poly1305:
      return AeadCipher(AeadCipher::Algorithm::chacha20Poly1305, encrypt, vmessChachaKey(key));
    case VmessSecurity::none:
      break;
  }
  // No cipher means plain chunks: the constructors then set the overhead to 0.
  return std::nullopt;
}

void setCounter(std::array<uint8_t, kAeadNonceSize>& nonce, uint16_t counter) {
  nonce[0] = static_cast<uint8_t>(counter >> 8);
  nonce[1] = static_cast<uint8_t>(counter);
}

}  // namespace

std::array<uint8_t, 32> vmessChachaKey(const Key16& key) {
  Key16 first = md5(key);
  Key16 second = md5(first);
  std::array<uint8_t, 32> out{};
  std::copy(first.begin(), first.end(), out.begin());
  std::copy(second.begin(), second.end(), out.begin() + 16);
  return out;
}

VmessChunkSealer::VmessChunkSealer(VmessSecurity security, const Key16& key, const Key16& iv,
                                   uint8_t option)
    : cipher_(makeCipher(security, true, key)),
      mask_(iv),
      overhead_(cipher_ ? kAeadTagSize : 0),
      padded_(option & kVmessOptionGlobalPadding) {
  // The first two nonce bytes are left to setCounter, which writes them before each seal or open.
  std::copy(iv.begin() + 2, iv.begin() + kAeadNonceSize, nonce_.begin() + 2);
}

size_t VmessChunkSealer::sealedSize(size_t plaintextSize) const {
  // Rounds up. With a 16-byte tag and no padding a chunk holds 16368 bytes, so 20000 bytes take 2
  // chunks and 20000 + 2 * 18 = 20036. With padding the result is an upper bound, as 63 is the
  // largest draw.
  size_t chunks = (plaintextSize + maxPlaintext() - 1) / maxPlaintext();
  return plaintextSize + chunks * (2 + overhead_ + (padded_ ? 63 : 0));
}

void VmessChunkSealer::seal(ByteView plaintext, Bytes& out) {
  out.reserve(out.size() + sealedSize(plaintext.size()));
  while (!plaintext.empty()) {
    size_t n = std::min(plaintext.size(), maxPlaintext());
    sealOne(plaintext.first(n), out);
    plaintext = plaintext.subspan(n);
  }
}

void VmessChunkSealer::sealEnd(Bytes& out) { sealOne({}, out); }

void VmessChunkSealer::sealOne(ByteView plaintext, Bytes& out) {
  size_t padding = padded_ ? mask_.next() % 64 : 0;
  // 100 bytes with a 16-byte tag and 5 of padding give 121. maxPlaintext() leaves room for tag and
  // largest padding, so the sum stays within 16384.
  size_t length = plaintext.size() + overhead_ + padding;
  putU16(out, static_cast<uint16_t>(length ^ mask_.next()));
  size_t at = out.size();
  out.resize(at + length);
  if (padding > 0 &&
      RAND_bytes(out.data() + at + length - padding, static_cast<int>(padding)) != 1) {
    std::abort();
  }
  if (!cipher_) {
    std::copy(plaintext.begin(), plaintext.end(), out.begin() + static_cast<ptrdiff_t>(at));
    return;
  }
  setCounter(nonce_, counter_++);
  cipher_->seal(nonce_, {}, plaintext, out.data() + at);
}

VmessChunkOpener::VmessChunkOpener(VmessSecurity security, const Key16& key, const Key16& iv,
                                   uint8_t option)
    : cipher_(makeCipher(security, false, key)),
      mask_(iv),
      overhead_(cipher_ ? kAeadTagSize : 0),
      padded_(option & kVmessOptionGlobalPadding) {
  std::copy(iv.begin() + 2, iv.begin() + kAeadNonceSize, nonce_.begin() + 2);
}

vantrelo::Result<std::optional<VmessChunkOpener::Chunk>> VmessChunkOpener::open(
    std::span<uint8_t> bytes) {
  using Incomplete = std::optional<Chunk>;
  if (done_) return vantrelo::Error{"vmess: chunk after the end of the stream"};
  if (bytes.size() < 2) return Incomplete{};
  // The mask values are drawn once per chunk. A retry after an incomplete body must reuse the
  // stored length, since drawing again would put the mask stream ahead of the sealer's.
  if (!pendingLength_) {
    size_t padding = padded_ ? mask_.next() % 64 : 0;
    size_t length = loadU16(bytes.data()) ^ mask_.next();
    // The lower bound also keeps the subtractions below from wrapping.
    if (length > kVmessMaxChunkLength || length < overhead_ + padding) {
      done_ = true;
      return vantrelo::Error{"vmess: chunk length " + std::to_string(length)};
    }
    pendingLength_ = length;
    pendingPadding_ = padding;
  }
  size_t length = *pendingLength_;
  if (bytes.size() < 2 + length) return Incomplete{};
  pendingLength_.reset();
  // For length 121 with 5 of padding, 116 bytes are sealed and 100 of them are plaintext.
  size_t sealed = length - pendingPadding_;
  Chunk chunk;
  chunk.size = 2 + length;
  chunk.plaintext = bytes.subspan(2, sealed - overhead_);
  if (cipher_) {
    setCounter(nonce_, counter_++);
    if (!cipher_->open(nonce_, {}, bytes.subspan(2, sealed), bytes.data() + 2)) {
      done_ = true;
      return vantrelo::Error{"vmess: chunk does not authenticate"};
    }
  }
  chunk.end = chunk.plaintext.empty();
  done_ = chunk.end;
  return Incomplete{chunk};
}

}  // namespace vantun::proxy
