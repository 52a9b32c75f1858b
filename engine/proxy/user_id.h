// A proxy user id: a UUID, 16 raw bytes on the wire. It is a secret: nothing here puts it, or
// the text it came from, into an error.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace vantun::proxy {

using UserId = std::array<uint8_t, 16>;

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case). The error never quotes the text.
vantrelo::Result<UserId> parseUserId(std::string_view text);

}  // namespace vantun::proxy
