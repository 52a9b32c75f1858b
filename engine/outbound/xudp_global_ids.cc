/*
 * Derives an 8-byte id by running HMAC-SHA256, under the object's key, over the outbound's tag and
 * the source endpoint. Equal inputs give equal ids only within objects that hold the same key. If
 * the random generator or the HMAC fails, the process aborts, so no id is ever made from an unset
 * key or digest.
 */
#include "engine/outbound/xudp_global_ids.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

#include "engine/proxy/bytes.h"

namespace vantun {

XudpGlobalIds::XudpGlobalIds() {
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) std::abort();
}

proxy::XudpGlobalId XudpGlobalIds::of(std::string_view outbound,
                                      const packet::Endpoint& source) const {
  // The tag's length first, so that no tag and source run into another pair's bytes.
  proxy::Bytes message;
  // Length and text are cut at the same 65535 bytes, so the prefix matches what follows it even
  // for a longer tag.
  proxy::putU16(message, static_cast<uint16_t>(std::min<size_t>(outbound.size(), 0xffff)));
  proxy::putText(message, outbound.substr(0, 0xffff));
  proxy::putU32(message, source.address.value);
  proxy::putU16(message, source.port);
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), message.data(),
            message.size(), digest.data(), &length) ||
      length < 8) {
    std::abort();
  }
  proxy::XudpGlobalId id{};
  std::copy(digest.begin(), digest.begin() + 8, id.begin());
  if (id == proxy::XudpGlobalId{}) id[7] = 1;
  return id;
}

}  // namespace vantun
