// Opening a QUIC client Initial packet (RFC 9000 section 17.2.2) of version 1 (RFC 9001) or 2
// (RFC 9369): its keys come from the Destination Connection ID alone, so anyone on the path can
// read it. HKDF-SHA256, AES-128-GCM and AES-ECB header protection through OpenSSL's EVP.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantun::sniff::quic {

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr uint32_t kVersion2 = 0x6b3343cf;
inline constexpr size_t kMaxConnectionIdLength = 20;

struct InitialKeys {
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, 16> hp{};
};

// The client's Initial keys for `version` and the Destination Connection ID the client chose;
// nullopt for another version or when OpenSSL fails.
std::optional<InitialKeys> clientInitialKeys(uint32_t version,
                                             std::span<const uint8_t> destinationId);

struct InitialPacket {
  uint32_t version = 0;
  std::vector<uint8_t> destinationId;
  uint64_t packetNumber = 0;
  std::vector<uint8_t> payload;  // the frames, decrypted
  size_t size = 0;               // bytes the packet takes in its datagram
};

// The Initial packet at the start of `datagram`, opened; nullopt when it is not a long-header
// Initial of version 1 or 2, does not fit the datagram, or does not decrypt (the AEAD tag
// proves the keys and the bytes).
std::optional<InitialPacket> openClientInitial(std::span<const uint8_t> datagram);

// A QUIC variable-length integer (RFC 9000 section 16) at `at`, which it advances.
bool readVarint(std::span<const uint8_t> bytes, size_t& at, uint64_t& value);

}  // namespace vantun::sniff::quic
