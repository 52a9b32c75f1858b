// VMess body chunks with chunk stream and length masking (option 0x05):
//
//   length XOR mask (2) | AEAD ciphertext ‖ tag (length bytes)      aes-128-gcm, chacha20-poly1305
//   length XOR mask (2) | plaintext (length bytes)                   none
//
// With global padding (option 0x08, which v2ray's client sets) each chunk first takes a padding
// length from the mask stream (next value % 64), then its length mask; the length counts the
// padding, which follows the ciphertext and is ignored.
//
// Nonce: chunk counter (2, from 0) ‖ IV[2:12]. An empty plaintext ends the stream. Uplink uses
// the body key and IV, downlink the response key and IV (vmess_header.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "engine/proxy/aead_cipher.h"
#include "engine/proxy/bytes.h"
#include "engine/proxy/shake_mask.h"
#include "engine/proxy/vmess_header.h"

namespace vantun::proxy {

// The length field counts ciphertext and tag and is at most 2^14.
inline constexpr size_t kVmessMaxChunkLength = 16384;

class VmessChunkSealer {
 public:
  // `option`: the request's; chunk stream and masking are assumed, global padding honoured.
  VmessChunkSealer(VmessSecurity security, const Key16& key, const Key16& iv,
                   uint8_t option = kVmessClientOption);

  // Appends `plaintext` as as many chunks as it needs (none for an empty one).
  void seal(ByteView plaintext, Bytes& out);
  // Appends the chunk that ends the stream.
  void sealEnd(Bytes& out);
  // Bytes that seal() appends for `plaintextSize`.
  size_t sealedSize(size_t plaintextSize) const;
  size_t maxPlaintext() const { return kVmessMaxChunkLength - overhead_ - (padded_ ? 63 : 0); }

 private:
  void sealOne(ByteView plaintext, Bytes& out);

  std::optional<AeadCipher> cipher_;
  std::array<uint8_t, kAeadNonceSize> nonce_{};
  uint16_t counter_ = 0;
  ShakeMask mask_;
  size_t overhead_;
  bool padded_;
};

class VmessChunkOpener {
 public:
  VmessChunkOpener(VmessSecurity security, const Key16& key, const Key16& iv,
                   uint8_t option = kVmessClientOption);

  struct Chunk {
    std::span<uint8_t> plaintext;  // inside the input, decrypted in place
    size_t size = 0;               // bytes of input used
    bool end = false;              // the empty chunk that ends the stream
  };
  // Opens the chunk at the start of `bytes`, decrypting it in place; nullopt while incomplete
  // (call again with the same bytes and more behind them). Refused: a length over 2^14 or under
  // the tag, a chunk that does not authenticate. After an error or the end, nothing more.
  vantrelo::Result<std::optional<Chunk>> open(std::span<uint8_t> bytes);

 private:
  std::optional<AeadCipher> cipher_;
  std::array<uint8_t, kAeadNonceSize> nonce_{};
  uint16_t counter_ = 0;
  ShakeMask mask_;
  size_t overhead_;
  bool padded_;
  // Unmasked length and padding of a chunk whose body is incomplete.
  std::optional<size_t> pendingLength_;
  size_t pendingPadding_ = 0;
  bool done_ = false;
};

// The 32-byte ChaCha20-Poly1305 key of a 16-byte VMess key: MD5(k) ‖ MD5(MD5(k)).
std::array<uint8_t, 32> vmessChachaKey(const Key16& key);

}  // namespace vantun::proxy
