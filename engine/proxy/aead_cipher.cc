/*
 * Seals and opens messages through one OpenSSL context whose cipher, direction and key are fixed
 * at construction. Each call then sets a nonce, feeds the associated data, then the text, and ends
 * with the tag. That state lives in the shared context, so calls on one object must not overlap.
 * Wrong use and failed setup calls abort the process, while a short input or a tag mismatch makes
 * `open` return false.
 */
#include "engine/proxy/aead_cipher.h"

#include <climits>
#include <cstdlib>

namespace vantun::proxy {
namespace {

// OpenSSL only fails these calls on programming errors (wrong sizes, no memory); there is no
// sensible way on after that.
void must(int result) {
  if (result != 1) std::abort();
}

}  // namespace

AeadCipher::AeadCipher(Algorithm algorithm, bool encrypt, std::span<const uint8_t> key)
    : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
  if (!ctx_) std::abort();
  const EVP_CIPHER* cipher =
      algorithm == Algorithm::aes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  // OpenSSL gets the key as a bare pointer and reads the cipher's key length from it, so a shorter
  // span would be read past its end.
  if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) std::abort();
  must(EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0));
  must(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr));
  // The key goes in after the nonce length is set; -1 keeps the direction chosen above.
  must(EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nullptr, -1));
}

void AeadCipher::seal(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad,
                      std::span<const uint8_t> in, uint8_t* out) {
  if (!encrypt_ || in.size() > INT_MAX) std::abort();
  int length = 0;
  must(EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(), 1));
  if (!aad.empty()) {
    // A null output marks these bytes as associated data: authenticated, but not written anywhere.
    must(EVP_CipherUpdate(ctx_.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())));
  }
  must(EVP_CipherUpdate(ctx_.get(), out, &length, in.data(), static_cast<int>(in.size())));
  int tail = 0;
  must(EVP_CipherFinal_ex(ctx_.get(), out + length, &tail));
  must(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + length + tail));
}

bool AeadCipher::open(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad,
                      std::span<const uint8_t> in, uint8_t* out) {
  if (encrypt_ || in.size() > INT_MAX) std::abort();
  // Exactly 16 bytes is a valid empty message, whose tag is still checked below.
  if (in.size() < kAeadTagSize) return false;
  size_t textSize = in.size() - kAeadTagSize;
  // The tag is copied first: `out` may overwrite the input as it is decrypted.
  uint8_t tag[kAeadTagSize];
  std::copy(in.begin() + static_cast<ptrdiff_t>(textSize), in.end(), tag);
  int length = 0;
  must(EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(), 0));
  if (!aad.empty()) {
    must(EVP_CipherUpdate(ctx_.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())));
  }
  must(EVP_CipherUpdate(ctx_.get(), out, &length, in.data(), static_cast<int>(textSize)));
  must(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag));
  int tail = 0;
  // The plaintext is already in `out` when the tag is judged, so after false the caller must
  // discard it.
  return EVP_CipherFinal_ex(ctx_.get(), out + length, &tail) == 1;
}

}  // namespace vantun::proxy
