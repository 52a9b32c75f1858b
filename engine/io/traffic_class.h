// Marks what a socket sends with a differentiated-services code point, so that a game's marked
// datagrams keep their mark when the engine sends them on: Wi-Fi's access categories and many
// routers queue by it.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "engine/io/socket_handle.h"

namespace vantun {

// `dscp`: the six-bit code point; 0 leaves the socket as it is.
vantrelo::Status setDscp(SocketHandle socket, uint8_t dscp);

}  // namespace vantun
