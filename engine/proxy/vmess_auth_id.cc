/*
 * Packs a time and a random number with their checksum into one encrypted block, and unpacks such
 * a block again. Both directions use aesBlock, so sealing and opening derive the same key from
 * cmdKey.
 */
#include "engine/proxy/vmess_auth_id.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace vantun::proxy {
namespace {

AuthId aesBlock(const Key16& cmdKey, const AuthId& in, bool encrypt) {
  Key16 key = vmessKdf16(cmdKey, {label("AES Auth ID Encryption")});
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  AuthId out{};
  int length = 0;
  bool good = ctx &&
              EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &length, in.data(), in.size()) == 1 && length == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (!good) std::abort();
  return out;
}

}  // namespace

uint32_t crc32(ByteView data) {
  uint32_t crc = 0xffffffff;
  for (uint8_t byte : data) {
    crc ^= byte;
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, which applies the
    // polynomial without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

AuthId sealAuthId(const Key16& cmdKey, uint64_t unixTime, uint32_t random) {
  Bytes plain;
  putU64(plain, unixTime);
  putU32(plain, random);
  // The checksum is computed before it is appended, so it covers 12 bytes and brings the block to
  // 16.
  putU32(plain, crc32(plain));
  AuthId block{};
  std::copy(plain.begin(), plain.end(), block.begin());
  return aesBlock(cmdKey, block, true);
}

vantrelo::Result<AuthIdContents> openAuthId(const Key16& cmdKey, const AuthId& authId) {
  AuthId plain = aesBlock(cmdKey, authId, false);
  if (crc32(ByteView(plain.data(), 12)) != loadU32(plain.data() + 12)) {
    return vantrelo::Error{"vmess: auth id does not match the user"};
  }
  AuthIdContents contents;
  contents.unixTime = uint64_t{loadU32(plain.data())} << 32 | loadU32(plain.data() + 4);
  contents.random = loadU32(plain.data() + 8);
  return contents;
}

}  // namespace vantun::proxy
