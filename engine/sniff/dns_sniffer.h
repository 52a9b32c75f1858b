// DNS: a UDP datagram, or a TCP message behind its 2-byte length, that parses as a query.
#pragma once

#include <span>

#include "engine/sniff/sniff.h"

namespace vantun::sniff {

SniffOutcome sniffDnsDatagram(std::span<const uint8_t> datagram);
SniffOutcome sniffDnsStream(std::span<const uint8_t> stream);

}  // namespace vantun::sniff
