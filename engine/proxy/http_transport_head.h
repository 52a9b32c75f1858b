// The HTTP transport without TLS: the client opens the stream with one request head and sends
// its first payload right behind it; the server's response head arrives with its first bytes.
// After the heads both directions are the raw proxy stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/proxy/bytes.h"

namespace vantun::proxy {

inline constexpr size_t kHttpMaxResponseHead = 8192;

// "PUT <path> HTTP/1.1\r\nHost: <host>\r\n\r\n"; an empty path is "/". The caller picks the host
// (one of the list, at random per connection). Path and host must hold no control characters or
// spaces (the document reader checks them); any that slip through are dropped here.
void writeHttpRequestHead(Bytes& out, std::string_view path, std::string_view host);

// The response head's size up to and with its blank line; nullopt while incomplete. Refused: a
// head over 8 KiB, a status line that is not HTTP/1.x, a status other than 200.
vantrelo::Result<std::optional<size_t>> readHttpResponseHead(ByteView bytes);

}  // namespace vantun::proxy
