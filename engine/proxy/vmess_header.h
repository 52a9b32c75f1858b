// The VMess AEAD request header (alter id 0) and the response header.
//
//   request:  auth id (16) | sealed length (2+16) | nonce (8) | sealed header (n+16)
//   response: sealed length (2+16) | sealed header (n+16)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "engine/proxy/bytes.h"
#include "engine/proxy/destination.h"
#include "engine/proxy/vmess_auth_id.h"
#include "engine/proxy/vmess_kdf.h"

namespace vantun::proxy {

enum class VmessSecurity : uint8_t { aes128Gcm = 3, chacha20Poly1305 = 4, none = 5 };
enum class VmessCommand : uint8_t { tcp = 1, udp = 2 };

inline constexpr uint8_t kVmessOptionChunkStream = 0x01;
inline constexpr uint8_t kVmessOptionChunkMasking = 0x04;
inline constexpr uint8_t kVmessOptionGlobalPadding = 0x08;
// What our client sends: every server understands chunk stream with length masking.
inline constexpr uint8_t kVmessClientOption = kVmessOptionChunkStream | kVmessOptionChunkMasking;

using VmessNonce = std::array<uint8_t, 8>;

struct VmessRequest {
  Key16 bodyKey{};
  Key16 bodyIv{};
  uint8_t responseCheck = 0;  // V, echoed by the server
  uint8_t option = kVmessClientOption;
  VmessSecurity security = VmessSecurity::aes128Gcm;
  VmessCommand command = VmessCommand::tcp;
  Destination destination;
  Bytes padding;  // 0 to 15 random bytes

  bool operator==(const VmessRequest&) const = default;
};

// Appends the sealed request. The caller supplies every random value (body key and IV, V,
// padding, the auth id's random part, the nonce) so the bytes can be checked.
void sealVmessRequest(Bytes& out, const Key16& cmdKey, const VmessRequest& request,
                      const AuthId& authId, const VmessNonce& nonce);

// The same with fresh random values and the current time; returns the request it sealed so the
// caller keeps the body key, IV and V.
VmessRequest sealNewVmessRequest(Bytes& out, const Key16& cmdKey, VmessCommand command,
                                 const Destination& destination, VmessSecurity security);

// Server side (tests, a test server): opens a request. nullopt while incomplete.
struct OpenedVmessRequest {
  AuthIdContents authId;
  VmessRequest request;
  size_t size = 0;
};
vantrelo::Result<std::optional<OpenedVmessRequest>> openVmessRequest(const Key16& cmdKey,
                                                                     ByteView bytes);

struct VmessResponse {
  uint8_t responseCheck = 0;
  uint8_t option = 0;
  uint8_t command = 0;
  Bytes commandData;  // at most 255 bytes
  size_t size = 0;    // of the sealed response, when read
};

// The keys of the response and the downlink chunks: SHA-256 of the body key and IV, 16 bytes.
Key16 responseKey(const Key16& bodyKey);
Key16 responseIv(const Key16& bodyIv);

void sealVmessResponse(Bytes& out, const Key16& bodyKey, const Key16& bodyIv,
                       const VmessResponse& response);

// Opens the response header; nullopt while incomplete. Refused: a length or header that does
// not authenticate, a header too short or longer than its fields allow, a V other than
// `expectedCheck`.
vantrelo::Result<std::optional<VmessResponse>> openVmessResponse(const Key16& bodyKey,
                                                                 const Key16& bodyIv,
                                                                 uint8_t expectedCheck,
                                                                 ByteView bytes);

// FNV-1a, 32 bits: the request header's own checksum.
uint32_t fnv1a32(ByteView data);

}  // namespace vantun::proxy
