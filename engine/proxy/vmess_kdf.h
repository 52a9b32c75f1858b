// VMess keys: the command key of a user id, and the nested-HMAC key derivation of the AEAD
// header: level 0 is HMAC-SHA256 keyed with "VMess AEAD KDF", level i is the HMAC construction
// keyed with path[i] over level i-1 as its hash; the result is the last level applied to `key`.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "engine/proxy/bytes.h"
#include "engine/proxy/user_id.h"

namespace vantun::proxy {

using Key16 = std::array<uint8_t, 16>;
using Digest32 = std::array<uint8_t, 32>;

// MD5(user id ‖ "c48619fe-8f02-49e0-b9e9-edf763e17e21").
Key16 vmessCmdKey(const UserId& id);

Digest32 vmessKdf(ByteView key, std::initializer_list<ByteView> path);
Key16 vmessKdf16(ByteView key, std::initializer_list<ByteView> path);

// A label as key-derivation input.
ByteView label(std::string_view text);

Key16 md5(ByteView data);
Digest32 sha256(ByteView data);

}  // namespace vantun::proxy
