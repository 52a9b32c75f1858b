// One direction's AEAD cipher (AES-128-GCM or ChaCha20-Poly1305) through OpenSSL EVP. The key is
// set once; each message only changes the nonce, so the context is reused for every chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/evp.h>

namespace vantun::proxy {

inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kAeadNonceSize = 12;

class AeadCipher {
 public:
  enum class Algorithm { aes128Gcm, chacha20Poly1305 };

  // `key`: 16 bytes for AES-128-GCM, 32 for ChaCha20-Poly1305.
  AeadCipher(Algorithm algorithm, bool encrypt, std::span<const uint8_t> key);

  // out = ciphertext ‖ tag (in.size() + 16 bytes); `out` may be `in`'s storage.
  void seal(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> in, uint8_t* out);
  // `in` = ciphertext ‖ tag; writes in.size() - 16 bytes of plaintext to `out` (may alias).
  // False when the tag does not verify or `in` is shorter than a tag.
  bool open(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> in, uint8_t* out);

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
  bool encrypt_;
};

}  // namespace vantun::proxy
