// Windows: the device's ring is read by a thread of its own (Wintun gives an event, not a
// descriptor a completion port can take).
#include "engine/io/readable_watch.h"

namespace vantun {

std::unique_ptr<ReadableWatch> ReadableWatch::make(asio::io_context&, intptr_t) { return nullptr; }

}  // namespace vantun
