/*
 * Derives VMess keys with OpenSSL digests. vmessKdf hands its path to levelHash, which recurses
 * from the last path entry down to rootHash, so each entry wraps the hash below it in another HMAC
 * layer; vmessKdf16 keeps the first half of that result. The return types have no room for an
 * error, so a failing OpenSSL call aborts the process instead of yielding a wrong key.
 */
#include "engine/proxy/vmess_kdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace vantun::proxy {
namespace {

constexpr std::string_view kRootKey = "VMess AEAD KDF";
constexpr size_t kBlock = 64;

EVP_MAC* hmacAlgorithm() {
  // Fetched once and kept for the life of the process; the language makes this initialisation
  // happen once even with several threads.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) std::abort();
  return mac;
}

// Level 0: HMAC-SHA256 under the root key over the concatenated parts.
Digest32 rootHash(std::span<const ByteView> message) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmacAlgorithm());
  if (!ctx) std::abort();
  // A mutable array, because the parameter constructor takes a char*; the length 0 passed with it
  // means "measure the string".
  char digestName[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  Digest32 out{};
  size_t outLength = 0;
  bool good = EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(kRootKey.data()),
                           kRootKey.size(), params) == 1;
  // Once a step has failed, the && skips the rest, so the context is freed in one place before the
  // abort.
  for (ByteView part : message) good = good && EVP_MAC_update(ctx, part.data(), part.size()) == 1;
  good = good && EVP_MAC_final(ctx, out.data(), &outLength, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!good || outLength != out.size()) std::abort();
  return out;
}

// Level `level` (1-based into `path`) over the concatenated parts of `message`.
Digest32 levelHash(std::span<const ByteView> path, size_t level,
                   std::span<const ByteView> message) {
  // The recursion ends here. Each level calls the one below twice, so a path of 3 entries costs 8
  // root hashes, and more when a key exceeds kBlock.
  if (level == 0) return rootHash(message);
  ByteView key = path[level - 1];
  // Declared outside the if because `key` may become a view of it.
  Digest32 shortened;
  // A 65-byte key is replaced by its 32-byte hash from the level below; a 64-byte key is used as
  // it is. The copies into the 64-byte pads rely on this bound.
  if (key.size() > kBlock) {
    ByteView whole[] = {key};
    shortened = levelHash(path, level - 1, whole);
    key = shortened;
  }
  uint8_t inner[kBlock] = {};
  uint8_t outer[kBlock] = {};
  std::memcpy(inner, key.data(), key.size());
  std::memcpy(outer, key.data(), key.size());
  for (size_t i = 0; i < kBlock; ++i) {
    inner[i] ^= 0x36;
    outer[i] ^= 0x5c;
  }
  // Only views are collected, so `inner` and the caller's parts must stay alive until the call
  // below returns.
  std::vector<ByteView> innerMessage{ByteView(inner, kBlock)};
  innerMessage.insert(innerMessage.end(), message.begin(), message.end());
  Digest32 innerDigest = levelHash(path, level - 1, innerMessage);
  ByteView outerMessage[] = {ByteView(outer, kBlock), innerDigest};
  return levelHash(path, level - 1, outerMessage);
}

}  // namespace

ByteView label(std::string_view text) {
  // A view, not a copy: the text must outlive every use of the result.
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

Key16 md5(ByteView data) {
  Key16 out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_md5(), nullptr) != 1) {
    std::abort();
  }
  return out;
}

Digest32 sha256(ByteView data) {
  Digest32 out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return out;
}

Key16 vmessCmdKey(const UserId& id) {
  Bytes input(id.begin(), id.end());
  putText(input, "c48619fe-8f02-49e0-b9e9-edf763e17e21");
  return md5(input);
}

Digest32 vmessKdf(ByteView key, std::initializer_list<ByteView> path) {
  std::span<const ByteView> levels(path.begin(), path.size());
  ByteView message[] = {key};
  return levelHash(levels, levels.size(), message);
}

Key16 vmessKdf16(ByteView key, std::initializer_list<ByteView> path) {
  Digest32 full = vmessKdf(key, path);
  Key16 out{};
  std::copy(full.begin(), full.begin() + 16, out.begin());
  return out;
}

}  // namespace vantun::proxy
