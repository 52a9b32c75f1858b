// The VMess AEAD auth id: one AES-128 block under KDF16(cmdKey, "AES Auth ID Encryption") of
// unix time (8) | random (4) | CRC32 of those 12 bytes (4).
#pragma once

#include <array>
#include <cstdint>

#include "base/result.h"
#include "engine/proxy/vmess_kdf.h"

namespace vantun::proxy {

using AuthId = std::array<uint8_t, 16>;

AuthId sealAuthId(const Key16& cmdKey, uint64_t unixTime, uint32_t random);

struct AuthIdContents {
  uint64_t unixTime = 0;
  uint32_t random = 0;
};
// Refuses a block whose checksum does not match (another user's id, or noise). The time window
// and replay checks are the server's.
vantrelo::Result<AuthIdContents> openAuthId(const Key16& cmdKey, const AuthId& authId);

// CRC-32 (IEEE 802.3, as zlib computes it).
uint32_t crc32(ByteView data);

}  // namespace vantun::proxy
