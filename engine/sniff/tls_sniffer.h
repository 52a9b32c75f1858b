// TLS over TCP: the ClientHello's server name, across as many records and segments as it takes,
// within kStreamSniffLimit bytes.
#pragma once

#include <span>

#include "engine/sniff/sniff.h"

namespace vantun::sniff {

SniffOutcome sniffTls(std::span<const uint8_t> stream);

}  // namespace vantun::sniff
