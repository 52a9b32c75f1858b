// The VMess chunk opener. The first input byte picks the cipher and padding and a mode: raw bytes
// as received, or the rest cut into plaintexts that the sealer seals, one byte of the sealed
// stream possibly flipped, then opened in windows that start at 1 to 256 bytes and double (so
// chunks arrive cut at every kind of place): what opens must be what was sealed, and a flipped
// byte must never pass unnoticed as different plaintext.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/proxy/vmess_chunk.h"

using namespace vantun::proxy;

namespace {

const Key16 kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Key16 kIv = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const VmessSecurity securities[] = {VmessSecurity::aes128Gcm, VmessSecurity::chacha20Poly1305,
                                      VmessSecurity::none};
  VmessSecurity security = securities[(data[0] & 3) % 3];
  uint8_t option = kVmessClientOption | ((data[0] & 4) ? kVmessOptionGlobalPadding : 0);
  bool sealed = data[0] & 8;
  size_t window = 1 + data[1];
  ByteView input(data + 2, size - 2);

  Bytes stream;
  Bytes sent;
  if (sealed) {
    VmessChunkSealer sealer(security, kKey, kIv, option);
    // Each of the first 4 input bytes n gives a plaintext of n * 67 bytes (up to one more than
    // a chunk holds) of the next input byte; a byte loop here would cost more than the code
    // under test.
    for (size_t i = 0; i < input.size() && i < 4; ++i) {
      Bytes plain(size_t{input[i]} * 67, input[(i + 1) % input.size()]);
      sealer.seal(plain, stream);
      sent.insert(sent.end(), plain.begin(), plain.end());
    }
    sealer.sealEnd(stream);
  } else {
    stream.assign(input.begin(), input.end());
  }
  bool flipped = sealed && (data[0] & 16) && !stream.empty();
  if (flipped) stream[(size_t{data[1]} * 31) % stream.size()] ^= 0x20;

  VmessChunkOpener opener(security, kKey, kIv, option);
  Bytes received;
  size_t consumed = 0;
  size_t available = 0;
  bool ended = false;
  bool refused = false;
  while (!ended && !refused && available < stream.size()) {
    available = std::min(stream.size(), available + window);
    window *= 2;
    while (true) {
      auto chunk = opener.open(std::span<uint8_t>(stream.data() + consumed, available - consumed));
      if (!chunk) {
        refused = true;
        break;
      }
      if (!chunk->has_value()) break;
      const auto& c = chunk->value();
      if (c.size == 0 || consumed + c.size > available) std::abort();
      received.insert(received.end(), c.plaintext.begin(), c.plaintext.end());
      consumed += c.size;
      if (c.end) {
        ended = true;
        break;
      }
    }
  }
  if (sealed && !flipped && (!ended || received != sent)) std::abort();
  // With "none" nothing authenticates; otherwise a flip is refused or cuts the stream short.
  if (flipped && security != VmessSecurity::none && ended && received != sent) std::abort();
  return 0;
}
