// Copies bytes both ways between two streams until both directions have ended. An end of stream
// on one side becomes a half close on the other; an error on either side aborts both, and so
// does `idleTimeout` passing with no byte in either direction (a peer gone without a word), or
// `halfClosedTimeout` once one direction has ended.
#pragma once

#include <chrono>

#include "engine/io/stream.h"

namespace vantun {

// Long: only a connection that is certainly dead stays silent this long (keepalive finds most
// dead peers far sooner); its translation port and descriptors are then released.
inline constexpr std::chrono::steady_clock::duration kRelayIdleTimeout = std::chrono::hours(2);

// Once one side has ended, a connection whose other side stays silent is most likely a program
// that wrote and closed towards a server that never answers; it holds a translation port, so it
// goes after two minutes without a byte, as the kernel's connection tracking lets such go.
inline constexpr std::chrono::steady_clock::duration kRelayHalfClosedTimeout =
    std::chrono::minutes(2);

Task<void> relay(Stream& a, Stream& b,
                 std::chrono::steady_clock::duration idleTimeout = kRelayIdleTimeout,
                 std::chrono::steady_clock::duration halfClosedTimeout = kRelayHalfClosedTimeout);

}  // namespace vantun
