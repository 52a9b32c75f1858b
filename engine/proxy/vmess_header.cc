/*
 * Seals and opens the headers that start a VMess exchange in each direction. Each header travels
 * as two AEAD pieces, first its length and then its content, so a reader learns how much to wait
 * for before the content is complete. Request keys come from the user's cmdKey, the auth id and a
 * nonce; response keys come from the body key and IV carried in the request, so the client must
 * keep those and the check byte until openVmessResponse. The openers hold no state and start again
 * from the first byte on each call.
 */
#include "engine/proxy/vmess_header.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "engine/proxy/aead_cipher.h"

namespace vantun::proxy {
namespace {

constexpr size_t kSealedLengthSize = 2 + kAeadTagSize;
// version .. command (38), then an address of 5 (a one-byte domain) to 259 bytes, up to 15 bytes
// of padding, the checksum (4).
constexpr size_t kRequestFixed = 38;
// With the maximum below, this accepts request headers of 47 to 316 bytes.
constexpr size_t kMinRequestHeader = kRequestFixed + 5 + 4;
constexpr size_t kMaxRequestHeader = kRequestFixed + 259 + 15 + 4;
// V, option, command, command length, command data.
constexpr size_t kMaxResponseHeader = 4 + 255;

// Key and nonce for sealing a single piece; the length and the header each get their own pair.
struct SealKeys {
  Key16 key;
  std::array<uint8_t, kAeadNonceSize> nonce;
};

// The auth id and nonce go into both derivations, so the keys change with each request, while the
// labels keep the length's keys apart from the header's. The nonce is the first 12 bytes of a
// 32-byte digest.
SealKeys requestKeys(const Key16& cmdKey, std::string_view keyLabel, std::string_view nonceLabel,
                     const AuthId& authId, const VmessNonce& nonce) {
  SealKeys keys{};
  keys.key = vmessKdf16(cmdKey, {label(keyLabel), authId, nonce});
  Digest32 n = vmessKdf(cmdKey, {label(nonceLabel), authId, nonce});
  std::copy(n.begin(), n.begin() + kAeadNonceSize, keys.nonce.begin());
  return keys;
}

// Nothing but the labels varies here: the key is derived from the response key and the nonce from
// the response IV, both already specific to one request.
SealKeys responseKeys(const Key16& key, const Key16& iv, std::string_view keyLabel,
                      std::string_view ivLabel) {
  SealKeys keys{};
  keys.key = vmessKdf16(key, {label(keyLabel)});
  Digest32 n = vmessKdf(iv, {label(ivLabel)});
  std::copy(n.begin(), n.begin() + kAeadNonceSize, keys.nonce.begin());
  return keys;
}

// Appends ciphertext and tag to `out`. `plain` must not point into `out`, because the resize may
// move its storage.
void sealInto(Bytes& out, const SealKeys& keys, ByteView aad, ByteView plain) {
  AeadCipher cipher(AeadCipher::Algorithm::aes128Gcm, true, keys.key);
  size_t at = out.size();
  out.resize(at + plain.size() + kAeadTagSize);
  cipher.seal(keys.nonce, aad, plain, out.data() + at);
}

// `sealed` must hold at least a tag, or the size subtraction wraps; the callers pass slices of
// exact size. `plain` is meaningful only when this returns true.
bool openInto(Bytes& plain, const SealKeys& keys, ByteView aad, ByteView sealed) {
  AeadCipher cipher(AeadCipher::Algorithm::aes128Gcm, false, keys.key);
  plain.resize(sealed.size() - kAeadTagSize);
  return cipher.open(keys.nonce, aad, sealed, plain.data());
}

}  // namespace

uint32_t fnv1a32(ByteView data) {
  uint32_t hash = 0x811c9dc5;
  for (uint8_t byte : data) {
    hash ^= byte;
    // The product wraps modulo 2^32, as the hash requires.
    hash *= 0x01000193;
  }
  return hash;
}

Key16 responseKey(const Key16& bodyKey) {
  Digest32 d = sha256(bodyKey);
  Key16 out{};
  std::copy(d.begin(), d.begin() + 16, out.begin());
  return out;
}

Key16 responseIv(const Key16& bodyIv) { return responseKey(bodyIv); }

void sealVmessRequest(Bytes& out, const Key16& cmdKey, const VmessRequest& request,
                      const AuthId& authId, const VmessNonce& nonce) {
  Bytes header;
  putU8(header, 1);
  putBytes(header, request.bodyIv);
  putBytes(header, request.bodyKey);
  putU8(header, request.responseCheck);
  putU8(header, request.option);
  // The padding length has only four bits on the wire, so anything past 15 bytes is dropped.
  size_t padding = std::min<size_t>(request.padding.size(), 15);
  // Padding length in the high half, security in the low: 5 bytes with aes128Gcm (3) give 0x53.
  putU8(header, static_cast<uint8_t>(padding << 4 | static_cast<uint8_t>(request.security)));
  putU8(header, 0);
  putU8(header, static_cast<uint8_t>(request.command));
  writeDestination(header, request.destination);
  putBytes(header, ByteView(request.padding).first(padding));
  // The hash is taken before the append, so it covers everything up to but not including itself.
  putU32(header, fnv1a32(header));

  Bytes length;
  putU16(length, static_cast<uint16_t>(header.size()));
  putBytes(out, authId);
  // The auth id is additional data for both pieces, so neither authenticates behind a different
  // one.
  sealInto(out,
           requestKeys(cmdKey, "VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length",
                       authId, nonce),
           authId, length);
  putBytes(out, nonce);
  sealInto(out,
           requestKeys(cmdKey, "VMess Header AEAD Key", "VMess Header AEAD Nonce", authId, nonce),
           authId, header);
}

VmessRequest sealNewVmessRequest(Bytes& out, const Key16& cmdKey, VmessCommand command,
                                 const Destination& destination, VmessSecurity security) {
  VmessRequest request;
  // One draw of 46 bytes: body key at 0, body IV at 16, check byte at 32, padding length at 33,
  // the auth id's random part at 34, nonce at 38.
  uint8_t random[16 + 16 + 1 + 1 + 4 + 8];
  if (RAND_bytes(random, sizeof random) != 1) std::abort();
  std::copy(random, random + 16, request.bodyKey.begin());
  std::copy(random + 16, random + 32, request.bodyIv.begin());
  request.responseCheck = random[32];
  // The low four bits keep the count within 0 to 15; 0x27 gives 7.
  request.padding.resize(random[33] & 0x0f);
  if (!request.padding.empty() && RAND_bytes(request.padding.data(), request.padding.size()) != 1) {
    std::abort();
  }
  request.security = security;
  request.command = command;
  request.destination = destination;
  AuthId authId =
      sealAuthId(cmdKey, static_cast<uint64_t>(std::time(nullptr)), loadU32(random + 34));
  VmessNonce nonce{};
  std::copy(random + 38, random + 46, nonce.begin());
  sealVmessRequest(out, cmdKey, request, authId, nonce);
  return request;
}

vantrelo::Result<std::optional<OpenedVmessRequest>> openVmessRequest(const Key16& cmdKey,
                                                                     ByteView bytes) {
  using Incomplete = std::optional<OpenedVmessRequest>;
  if (bytes.size() < 16) return Incomplete{};
  AuthId authId{};
  std::copy(bytes.begin(), bytes.begin() + 16, authId.begin());
  // Needs just the first 16 bytes, so a request for another cmdKey is refused before the rest
  // arrives.
  auto contents = openAuthId(cmdKey, authId);
  if (!contents) return contents.error();
  // 16 + 18 + 8 = 42 bytes come before the sealed header; the nonce starts at 34, behind the
  // sealed length.
  if (bytes.size() < 16 + kSealedLengthSize + 8) return Incomplete{};
  VmessNonce nonce{};
  std::copy(bytes.begin() + 34, bytes.begin() + 42, nonce.begin());
  Bytes length;
  if (!openInto(length,
                requestKeys(cmdKey, "VMess Header AEAD Key_Length",
                            "VMess Header AEAD Nonce_Length", authId, nonce),
                authId, bytes.subspan(16, kSealedLengthSize))) {
    return vantrelo::Error{"vmess: request length does not authenticate"};
  }
  size_t headerSize = loadU16(length.data());
  // Checked before waiting for the body, so a bad length fails at once. The minimum also keeps
  // headerSize - 4 from wrapping and guarantees the 38 fixed bytes read below, which is why those
  // reads go unchecked.
  if (headerSize < kMinRequestHeader || headerSize > kMaxRequestHeader) {
    return vantrelo::Error{"vmess: request header of " + std::to_string(headerSize) + " bytes"};
  }
  // A 60-byte header makes a request of 42 + 60 + 16 = 118 bytes; whatever follows is left to the
  // caller.
  size_t total = 42 + headerSize + kAeadTagSize;
  if (bytes.size() < total) return Incomplete{};
  Bytes header;
  if (!openInto(
          header,
          requestKeys(cmdKey, "VMess Header AEAD Key", "VMess Header AEAD Nonce", authId, nonce),
          authId, bytes.subspan(42, headerSize + kAeadTagSize))) {
    return vantrelo::Error{"vmess: request header does not authenticate"};
  }
  if (fnv1a32(ByteView(header).first(headerSize - 4)) != loadU32(header.data() + headerSize - 4)) {
    return vantrelo::Error{"vmess: request header checksum mismatch"};
  }
  OpenedVmessRequest opened;
  opened.authId = contents.value();
  opened.size = total;
  VmessRequest& request = opened.request;
  // The reader stops before the checksum, so that the remaining() test below can demand that the
  // padding end exactly there.
  ByteReader reader(ByteView(header).first(headerSize - 4));
  uint8_t version = 0, paddingAndSecurity = 0, reserved = 0, command = 0;
  ByteView iv, key;
  reader.u8(version);
  reader.bytes(16, iv);
  reader.bytes(16, key);
  reader.u8(request.responseCheck);
  reader.u8(request.option);
  reader.u8(paddingAndSecurity);
  reader.u8(reserved);
  reader.u8(command);
  if (version != 1) return vantrelo::Error{"vmess: request version " + std::to_string(version)};
  std::copy(iv.begin(), iv.end(), request.bodyIv.begin());
  std::copy(key.begin(), key.end(), request.bodyKey.begin());
  // 0x53 splits into security 3 here and 5 bytes of padding further down.
  uint8_t security = paddingAndSecurity & 0x0f;
  if (security < 3 || security > 5) {
    return vantrelo::Error{"vmess: request security " + std::to_string(security)};
  }
  request.security = static_cast<VmessSecurity>(security);
  if (command != 1 && command != 2) {
    return vantrelo::Error{"vmess: request command " + std::to_string(command)};
  }
  request.command = static_cast<VmessCommand>(command);
  auto destination = readDestination(reader);
  if (!destination) return vantrelo::Error{"vmess: " + destination.error().text};
  request.destination = std::move(destination.value());
  ByteView padding;
  if (!reader.bytes(paddingAndSecurity >> 4, padding) || reader.remaining() != 0) {
    return vantrelo::Error{"vmess: request padding does not fit its header"};
  }
  request.padding.assign(padding.begin(), padding.end());
  return Incomplete{std::move(opened)};
}

void sealVmessResponse(Bytes& out, const Key16& bodyKey, const Key16& bodyIv,
                       const VmessResponse& response) {
  Key16 key = responseKey(bodyKey);
  Key16 iv = responseIv(bodyIv);
  Bytes header;
  putU8(header, response.responseCheck);
  putU8(header, response.option);
  putU8(header, response.command);
  // The length is a single byte, so longer command data is cut to 255.
  size_t dataSize = std::min<size_t>(response.commandData.size(), 255);
  putU8(header, static_cast<uint8_t>(dataSize));
  putBytes(header, ByteView(response.commandData).first(dataSize));
  Bytes length;
  putU16(length, static_cast<uint16_t>(header.size()));
  // No additional data is needed to tie this to a request: the keys already derive from that
  // request's body key and IV.
  sealInto(out, responseKeys(key, iv, "AEAD Resp Header Len Key", "AEAD Resp Header Len IV"), {},
           length);
  sealInto(out, responseKeys(key, iv, "AEAD Resp Header Key", "AEAD Resp Header IV"), {}, header);
}

vantrelo::Result<std::optional<VmessResponse>> openVmessResponse(const Key16& bodyKey,
                                                                 const Key16& bodyIv,
                                                                 uint8_t expectedCheck,
                                                                 ByteView bytes) {
  using Incomplete = std::optional<VmessResponse>;
  if (bytes.size() < kSealedLengthSize) return Incomplete{};
  Key16 key = responseKey(bodyKey);
  Key16 iv = responseIv(bodyIv);
  Bytes length;
  if (!openInto(length,
                responseKeys(key, iv, "AEAD Resp Header Len Key", "AEAD Resp Header Len IV"), {},
                bytes.first(kSealedLengthSize))) {
    return vantrelo::Error{"vmess: response length does not authenticate"};
  }
  size_t headerSize = loadU16(length.data());
  // The four fixed bytes must be present because they are indexed directly below; the upper limit
  // is 4 + 255 = 259.
  if (headerSize < 4 || headerSize > kMaxResponseHeader) {
    return vantrelo::Error{"vmess: response header of " + std::to_string(headerSize) + " bytes"};
  }
  // The smallest response, without command data, is 18 + 4 + 16 = 38 bytes.
  size_t total = kSealedLengthSize + headerSize + kAeadTagSize;
  if (bytes.size() < total) return Incomplete{};
  Bytes header;
  if (!openInto(header, responseKeys(key, iv, "AEAD Resp Header Key", "AEAD Resp Header IV"), {},
                bytes.subspan(kSealedLengthSize, headerSize + kAeadTagSize))) {
    return vantrelo::Error{"vmess: response header does not authenticate"};
  }
  VmessResponse response;
  response.responseCheck = header[0];
  response.option = header[1];
  response.command = header[2];
  size_t dataSize = header[3];
  // The inner length must agree with the authenticated size: 6 bytes of data need a header of
  // exactly 10.
  if (4 + dataSize != headerSize) {
    return vantrelo::Error{"vmess: response command data of " + std::to_string(dataSize) +
                           " bytes in a header of " + std::to_string(headerSize)};
  }
  // The server has to echo the check byte that the client chose for this request.
  if (response.responseCheck != expectedCheck) {
    return vantrelo::Error{"vmess: response does not answer this request"};
  }
  response.commandData.assign(header.begin() + 4, header.end());
  response.size = total;
  return Incomplete{std::move(response)};
}

}  // namespace vantun::proxy
