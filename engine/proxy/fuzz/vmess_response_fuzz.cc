// The VMess response header. Arbitrary bytes almost never authenticate, so the first input byte
// picks a mode: raw bytes as received, or the rest sealed as a length field and a header under
// the response keys (as a server would), so the opener's reading of authenticated contents is
// reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/proxy/aead_cipher.h"
#include "engine/proxy/vmess_header.h"

using namespace vantun::proxy;

namespace {

const Key16 kBodyKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Key16 kBodyIv = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

void seal(Bytes& out, std::string_view keyLabel, std::string_view ivLabel, ByteView plain) {
  Key16 key = vmessKdf16(responseKey(kBodyKey), {label(keyLabel)});
  Digest32 nonce = vmessKdf(responseIv(kBodyIv), {label(ivLabel)});
  AeadCipher cipher(AeadCipher::Algorithm::aes128Gcm, true, key);
  size_t at = out.size();
  out.resize(at + plain.size() + kAeadTagSize);
  cipher.seal(std::span<const uint8_t, kAeadNonceSize>(nonce.data(), kAeadNonceSize), {}, plain,
              out.data() + at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ByteView input(data + 1, size - 1);
  Bytes bytes;
  if (data[0] & 1) {
    // length field (2 bytes of the input), then the header, then anything after it.
    if (input.size() < 2) return 0;
    seal(bytes, "AEAD Resp Header Len Key", "AEAD Resp Header Len IV", input.first(2));
    size_t headerSize = std::min<size_t>(input.size() - 2, data[0] >> 1);
    seal(bytes, "AEAD Resp Header Key", "AEAD Resp Header IV", input.subspan(2, headerSize));
    putBytes(bytes, input.subspan(2 + headerSize));
  } else {
    putBytes(bytes, input);
  }
  // V is taken from where a sealed header holds it, so that well-formed headers are accepted.
  uint8_t expected = input.size() > 2 ? input[2] : 0;
  auto response = openVmessResponse(kBodyKey, kBodyIv, expected, bytes);
  if (response && response->has_value()) {
    const VmessResponse& r = response->value();
    if (r.size > bytes.size() || r.commandData.size() > 255) std::abort();
  }
  return 0;
}
