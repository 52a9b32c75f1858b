// VLESS without flow: the request header the client writes before its first payload byte, and
// the server's short response header that arrives together with its first data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "engine/proxy/bytes.h"
#include "engine/proxy/destination.h"
#include "engine/proxy/user_id.h"

namespace vantun::proxy {

inline constexpr uint8_t kVlessVersion = 0;

enum class VlessCommand : uint8_t { tcp = 1, udp = 2, mux = 3 };

// version | user id | addons length 0 | command | destination (not for mux). Appends to `out`,
// so the first payload can follow in the same buffer.
void writeVlessRequest(Bytes& out, const UserId& id, VlessCommand command,
                       const Destination& destination);

// The same header read back (for a test server): the request and the header's size.
struct VlessRequest {
  UserId id{};
  VlessCommand command = VlessCommand::tcp;
  std::optional<Destination> destination;  // absent for mux
  size_t size = 0;
};
// nullopt: more bytes needed.
vantrelo::Result<std::optional<VlessRequest>> readVlessRequest(ByteView bytes);

// version | addons length | addons. Returns the header's size once complete, nullopt while
// more bytes are needed; an error when the version differs from the request's.
vantrelo::Result<std::optional<size_t>> readVlessResponse(ByteView bytes);

// UDP with command 2: each datagram behind its 2-byte length (a longer one is cut to 65535).
void writeVlessDatagram(Bytes& out, ByteView datagram);
struct VlessDatagram {
  ByteView data;  // inside the input
  size_t size = 0;
};
// nullopt: more bytes needed. Never an error: every length is valid.
std::optional<VlessDatagram> readVlessDatagram(ByteView bytes);

}  // namespace vantun::proxy
