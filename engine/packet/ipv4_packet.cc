/*
 * Parses IPv4 headers into a PacketInfo, and rewrites, builds and checks packets. parseIpv4() does
 * the bounds checking; rewriteEndpoints(), writeTcpReset() and transportChecksum() index the bytes
 * by its offsets without checking again, so they need the PacketInfo of the very packet they are
 * given. The writers lay down headers with zeroed checksum fields first and fill the checksums in
 * last, once the bytes they cover are final.
 */
#include "engine/packet/ipv4_packet.h"

#include <cstring>

#include "engine/packet/checksum.h"

namespace vantun::packet {

namespace {

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void store32(uint8_t* p, uint32_t v) {
  store16(p, static_cast<uint16_t>(v >> 16));
  store16(p + 2, static_cast<uint16_t>(v));
}

// Sum of the pseudo header of RFC 793/768 for a transport segment of `length` bytes.
uint32_t pseudoHeaderSum(Ipv4Address source, Ipv4Address destination, uint8_t protocol,
                         size_t length) {
  uint32_t sum = (source.value >> 16) + (source.value & 0xffff);
  sum += (destination.value >> 16) + (destination.value & 0xffff);
  sum += protocol;
  // Added as one number: folding later brings any high half down, which equals summing its two
  // 16-bit words.
  sum += static_cast<uint32_t>(length);
  return sum;
}

void writeIpv4Header(uint8_t* p, size_t totalLength, uint8_t protocol, Ipv4Address source,
                     Ipv4Address destination) {
  p[0] = 0x45;
  p[1] = 0;
  store16(p + 2, static_cast<uint16_t>(totalLength));
  store16(p + 4, 0);       // identification: unused with DF
  store16(p + 6, 0x4000);  // DF
  p[8] = 64;
  p[9] = protocol;
  // The field counts as zero in its own checksum, so it is cleared before the sum below and filled
  // after the addresses are in place.
  store16(p + 10, 0);
  store32(p + 12, source.value);
  store32(p + 16, destination.value);
  store16(p + 10, internetChecksum({p, kIpv4HeaderSize}));
}

}  // namespace

std::optional<PacketInfo> parseIpv4(std::span<const uint8_t> packet) {
  // The size test comes first, so the fixed 20 bytes read below, version byte included, are there.
  if (packet.size() < kIpv4HeaderSize || packet[0] >> 4 != 4) return std::nullopt;
  PacketInfo info;
  info.headerLength = size_t{packet[0] & 0x0fu} * 4;
  info.totalLength = load16(&packet[2]);
  // From here on 20 <= headerLength <= totalLength <= packet.size() holds, and the later offsets
  // rest on it. The header length is a 4-bit count of 32-bit words, so 0x45 gives 5 * 4 = 20 and
  // the largest value is 60. Bytes beyond totalLength are ignored.
  if (info.headerLength < kIpv4HeaderSize || info.totalLength < info.headerLength ||
      info.totalLength > packet.size()) {
    return std::nullopt;
  }
  uint16_t fragmentField = load16(&packet[6]);
  // More-fragments flag or a nonzero offset: the first piece has only the flag, the last only the
  // offset. The don't-fragment bit (0x4000) alone does not count.
  info.fragment = (fragmentField & 0x2000) != 0 || (fragmentField & 0x1fff) != 0;
  info.protocol = packet[9];
  info.dscp = packet[1] >> 2;
  info.source.address = {load32(&packet[12])};
  info.destination.address = {load32(&packet[16])};
  info.transportOffset = info.headerLength;
  info.payloadOffset = info.headerLength;
  info.payloadEnd = info.totalLength;
  // Later pieces have no transport header, so what stands there must not be read as ports. Ports
  // and flags stay 0, and the payload range covers everything after the IPv4 header.
  if (info.fragment) return info;

  const uint8_t* transport = packet.data() + info.headerLength;
  size_t transportLength = info.totalLength - info.headerLength;
  if (info.protocol == kProtocolTcp) {
    if (transportLength < kTcpHeaderSize) return std::nullopt;
    size_t dataOffset = static_cast<size_t>(transport[12] >> 4) * 4;
    // Keeps payloadOffset between the end of the fixed TCP header and payloadEnd, so the payload
    // length cannot go negative.
    if (dataOffset < kTcpHeaderSize || dataOffset > transportLength) return std::nullopt;
    info.source.port = load16(transport);
    info.destination.port = load16(transport + 2);
    info.tcpFlags = transport[13];
    info.payloadOffset = info.headerLength + dataOffset;
  } else if (info.protocol == kProtocolUdp) {
    if (transportLength < kUdpHeaderSize) return std::nullopt;
    size_t udpLength = load16(transport + 4);
    // UDP's own length may be shorter than the space in the IPv4 packet but never longer, or
    // payloadEnd would pass the bytes given.
    if (udpLength < kUdpHeaderSize || udpLength > transportLength) return std::nullopt;
    info.source.port = load16(transport);
    info.destination.port = load16(transport + 2);
    info.payloadOffset = info.headerLength + kUdpHeaderSize;
    // Whatever follows the datagram inside the IPv4 packet is padding, not payload.
    info.payloadEnd = info.headerLength + udpLength;
  }
  return info;
}

void rewriteEndpoints(std::span<uint8_t> packet, const PacketInfo& info, Endpoint newSource,
                      Endpoint newDestination, bool partialChecksum) {
  uint8_t* ip = packet.data();
  uint8_t* transport = ip + info.headerLength;
  // The checksum sits at offset 16 in TCP and 6 in UDP. Anything but TCP is handled as UDP and the
  // ports are overwritten below, so the packet must be an unfragmented TCP or UDP one.
  uint8_t* checkField = transport + (info.protocol == kProtocolTcp ? 16 : 6);

  uint16_t ipCheck = load16(ip + 10);
  // The old values come from `info`, not from the packet, so `info` must still match the bytes.
  // After one rewrite it is stale, and another needs a fresh parse.
  ipCheck = adjustChecksum32(ipCheck, info.source.address.value, newSource.address.value);
  ipCheck = adjustChecksum32(ipCheck, info.destination.address.value, newDestination.address.value);
  store16(ip + 10, ipCheck);
  store32(ip + 12, newSource.address.value);
  store32(ip + 16, newDestination.address.value);

  uint16_t check = load16(checkField);
  bool udpWithoutChecksum = info.protocol == kProtocolUdp && check == 0;
  if (partialChecksum) {
    // The field holds the pseudo-header sum; the ports are summed by the offload later.
    check = adjustPartialSum32(check, info.source.address.value, newSource.address.value);
    check = adjustPartialSum32(check, info.destination.address.value, newDestination.address.value);
  } else if (!udpWithoutChecksum) {
    // The addresses belong to the transport checksum too, through the pseudo header, so the same
    // change is applied here as in the IPv4 header.
    check = adjustChecksum32(check, info.source.address.value, newSource.address.value);
    check = adjustChecksum32(check, info.destination.address.value, newDestination.address.value);
    check = adjustChecksum(check, info.source.port, newSource.port);
    check = adjustChecksum(check, info.destination.port, newDestination.port);
    // In UDP a computed 0 is sent as all ones: 0 would mean "no checksum".
    if (info.protocol == kProtocolUdp && check == 0) check = 0xffff;
  }
  store16(checkField, check);
  store16(transport, newSource.port);
  store16(transport + 2, newDestination.port);
}

size_t writeUdpPacket(std::span<uint8_t> out, Endpoint source, Endpoint destination,
                      std::span<const uint8_t> payload, bool checksumPending) {
  size_t udpLength = kUdpHeaderSize + payload.size();
  size_t total = kIpv4HeaderSize + udpLength;
  // The total length field has 16 bits, so the largest payload is 65535 - 28 = 65507 bytes,
  // however large `out` is.
  if (total > out.size() || total > 0xffff) return 0;
  uint8_t* p = out.data();
  writeIpv4Header(p, total, kProtocolUdp, source.address, destination.address);
  uint8_t* udp = p + kIpv4HeaderSize;
  store16(udp, source.port);
  store16(udp + 2, destination.port);
  store16(udp + 4, static_cast<uint16_t>(udpLength));
  // Must be zero before the segment is summed below, since `out` may hold old bytes.
  store16(udp + 6, 0);
  if (!payload.empty()) std::memcpy(udp + kUdpHeaderSize, payload.data(), payload.size());
  uint32_t sum = pseudoHeaderSum(source.address, destination.address, kProtocolUdp, udpLength);
  if (checksumPending) {
    store16(udp + 6, foldSum(sum));
    return total;
  }
  // The sum over header and payload continues from the pseudo-header sum; an odd payload is fine
  // because it comes last.
  uint16_t check = static_cast<uint16_t>(~foldSum(sumWords({udp, udpLength}, sum)));
  store16(udp + 6, check == 0 ? 0xffff : check);
  return total;
}

size_t writeTcpReset(std::span<uint8_t> out, const PacketInfo& info,
                     std::span<const uint8_t> packet) {
  size_t total = kIpv4HeaderSize + kTcpHeaderSize;
  if (out.size() < total) return 0;
  const uint8_t* in = packet.data() + info.transportOffset;
  uint32_t seq = load32(in + 4);
  uint32_t ack = load32(in + 8);
  // Sequence space the segment takes up: its payload bytes, plus one each for SYN and FIN. A bare
  // SYN with sequence 1000 has no payload, counts 1, and is acknowledged with 1001.
  size_t segmentLength = info.totalLength - info.payloadOffset;
  if (info.tcpFlags & kTcpSyn) ++segmentLength;
  if (info.tcpFlags & kTcpFin) ++segmentLength;

  uint8_t* p = out.data();
  // Source and destination change places, here and in the ports and pseudo header, because the
  // reset travels back to the sender.
  writeIpv4Header(p, total, kProtocolTcp, info.destination.address, info.source.address);
  uint8_t* tcp = p + kIpv4HeaderSize;
  std::memset(tcp, 0, kTcpHeaderSize);
  store16(tcp, info.destination.port);
  store16(tcp + 2, info.source.port);
  // RFC 793, reset generation: answer an ACK with its acknowledgment number as our sequence
  // number; otherwise sequence 0 and acknowledge everything the segment occupied.
  if (info.tcpFlags & kTcpAck) {
    store32(tcp + 4, ack);
    tcp[13] = kTcpRst;
  } else {
    // Sequence numbers wrap, so the cast keeps the sum modulo 2^32: a SYN at 0xffffffff is
    // acknowledged with 0.
    store32(tcp + 8, static_cast<uint32_t>(seq + segmentLength));
    tcp[13] = kTcpRst | kTcpAck;
  }
  // Header length in 32-bit words, in the upper four bits: 5 * 4 = 20 bytes, no options.
  tcp[12] = 5 << 4;
  uint32_t sum =
      pseudoHeaderSum(info.destination.address, info.source.address, kProtocolTcp, kTcpHeaderSize);
  store16(tcp + 16, static_cast<uint16_t>(~foldSum(sumWords({tcp, kTcpHeaderSize}, sum))));
  return total;
}

uint16_t transportChecksum(std::span<const uint8_t> packet, const PacketInfo& info) {
  // Ends at payloadEnd, so padding behind a UDP datagram stays out of the sum.
  size_t length = info.payloadEnd - info.headerLength;
  std::span<const uint8_t> segment = packet.subspan(info.headerLength, length);
  size_t checkOffset = info.protocol == kProtocolTcp ? 16 : 6;
  uint32_t sum =
      pseudoHeaderSum(info.source.address, info.destination.address, info.protocol, length);
  // The stored checksum is skipped rather than zeroed, as the packet is read-only. Both offsets
  // are even, so the second piece still starts on a word boundary.
  sum = sumWords(segment.subspan(0, checkOffset), sum);
  sum = sumWords(segment.subspan(checkOffset + 2), sum);
  return static_cast<uint16_t>(~foldSum(sum));
}

}  // namespace vantun::packet
