/*
 * Removes the protection from a client's QUIC Initial packet so that its payload can be read.
 * openClientInitial walks the long header up to the packet number, has the keys derived, unmasks
 * the header and then decrypts the payload. That order is fixed: the packet number's length is
 * masked, and the decryption authenticates the unmasked header. The keys follow from the version
 * and destination connection ID that the packet itself carries. The last keys made are kept per
 * thread, which spares the derivation for further packets with the same ID.
 */
#include "engine/sniff/quic_initial.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace vantun::sniff::quic {
namespace {

// RFC 9001 section 5.2 and RFC 9369 section 3.3.1.
constexpr std::array<uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                             0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                             0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> kSaltV2 = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6,
                                             0xdb, 0x81, 0x93, 0x81, 0xbe, 0x6e, 0x26,
                                             0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};
constexpr size_t kTagSize = 16;
// One AES block, which is what headerMask encrypts.
constexpr size_t kSampleSize = 16;

// These deleters let the many early returns below free their OpenSSL contexts.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// One HKDF step with SHA-256: extract (salt, key) or expand (key, info).
bool hkdf(int mode, std::span<const uint8_t> salt, std::span<const uint8_t> key,
          std::span<const uint8_t> info, std::span<uint8_t> out) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  // OpenSSL reports some failures here as negative numbers, so the tests are for <= 0 and not just
  // for zero.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_mode(ctx.get(), mode) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key.data(), static_cast<int>(key.size())) <= 0) {
    return false;
  }
  if (!salt.empty() &&
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) <= 0) {
    return false;
  }
  if (!info.empty() &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) <= 0) {
    return false;
  }
  // Holds the buffer size on entry and the bytes written on return; a shorter result counts as
  // failure.
  size_t length = out.size();
  return EVP_PKEY_derive(ctx.get(), out.data(), &length) > 0 && length == out.size();
}

// HKDF-Expand-Label of TLS 1.3 (RFC 8446 section 7.1) with an empty context.
bool expandLabel(std::span<const uint8_t> secret, std::string_view label, std::span<uint8_t> out) {
  std::vector<uint8_t> info;
  const std::string_view prefix = "tls13 ";
  // The layout is output length (2 bytes), label length, label, context length. For "quic key" and
  // a 16-byte output that is 00 10, 0e (6 + 8 = 14), "tls13 quic key", 00.
  info.push_back(static_cast<uint8_t>(out.size() >> 8));
  info.push_back(static_cast<uint8_t>(out.size()));
  info.push_back(static_cast<uint8_t>(prefix.size() + label.size()));
  info.insert(info.end(), prefix.begin(), prefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(0);
  return hkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, {}, secret, info, out);
}

// The sample is a single block, so one update gives the whole mask and no final call is needed.
bool headerMask(const std::array<uint8_t, 16>& hp, std::span<const uint8_t> sample,
                std::array<uint8_t, 16>& mask) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, hp.data(), nullptr) > 0 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) > 0 &&
         EVP_EncryptUpdate(ctx.get(), mask.data(), &length, sample.data(),
                           static_cast<int>(kSampleSize)) > 0 &&
         length == static_cast<int>(kSampleSize);
}

// Decrypts with AES-128-GCM. `header` must be the unmasked header including the packet number, as
// it is authenticated too: one differing byte makes the tag check fail. `plain` is filled before
// that check, so its content counts only when this returns true.
bool openPayload(const InitialKeys& keys, uint64_t packetNumber, std::span<const uint8_t> header,
                 std::span<const uint8_t> sealed, std::vector<uint8_t>& plain) {
  if (sealed.size() < kTagSize) return false;
  std::array<uint8_t, 12> nonce = keys.iv;
  // The packet number is XORed, big-endian, into the last 8 of the 12 bytes: 0x0102 changes
  // nonce[11] by 0x02 and nonce[10] by 0x01. The IV is copied first, so the keys stay usable for
  // other packets.
  for (size_t i = 0; i < 8; ++i) {
    nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(packetNumber >> (8 * i));
  }
  const auto cipherText = sealed.first(sealed.size() - kTagSize);
  auto tag = sealed.last(kTagSize);
  // The control call below takes a non-const pointer, and the input is read-only.
  std::array<uint8_t, kTagSize> tagCopy;
  std::copy(tag.begin(), tag.end(), tagCopy.begin());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  plain.resize(cipherText.size());
  // The update with a null output feeds in the header as authenticated data, so it has to come
  // before the one for the ciphertext.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce.data()) <=
          0 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, header.data(),
                        static_cast<int>(header.size())) <= 0 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &length, cipherText.data(),
                        static_cast<int>(cipherText.size())) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tagCopy.data()) <= 0) {
    return false;
  }
  int finalLength = 0;
  // This is where the tag is compared.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &finalLength) <= 0) return false;
  plain.resize(static_cast<size_t>(length + finalLength));
  return true;
}

}  // namespace

bool readVarint(std::span<const uint8_t> bytes, size_t& at, uint64_t& value) {
  if (at >= bytes.size()) return false;
  // The top two bits give the length as 1, 2, 4 or 8 bytes, the rest is the value: 0x41 0x02 is 2
  // bytes long and reads 0x01 << 8 | 0x02 = 258. When bytes are lacking, `at` stays where it was.
  const size_t length = size_t{1} << (bytes[at] >> 6);
  if (bytes.size() - at < length) return false;
  value = bytes[at] & 0x3fu;
  for (size_t i = 1; i < length; ++i) value = value << 8 | bytes[at + i];
  at += length;
  return true;
}

