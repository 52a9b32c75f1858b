// Copies bytes both ways between two streams until both directions have ended. An end of stream
// on one side becomes a half close on the other; an error on either side aborts both, and so
// does `idleTimeout` passing with no byte in either direction (a peer gone without a word).
#pragma once

#include <chrono>

#include "engine/io/stream.h"

namespace vantun {

// Long: only a connection that is certainly dead stays silent this long (keepalive finds most
// dead peers far sooner); its translation port and descriptors are then released.
inline constexpr std::chrono::steady_clock::duration kRelayIdleTimeout = std::chrono::hours(2);

Task<void> relay(Stream& a, Stream& b,
                 std::chrono::steady_clock::duration idleTimeout = kRelayIdleTimeout);

}  // namespace vantun
