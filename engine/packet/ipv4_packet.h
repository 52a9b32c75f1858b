// Reading and rewriting IPv4 packets with TCP or UDP inside, as they cross the device. Pure
// functions over bytes: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/packet/address.h"

namespace vantun::packet {

inline constexpr uint8_t kProtocolTcp = 6;
inline constexpr uint8_t kProtocolUdp = 17;

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

inline constexpr size_t kIpv4HeaderSize = 20;
inline constexpr size_t kUdpHeaderSize = 8;
inline constexpr size_t kTcpHeaderSize = 20;

// What the packet layer needs to know about one IPv4 packet.
struct PacketInfo {
  uint8_t protocol = 0;
  uint8_t dscp = 0;            // the differentiated-services code point
  size_t headerLength = 0;     // IPv4 header with options
  size_t totalLength = 0;      // from the header; never more than the bytes given
  Endpoint source;             // port 0 unless TCP or UDP
  Endpoint destination;        // port 0 unless TCP or UDP
  bool fragment = false;       // a piece of a fragmented datagram: ports not read
  uint8_t tcpFlags = 0;        // TCP only
  size_t transportOffset = 0;  // where the TCP or UDP header starts
  size_t payloadOffset = 0;    // where the TCP or UDP payload starts
  size_t payloadEnd = 0;       // where it ends: UDP's own length, else the IPv4 total length
};

// Reads the headers; nullopt for anything that is not a well-formed IPv4 packet, or a TCP or UDP
// packet too short for its header.
std::optional<PacketInfo> parseIpv4(std::span<const uint8_t> packet);

// Gives a TCP or UDP packet new addresses and ports, updating the IPv4 header checksum and the
// transport checksum incrementally (RFC 1624). `partialChecksum`: the transport checksum field
// holds only the pseudo-header sum that the device's checksum offload completes later, so only
// the address change goes into it. A UDP checksum of 0 (none) stays 0.
void rewriteEndpoints(std::span<uint8_t> packet, const PacketInfo& info, Endpoint newSource,
                      Endpoint newDestination, bool partialChecksum = false);

// Writes a complete IPv4/UDP packet into `out`; returns its length, or 0 when it does not fit.
// `checksumPending`: the UDP checksum field gets only the pseudo-header sum, for the device's
// checksum offload to finish (as it does for each datagram it cuts from a run).
size_t writeUdpPacket(std::span<uint8_t> out, Endpoint source, Endpoint destination,
                      std::span<const uint8_t> payload, bool checksumPending = false);

// Writes a TCP RST answering the packet `info` describes, sent from its destination to its
// source; returns its length (40), or 0 when `out` is too small.
size_t writeTcpReset(std::span<uint8_t> out, const PacketInfo& info,
                     std::span<const uint8_t> packet);

// The full transport checksum (pseudo header included) as it should be stored, for checks.
uint16_t transportChecksum(std::span<const uint8_t> packet, const PacketInfo& info);

}  // namespace vantun::packet