std::optional<InitialKeys> clientInitialKeys(uint32_t version,
                                             std::span<const uint8_t> destinationId) {
  const bool v2 = version == kVersion2;
  if (version != kVersion1 && !v2) return std::nullopt;
  // The packets of one flow share their keys: the last ones made on this thread are kept.
  struct Last {
    uint32_t version = 0;
    std::vector<uint8_t> destinationId;
    InitialKeys keys;
  };
  thread_local std::optional<Last> last;
  // The four-iterator form of equal also compares lengths, so an ID that is a prefix of the kept
  // one does not match.
  if (last && last->version == version &&
      std::equal(destinationId.begin(), destinationId.end(), last->destinationId.begin(),
                 last->destinationId.end())) {
    return last->keys;
  }
  std::array<uint8_t, 32> initialSecret{};
  std::array<uint8_t, 32> clientSecret{};
  // HKDF with an empty key is still defined; OpenSSL wants a non-null pointer.
  static const uint8_t kEmpty = 0;
  std::span<const uint8_t> key =
      destinationId.empty() ? std::span<const uint8_t>(&kEmpty, 0) : destinationId;
  // The connection ID is the key input and the version picks the salt. From the result comes the
  // secret of the client's direction, and from that the key, IV and header key, each under its own
  // label.
  if (!hkdf(EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY, v2 ? kSaltV2 : kSaltV1, key, {}, initialSecret) ||
      !expandLabel(initialSecret, "client in", clientSecret)) {
    return std::nullopt;
  }
  InitialKeys keys;
  if (!expandLabel(clientSecret, v2 ? "quicv2 key" : "quic key", keys.key) ||
      !expandLabel(clientSecret, v2 ? "quicv2 iv" : "quic iv", keys.iv) ||
      !expandLabel(clientSecret, v2 ? "quicv2 hp" : "quic hp", keys.hp)) {
    return std::nullopt;
  }
  // Reached only when each derivation has succeeded, so half-made keys are not kept.
  last = Last{version, {destinationId.begin(), destinationId.end()}, keys};
  return keys;
}

std::optional<InitialPacket> openClientInitial(std::span<const uint8_t> datagram) {
  // Long header: form and fixed bits, version, DCID, SCID, token, length, packet number.
  if (datagram.size() < 7 || (datagram[0] & 0x80) == 0) return std::nullopt;
  InitialPacket packet;
  packet.version = uint32_t{datagram[1]} << 24 | uint32_t{datagram[2]} << 16 |
                   uint32_t{datagram[3]} << 8 | datagram[4];
  // Header protection covers only the low four bits of this byte, so the type can be read before
  // unmasking. Its numbering depends on the version.
  const uint8_t type = (datagram[0] >> 4) & 0x03;
  const bool initial =
      (packet.version == kVersion1 && type == 0) || (packet.version == kVersion2 && type == 1);
  if (!initial) return std::nullopt;
  size_t at = 5;
  const size_t dcidLength = datagram[at++];
  // The extra byte is the source ID's length, read right after: a 20-byte ID needs 21 bytes left.
  if (dcidLength > kMaxConnectionIdLength || datagram.size() - at < dcidLength + 1) {
    return std::nullopt;
  }
  packet.destinationId.assign(datagram.begin() + static_cast<ptrdiff_t>(at),
                              datagram.begin() + static_cast<ptrdiff_t>(at + dcidLength));
  at += dcidLength;
  const size_t scidLength = datagram[at++];
  if (scidLength > kMaxConnectionIdLength || datagram.size() - at < scidLength) {
    return std::nullopt;
  }
  at += scidLength;
  uint64_t tokenLength = 0;
  // Compares with what is left instead of adding to `at`, as a varint can be close to 2^62 and a
  // sum could wrap where size_t is narrow.
  if (!readVarint(datagram, at, tokenLength) || datagram.size() - at < tokenLength) {
    return std::nullopt;
  }
  at += static_cast<size_t>(tokenLength);
  uint64_t length = 0;
  if (!readVarint(datagram, at, length) || datagram.size() - at < length) return std::nullopt;
  // The length just read covers the packet number and the sealed payload, so `end` may lie before
  // the datagram's end.
  const size_t pnOffset = at;
  const size_t end = at + static_cast<size_t>(length);
  // The sample starts 4 bytes after the packet number's offset, whatever its true length.
  if (end - pnOffset < 4 + kSampleSize) return std::nullopt;

  auto keys = clientInitialKeys(packet.version, packet.destinationId);
  if (!keys) return std::nullopt;
  std::array<uint8_t, 16> mask{};
  if (!headerMask(keys->hp, datagram.subspan(pnOffset + 4, kSampleSize), mask)) {
    return std::nullopt;
  }
  std::vector<uint8_t> header(datagram.begin(),
                              datagram.begin() + static_cast<ptrdiff_t>(pnOffset));
  header[0] ^= mask[0] & 0x0f;
  // Valid only after the unmasking above; gives 1 to 4 bytes.
  const size_t pnLength = (header[0] & 0x03) + 1u;
  for (size_t i = 0; i < pnLength; ++i) {
    const uint8_t byte = datagram[pnOffset + i] ^ mask[1 + i];
    header.push_back(byte);
    packet.packetNumber = packet.packetNumber << 8 | byte;
  }
  // With at least 20 bytes from pnOffset and at most 4 for the number, 16 or more remain, enough
  // for the tag.
  if (!openPayload(*keys, packet.packetNumber, header,
                   datagram.subspan(pnOffset + pnLength, end - pnOffset - pnLength),
                   packet.payload)) {
    return std::nullopt;
  }
  // Counts from the datagram's first byte, so a caller can find what follows this packet.
  packet.size = end;
  return packet;
}

}  // namespace vantun::sniff::quic
