// Protects a client Initial packet the way a QUIC client does (RFC 9001 section 5), so that
// tests and the fuzz target can hand the sniffer Initials with any frames in them. Checked
// against the RFC's sample packets in the tests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vantun::testing {

// A long-header Initial with no token, a 4-byte packet number and the given frames.
std::vector<uint8_t> sealClientInitial(uint32_t version, std::span<const uint8_t> destinationId,
                                       std::span<const uint8_t> sourceId, uint32_t packetNumber,
                                       std::span<const uint8_t> frames);

// A CRYPTO frame carrying `data` at `offset` (both below 2^30).
std::vector<uint8_t> cryptoFrame(uint32_t offset, std::span<const uint8_t> data);

}  // namespace vantun::testing
