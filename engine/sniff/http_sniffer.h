// HTTP/1.x over TCP: a request line "METHOD target HTTP/1.x", then the Host header's value
// without its port.
#pragma once

#include <span>

#include "engine/sniff/sniff.h"

namespace vantun::sniff {

SniffOutcome sniffHttp(std::span<const uint8_t> stream);

}  // namespace vantun::sniff
