// The system's name for a socket as the engine's OS calls take it: a descriptor on Linux, a
// SOCKET (pointer-sized) on Windows. Asio's native_handle() gives exactly this type.
#pragma once

#include <cstdint>

namespace vantun {

#ifdef _WIN32
using SocketHandle = uintptr_t;
#else
using SocketHandle = int;
#endif

}  // namespace vantun
