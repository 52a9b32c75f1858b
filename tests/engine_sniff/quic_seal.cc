/*
 * Builds a client Initial in two steps: the plain header serves as associated data while
 * AES-128-GCM encrypts the frames, then bits of that header are masked with bytes derived from the
 * ciphertext. The order cannot be swapped, as the mask needs the ciphertext and the tag covers the
 * unmasked header. Keys come from the engine's own derivation, and padding is left to the caller.
 */
#include "tests/engine_sniff/quic_seal.h"

#include <openssl/evp.h>

#include "engine/sniff/quic_initial.h"

namespace vantun::testing {
namespace {

// Uses the four-byte varint form whatever the value, marked by the top bits 10: 200 becomes 80 00
// 00 c8. A value of 2^30 or more would spill into the marker.
void putVarint4(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(0x80 | (value >> 24)));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

}  // namespace

std::vector<uint8_t> cryptoFrame(uint32_t offset, std::span<const uint8_t> data) {
  std::vector<uint8_t> frame = {0x06};
  putVarint4(frame, offset);
  putVarint4(frame, static_cast<uint32_t>(data.size()));
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

std::vector<uint8_t> sealClientInitial(uint32_t version, std::span<const uint8_t> destinationId,
                                       std::span<const uint8_t> sourceId, uint32_t packetNumber,
                                       std::span<const uint8_t> frames) {
  const auto keys = sniff::quic::clientInitialKeys(version, destinationId);
  // An empty packet means there are no keys for this version.
  if (!keys) return {};
  // Version 2 numbers the Initial type 1 instead of 0, so the first byte is 0xd3 rather than 0xc3.
  // Its low bits hold the packet number length minus one.
  const uint8_t type = version == sniff::quic::kVersion2 ? 1 : 0;
  std::vector<uint8_t> packet = {static_cast<uint8_t>(0xc0 | type << 4 | 0x03)};
  for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(uint8_t(version >> shift));
  packet.push_back(static_cast<uint8_t>(destinationId.size()));
  packet.insert(packet.end(), destinationId.begin(), destinationId.end());
  packet.push_back(static_cast<uint8_t>(sourceId.size()));
  packet.insert(packet.end(), sourceId.begin(), sourceId.end());
  packet.push_back(0);  // no token
  // Counts packet number, frames and tag. The two-byte varint limits it to 16383; 1162 bytes of
  // frames give 1182, written 44 9e.
  const size_t length = 4 + frames.size() + 16;
  packet.push_back(static_cast<uint8_t>(0x40 | length >> 8));
  packet.push_back(static_cast<uint8_t>(length));
  const size_t pnOffset = packet.size();
  for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(uint8_t(packetNumber >> shift));

  std::array<uint8_t, 12> nonce = keys->iv;
  // The packet number is XORed into the end of the IV, lowest byte last.
  for (int i = 0; i < 4; ++i) nonce[11 - i] ^= static_cast<uint8_t>(packetNumber >> (8 * i));
  std::vector<uint8_t> sealed(frames.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int outLength = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, keys->key.data(), nonce.data());
  // A null output buffer makes OpenSSL take the header as associated data.
  EVP_EncryptUpdate(ctx, nullptr, &outLength, packet.data(), static_cast<int>(packet.size()));
  EVP_EncryptUpdate(ctx, sealed.data(), &outLength, frames.data(), static_cast<int>(frames.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + outLength, &outLength);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + frames.size());
  EVP_CIPHER_CTX_free(ctx);
  packet.insert(packet.end(), sealed.begin(), sealed.end());

  uint8_t mask[32] = {};
  ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, keys->hp.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // The sample starts four bytes after the packet number's start, here the first ciphertext byte.
  // The tag guarantees 16 bytes even without frames.
  EVP_EncryptUpdate(ctx, mask, &outLength, packet.data() + pnOffset + 4, 16);
  EVP_CIPHER_CTX_free(ctx);
  packet[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) packet[pnOffset + static_cast<size_t>(i)] ^= mask[1 + i];
  return packet;
}

}  // namespace vantun::testing
