// The packet layer's byte-level code: checksums, header reading, address translation of
// TCP and UDP packets, and the packets the engine writes itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/packet/checksum.h"
#include "engine/packet/ipv4_packet.h"
#include "engine/packet/ipv6_packet.h"
#include "known_packets.h"

namespace vantun::packet {
namespace {

// Holds the packet code against packets taken from the kernel, worked checksum examples, and
// generated bytes. The usual path is to build or copy a packet, read it with parseIpv4, and hand
// the resulting PacketInfo to the checksum, rewrite or reset code. A PacketInfo is a snapshot:
// after a rewrite it still holds the old endpoints, so the tests parse again before they compare.
// Stored checksums are then set beside freshly computed ones, through sameSum where an incremental
// update may end in the other form of zero. Random input comes from fixed seeds, so a failing
// round can be repeated.
Endpoint endpoint(const char* address, uint16_t port) {
  // The parse result is dereferenced without a check, so the address must be a well-formed dotted
  // quad.
  return {*Ipv4Address::parse(address), port};
}

// A TCP segment with the given flags and payload, checksums filled in.
std::vector<uint8_t> tcpPacket(Endpoint source, Endpoint destination, uint8_t flags,
                               size_t payloadSize, uint32_t seed = 1) {
  // Start from a UDP packet of the right size for the IP header, then write a TCP header.
  std::vector<uint8_t> packet(kIpv4HeaderSize + kTcpHeaderSize + payloadSize);
  std::mt19937 random(seed);
  // Random bytes go everywhere first, and the fields that matter are then overwritten.
  // Identification, time to live, sequence numbers, window and payload stay random, so the
  // checksums have varied content to cover.
  for (auto& byte : packet) byte = static_cast<uint8_t>(random());
  packet[0] = 0x45;
  packet[1] = 0;
  packet[2] = static_cast<uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<uint8_t>(packet.size());
  // Sets "don't fragment" and, with the next line, a fragment offset of zero. Left random, these
  // two bytes would mostly turn the packet into a fragment.
  packet[6] = 0x40;
  packet[7] = 0;
  packet[9] = kProtocolTcp;
  for (int i = 0; i < 4; ++i) {
    packet[12 + i] = static_cast<uint8_t>(source.address.value >> (24 - 8 * i));
    packet[16 + i] = static_cast<uint8_t>(destination.address.value >> (24 - 8 * i));
  }
  // The header checksum covers its own field, so that field has to be zero while the sum is taken.
  packet[10] = packet[11] = 0;
  uint16_t ipCheck = internetChecksum({packet.data(), kIpv4HeaderSize});
  packet[10] = static_cast<uint8_t>(ipCheck >> 8);
  packet[11] = static_cast<uint8_t>(ipCheck);
  uint8_t* tcp = packet.data() + kIpv4HeaderSize;
  tcp[0] = static_cast<uint8_t>(source.port >> 8);
  tcp[1] = static_cast<uint8_t>(source.port);
  tcp[2] = static_cast<uint8_t>(destination.port >> 8);
  tcp[3] = static_cast<uint8_t>(destination.port);
  // The data offset sits in the high four bits and counts 32-bit words: 5 words are 20 bytes, a
  // header without options, so the payload starts at byte 40.
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  // Parsing has to wait until the lengths, protocol and data offset are in place. The TCP checksum
  // field still holds random bytes here, so this relies on transportChecksum leaving that field
  // out of its sum, which the comparison with finished kernel packets also requires.
  auto info = parseIpv4(packet);
  uint16_t check = transportChecksum(packet, *info);
  tcp[16] = static_cast<uint8_t>(check >> 8);
  tcp[17] = static_cast<uint8_t>(check);
  return packet;
}

uint16_t storedTransportChecksum(const std::vector<uint8_t>& packet, const PacketInfo& info) {
  // The checksum lies 16 bytes into a TCP header and 6 bytes into a UDP header, so a UDP packet
  // with a 20-byte IPv4 header has it at byte 26. A protocol other than TCP is read as UDP.
  size_t at = info.headerLength + (info.protocol == kProtocolTcp ? 16 : 6);
  return static_cast<uint16_t>(packet[at] << 8 | packet[at + 1]);
}

// 0x0000 and 0xffff are the same one's-complement number.
bool sameSum(uint16_t a, uint16_t b) {
  return a == b || (a == 0 && b == 0xffff) || (a == 0xffff && b == 0);
}

bool ipHeaderValid(const std::vector<uint8_t>& packet) {
  // The sum includes the stored checksum, which is the complement of the rest, so an intact header
  // folds to 0xffff. Only the first 20 bytes are summed, so the packet must have no IPv4 options.
  return foldSum(sumWords({packet.data(), kIpv4HeaderSize})) == 0xffff;
}

TEST(Checksum, MatchesRfc1071AndRfc1624) {
  // RFC 1071, section 3's example words sum to 0xddf2.
  std::vector<uint8_t> words = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The plain sum is 0x2ddf0. Folding adds the carry 2 back to 0xddf0 and gives 0xddf2. foldSum
  // does not complement its result, unlike the checksum that goes into a packet.
  EXPECT_EQ(foldSum(sumWords(words)), 0xddf2);
  // An odd last byte counts as the high byte of a word.
  std::vector<uint8_t> odd = {0x12, 0x34, 0x56};
  EXPECT_EQ(foldSum(sumWords(odd)), 0x1234 + 0x5600);
  // RFC 1624, section 4: HC = 0xdd2f, m = 0x5555 -> m' = 0x3285 gives HC' = 0x0000.
  EXPECT_EQ(adjustChecksum(0xdd2f, 0x5555, 0x3285), 0x0000);
}

TEST(Checksum, IncrementalUpdateEqualsRecomputation) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    // Gives an even length from 2 to 200 bytes, so there is at least one word to replace and no
    // half word at the end.
    std::vector<uint8_t> data(2 + random() % 100 * 2);
    for (auto& byte : data) byte = static_cast<uint8_t>(random());
    uint16_t check = internetChecksum(data);
    // Picks a whole word: with 10 bytes the index is 0 to 4 and the offset 0 to 8, always even. An
    // odd offset would straddle two words of the sum, and the adjustment would no longer match.
    size_t at = random() % (data.size() / 2) * 2;
    uint16_t oldWord = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
    uint16_t newWord = static_cast<uint16_t>(random());
    data[at] = static_cast<uint8_t>(newWord >> 8);
    data[at + 1] = static_cast<uint8_t>(newWord);
    // Equal as sums: 0x0000 and 0xffff are the same one's-complement value.
    uint16_t expected = internetChecksum(data);
    // Works from the old checksum and the two words alone, without looking at the data, which is
    // what lets a rewrite avoid summing the whole payload again.
    uint16_t adjusted = adjustChecksum(check, oldWord, newWord);
    EXPECT_PRED2(sameSum, expected, adjusted) << "round " << round;
  }
}

std::span<const uint8_t> udpPart(const std::vector<uint8_t>& packet) {
  // The span only views the packet's bytes, so the vector must outlive it. It takes 20 bytes as
  // the header length and leaves the UDP header, its checksum and the payload.
  return std::span<const uint8_t>(packet).subspan(kIpv4HeaderSize);
}

// The IPv4 header without identification and header checksum.
std::vector<uint8_t> headerButIdentification(const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> header(packet.begin(), packet.begin() + kIpv4HeaderSize);
  // The header checksum covers the identification, so two headers that differ only in bytes 4 and
  // 5 differ in bytes 10 and 11 too. Both fields have to be cleared before comparing.
  header[4] = header[5] = header[10] = header[11] = 0;
  return header;
}

TEST(ParseIpv4, ReadsTheKernelsTcpAndUdpHeaders) {
  auto info = parseIpv4(known::kSyn);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->protocol, kProtocolTcp);
  EXPECT_EQ(info->source, endpoint("172.18.0.1", 40001));
  EXPECT_EQ(info->destination, endpoint("198.19.0.10", 443));
  EXPECT_EQ(info->tcpFlags, kTcpSyn);
  EXPECT_EQ(info->transportOffset, 20u);
  // The SYN has a 40-byte TCP header, 20 of it options, behind the 20-byte IPv4 header. An empty
  // payload shows as start and end being equal.
  EXPECT_EQ(info->payloadOffset, 60u) << "past the SYN's options";
  EXPECT_EQ(info->payloadEnd, 60u);
  EXPECT_FALSE(info->fragment);

  info = parseIpv4(known::kUdpB);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->protocol, kProtocolUdp);
  EXPECT_EQ(info->source, endpoint("10.7.0.1", 51000));
  EXPECT_EQ(info->destination, endpoint("203.0.113.7", 5353));
  EXPECT_EQ(info->payloadOffset, 28u);
  EXPECT_EQ(info->payloadEnd, 40u);
}

TEST(ParseIpv4, EndsTheUdpPayloadAtTheUdpLength) {
  // Padding behind the datagram inside the IPv4 packet is not payload.
  auto padded = known::kUdpA;
  for (char c : std::string("JUNKJUNK")) padded.push_back(static_cast<uint8_t>(c));
  // Raises the IPv4 total length from 40 to 48 so the junk lies inside the packet, while the UDP
  // length stays at 20. The header checksum is now stale, and parsing must still succeed:
  // parseIpv4 does not verify checksums.
  padded[3] = static_cast<uint8_t>(padded.size());
  auto info = parseIpv4(padded);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->totalLength, padded.size());
  std::string payload(padded.begin() + static_cast<ptrdiff_t>(info->payloadOffset),
                      padded.begin() + static_cast<ptrdiff_t>(info->payloadEnd));
  EXPECT_EQ(payload, "known answer");
  EXPECT_EQ(transportChecksum(padded, *info), 0x6def) << "the checksum covers the datagram only";

  // A UDP length beyond the IPv4 packet, or shorter than the UDP header: refused.
  for (uint8_t length : {41, 7}) {
    auto bad = known::kUdpA;
    // Byte 25 is the low byte of the UDP length. 41 would end the datagram at byte 61 of a 40-byte
    // packet, and 7 is less than the 8-byte UDP header.
    bad[25] = length;
    EXPECT_FALSE(parseIpv4(bad)) << int{length};
  }
}

TEST(TransportChecksum, AgreesWithTheKernel) {
  // The two partial packets are left out on purpose: their checksum field holds an unfinished sum,
  // which cannot equal the full checksum computed here.
  for (const auto* packet : {&known::kUdpA, &known::kUdpB, &known::kSyn, &known::kResetToSyn,
                             &known::kResetToAckA, &known::kResetToAckB, &known::kSynProbe}) {
    auto info = parseIpv4(*packet);
    ASSERT_TRUE(info);
    EXPECT_EQ(transportChecksum(*packet, *info), storedTransportChecksum(*packet, *info))
        << info->source.text() << " -> " << info->destination.text();
    EXPECT_TRUE(ipHeaderValid(*packet));
  }
}

TEST(WriteTcpReset, WritesWhatTheKernelAnswers) {
  // The kernel's own answers to a SYN and to an ACK for a closed port, byte for byte.
  struct Case {
    const char* name;
    const std::vector<uint8_t>& segment;
    const std::vector<uint8_t>& kernelReset;
  };
  for (const Case& c : {Case{"SYN", known::kSynProbe, known::kResetToSyn},
                        Case{"ACK", known::kAckProbe, known::kResetToAckA}}) {
    std::vector<uint8_t> reset(40);
    // The buffer is exactly as large as a reset without options or payload: 20 bytes of IPv4
    // header and 20 of TCP. The return value is the number of bytes written.
    ASSERT_EQ(writeTcpReset(reset, *parseIpv4(c.segment), c.segment), 40u) << c.name;
    EXPECT_EQ(reset, c.kernelReset) << c.name;
  }
}

TEST(WriteUdpPacket, WritesWhatTheKernelSends) {
  std::vector<uint8_t> packet(100);
  std::string text = "known answer";
  std::vector<uint8_t> payload(text.begin(), text.end());
  size_t n =
      writeUdpPacket(packet, endpoint("172.18.0.1", 40000), endpoint("198.19.0.10", 7), payload);
  // The buffer is larger than the packet, so it is cut to the returned length, 20 + 8 + 12 = 40,
  // before the comparisons, which would otherwise see the unused tail.
  packet.resize(n);
  ASSERT_EQ(packet.size(), known::kUdpA.size());
  // The identification differs (the kernel picks one at random; ours is 0, with DF).
  EXPECT_EQ(headerButIdentification(packet), headerButIdentification(known::kUdpA));
  EXPECT_TRUE(std::ranges::equal(udpPart(packet), udpPart(known::kUdpA)));
}

TEST(RewriteEndpoints, TurnsOneKernelPacketIntoAnother) {
  // Two packets the kernel made that differ only in their endpoints (and, for UDP, in the
  // identification): rewriting the endpoints of the first must give the second.
  auto reset = known::kResetToAckA;
  // The packet is parsed before the call changes its bytes. The whole reset is compared
  // afterwards, so this also proves that the rewrite touches nothing but endpoints and checksums.
  rewriteEndpoints(reset, *parseIpv4(reset), endpoint("10.7.0.1", 82),
                   endpoint("203.0.113.7", 8080));
  EXPECT_EQ(reset, known::kResetToAckB);

  struct Case {
    const char* name;
    const std::vector<uint8_t>& from;
    const std::vector<uint8_t>& to;
    bool partial;
  };
  for (const Case& c : {Case{"complete", known::kUdpA, known::kUdpB, false},
                        Case{"offloaded", known::kPartialUdpA, known::kPartialUdpB, true}}) {
    auto packet = c.from;
    rewriteEndpoints(packet, *parseIpv4(packet), endpoint("10.7.0.1", 51000),
                     endpoint("203.0.113.7", 5353), c.partial);
    EXPECT_EQ(headerButIdentification(packet), headerButIdentification(c.to)) << c.name;
    EXPECT_TRUE(std::ranges::equal(udpPart(packet), udpPart(c.to))) << c.name;
    EXPECT_TRUE(ipHeaderValid(packet)) << c.name;
  }
}

TEST(ParseIpv4, RefusesWhatIsNotAWholeIpv4Packet) {
  auto good = tcpPacket(endpoint("1.2.3.4", 1), endpoint("5.6.7.8", 2), kTcpAck, 0);
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  };
  // One byte of a good 40-byte packet changes in each case. At offset 0, 0x44 claims a header of 4
  // words, 16 bytes. Offset 32 is the TCP data offset: 0x40 means 16 bytes, below the minimum of
  // 20, and 0xf0 means 60 bytes where only 20 remain.
  for (const Case& c :
       {Case{"IPv6", 0, 0x60}, Case{"header shorter than 20", 0, 0x44},
        Case{"total length beyond the bytes", 3, 200},
        Case{"total length inside the header", 3, 10}, Case{"TCP data offset too small", 32, 0x40},
        Case{"TCP data offset beyond the packet", 32, 0xf0}}) {
    auto bad = good;
    bad[c.at] = c.value;
    EXPECT_FALSE(parseIpv4(bad)) << c.name;
  }
  EXPECT_FALSE(parseIpv4(std::span<const uint8_t>(good).first(19))) << "truncated header";
}

TEST(ParseIpv4, MarksFragments) {
  auto packet = tcpPacket(endpoint("1.2.3.4", 1), endpoint("5.6.7.8", 2), kTcpAck, 8);
  packet[6] = 0x20;  // more fragments
  auto info = parseIpv4(packet);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->fragment);
  packet[6] = 0x00;
  // The offset counts units of 8 bytes, so 0x10 places this piece at byte 128. The first piece is
  // known by its "more fragments" bit and a last piece by its offset alone, so either has to set
  // the flag.
  packet[7] = 0x10;  // a later piece
  info = parseIpv4(packet);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->fragment);
}

TEST(RewriteEndpoints, KeepsTcpAndUdpChecksumsValid) {
  struct Case {
    Endpoint from, to, newFrom, newTo;
  };
  const Case cases[] = {
      {endpoint("172.18.0.1", 51000), endpoint("198.19.0.10", 443), endpoint("172.18.0.2", 1024),
       endpoint("172.18.0.1", 44825)},
      {endpoint("172.18.0.1", 44825), endpoint("172.18.0.2", 65535), endpoint("198.19.0.10", 443),
       endpoint("172.18.0.1", 51000)},
      {endpoint("0.0.0.0", 0), endpoint("255.255.255.255", 65535), endpoint("255.255.255.255", 1),
       endpoint("0.0.0.0", 0)},
  };
  // 0 leaves only headers, 1 gives an odd length whose last byte is half a word, and 8960 makes a
  // TCP packet of 9000 bytes.
  for (size_t payload : {0, 1, 1400, 8960}) {
    for (const auto& c : cases) {
      auto packet = tcpPacket(c.from, c.to, kTcpAck, payload, static_cast<uint32_t>(payload));
      auto info = *parseIpv4(packet);
      rewriteEndpoints(packet, info, c.newFrom, c.newTo);
      auto after = *parseIpv4(packet);
      EXPECT_EQ(after.source, c.newFrom);
      EXPECT_EQ(after.destination, c.newTo);
      EXPECT_TRUE(ipHeaderValid(packet));
      // The rewritten packet's stored checksum is set against a full computation over the new
      // bytes. If the rewrite missed an address or port word, the two would differ.
      EXPECT_PRED2(sameSum, transportChecksum(packet, after),
                   storedTransportChecksum(packet, after))
          << "TCP, payload " << payload;

      std::vector<uint8_t> udp(payload + 28);
      std::vector<uint8_t> data(payload, 0xa5);
      writeUdpPacket(udp, c.from, c.to, data);
      auto udpInfo = *parseIpv4(udp);
      rewriteEndpoints(udp, udpInfo, c.newFrom, c.newTo);
      auto udpAfter = *parseIpv4(udp);
      EXPECT_TRUE(ipHeaderValid(udp));
      uint16_t stored = storedTransportChecksum(udp, udpAfter);
      // In UDP a stored 0 means that no checksum was computed, so a rewrite that ended in 0 would
      // silently drop the receiver's check.
      EXPECT_NE(stored, 0) << "a computed 0 is sent as 0xffff";
      EXPECT_PRED2(sameSum, transportChecksum(udp, udpAfter), stored) << "UDP, payload " << payload;
    }
  }
}

TEST(RewriteEndpoints, LeavesAMissingUdpChecksumMissing) {
  std::vector<uint8_t> udp(40);
  std::vector<uint8_t> data(12, 7);
  writeUdpPacket(udp, endpoint("10.0.0.1", 1000), endpoint("10.0.0.2", 2000), data);
  // Adjusting this field would produce a nonzero value that never covered the payload, and the
  // receiver would discard the datagram as damaged.
  udp[26] = udp[27] = 0;  // "no checksum"
  auto info = *parseIpv4(udp);
  rewriteEndpoints(udp, info, endpoint("10.9.9.9", 3), endpoint("10.8.8.8", 4));
  EXPECT_EQ(udp[26], 0);
  EXPECT_EQ(udp[27], 0);
}

TEST(RewriteEndpoints, UpdatesAnOffloadedPartialSumForAddressesOnly) {
  auto packet = tcpPacket(endpoint("172.18.0.1", 5000), endpoint("198.19.0.10", 80), kTcpAck, 100);
  auto info = *parseIpv4(packet);
  // What a sender with checksum offload leaves in the field: the pseudo-header sum only.
  auto partialFor = [&](const std::vector<uint8_t>& p, const PacketInfo& i) {
    // Ports are absent because they belong to the segment, which the offloading device sums later.
    // Before the rewrite this gives 0xac12 + 0x0001 + 0xc613 + 0x000a + 6 + 120 = 0x172ae, folded
    // to 0x72af; afterwards 0x58a6. The sum is stored without complementing it, so an update has
    // to move it the opposite way from a finished checksum.
    uint32_t sum = (i.source.address.value >> 16) + (i.source.address.value & 0xffff) +
                   (i.destination.address.value >> 16) + (i.destination.address.value & 0xffff) +
                   kProtocolTcp + static_cast<uint32_t>(p.size() - kIpv4HeaderSize);
    return foldSum(sum);
  };
  uint16_t partial = partialFor(packet, info);
  packet[36] = static_cast<uint8_t>(partial >> 8);
  packet[37] = static_cast<uint8_t>(partial);
  rewriteEndpoints(packet, info, endpoint("172.18.0.2", 1024), endpoint("172.18.0.1", 9999), true);
  auto after = *parseIpv4(packet);
  EXPECT_PRED2(sameSum, storedTransportChecksum(packet, after), partialFor(packet, after));
}

TEST(PacketFunctions, StayInsideArbitraryBytes) {
  // Packets come from any program on the machine: mutated and random ones must be neither read
  // past their end by parseIpv4() nor written past it by rewriteEndpoints() and writeTcpReset()
  // (the sanitizer build checks).
  std::mt19937 random(11);
  auto valid = tcpPacket(endpoint("172.18.0.1", 1), endpoint("198.19.0.10", 2), kTcpAck, 60);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes;
    if (round % 2 == 0) {
      bytes = valid;
      for (int flips = 1 + random() % 4; flips > 0; --flips) {
        bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
      }
      // Cuts the 100-byte packet to a length from 0 to 100. The + 1 keeps the full length
      // possible, so some mutated packets arrive whole.
      bytes.resize(random() % (bytes.size() + 1));
    } else {
      bytes.resize(random() % 80);
      for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
      // Forces version 4 but keeps the random header length; otherwise most random inputs would be
      // refused at the version and never reach the length checks.
      if (!bytes.empty()) bytes[0] = static_cast<uint8_t>(0x40 | (bytes[0] & 0x0f));
    }
    auto info = parseIpv4(bytes);
    if (!info) continue;
    ASSERT_LE(info->totalLength, bytes.size());
    ASSERT_LE(info->payloadOffset, info->payloadEnd);
    ASSERT_LE(info->payloadEnd, info->totalLength);
    // A later fragment has no transport header where info points, and other protocols have no
    // ports there, so rewriting is limited to whole TCP and UDP packets.
    if (!info->fragment && (info->protocol == kProtocolTcp || info->protocol == kProtocolUdp)) {
      rewriteEndpoints(bytes, *info, endpoint("10.0.0.1", 3), endpoint("10.0.0.2", 4));
      if (info->protocol == kProtocolTcp) {
        std::vector<uint8_t> reset(40);
        writeTcpReset(reset, *info, bytes);
      }
    }
  }
}

TEST(WriteTcpReset, AnswersTheSegmentFromItsDestination) {
  auto syn = tcpPacket(endpoint("172.18.0.1", 40000), endpoint("198.19.0.10", 80), kTcpSyn, 0);
  // This leaves the SYN's own TCP checksum stale, which does not matter here: the reset gets a
  // checksum computed over its own bytes, checked at the end.
  syn[24] = 0, syn[25] = 0, syn[26] = 0x10, syn[27] = 0x00;  // sequence 4096
  auto info = *parseIpv4(syn);
  std::vector<uint8_t> reset(40);
  ASSERT_EQ(writeTcpReset(reset, info, syn), 40u);
  auto answer = *parseIpv4(reset);
  EXPECT_EQ(answer.source, info.destination);
  EXPECT_EQ(answer.destination, info.source);
  EXPECT_EQ(answer.tcpFlags, kTcpRst | kTcpAck);
  // It acknowledges the SYN: sequence + 1.
  EXPECT_EQ(reset[28] << 24 | reset[29] << 16 | reset[30] << 8 | reset[31], 4097);
  EXPECT_TRUE(ipHeaderValid(reset));
  EXPECT_EQ(transportChecksum(reset, answer), storedTransportChecksum(reset, answer));
}

TEST(Ipv4Prefix, ParsesAndRefuses) {
  // A prefix may be given by a host address inside it. /30 leaves two host bits, so .1 belongs to
  // the block from .0 to .3, and .4 is the first address outside.
  auto prefix = Ipv4Prefix::parse("172.18.0.1/30");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->network().text(), "172.18.0.0");
  EXPECT_EQ(prefix->broadcast().text(), "172.18.0.3");
  EXPECT_TRUE(prefix->contains(*Ipv4Address::parse("172.18.0.2")));
  EXPECT_FALSE(prefix->contains(*Ipv4Address::parse("172.18.0.4")));
  for (const char* bad : {"172.18.0/30", "172.18.0.1/33", "172.18.0.256", "01.2.3.4", "1.2.3.4/",
                          "1.2.3.4.5", "a.b.c.d", ""}) {
    EXPECT_FALSE(Ipv4Prefix::parse(bad)) << bad;
  }
}

// An IPv6 TCP SYN from 2001:db8:1::2 to 2001:db8:2::1 with `size` bytes in all.
std::vector<uint8_t> ipv6Packet(size_t size, uint8_t nextHeader = kProtocolTcp,
                                uint8_t firstPayloadByte = 0) {
  std::vector<uint8_t> packet(size, 0x5a);
  packet[0] = 0x60;
  // The length field leaves out the 40-byte header: 1500 bytes in all give 1460, 0x05b4. The size
  // must be at least 40, or the subtraction wraps around and the addresses do not fit.
  packet[4] = static_cast<uint8_t>((size - 40) >> 8);
  packet[5] = static_cast<uint8_t>(size - 40);
  packet[6] = nextHeader;
  packet[7] = 64;
  const uint8_t source[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const uint8_t destination[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::copy(source, source + 16, packet.begin() + 8);
  std::copy(destination, destination + 16, packet.begin() + 24);
  // With next header 58 this byte is the ICMPv6 type, which decides whether an answer is allowed.
  // For TCP and UDP it is merely the high byte of the source port.
  if (size > 40) packet[40] = firstPayloadByte;
  return packet;
}

TEST(Icmpv6Unreachable, AnswersFromTheDestinationWithAValidChecksum) {
  struct Case {
    size_t size;
    uint8_t nextHeader;
    uint8_t code;  // UDP sockets see "prohibited" at once, TCP "no route"
  };
  for (auto [size, nextHeader, code] :
       {Case{60, kProtocolTcp, 0}, Case{1500, kProtocolTcp, 0}, Case{9000, kProtocolTcp, 0},
        Case{60, kProtocolUdp, 1}, Case{9000, kProtocolUdp, 1}, Case{60, 58, 0}}) {
    auto original = ipv6Packet(size, nextHeader, 128);
    std::vector<uint8_t> answer(1280);
    size_t n = writeIcmpv6Unreachable(answer, original);
    // The answer has 40 bytes of IPv6 header and 8 of ICMPv6, then as much of the original as fits
    // into 1280. A 60-byte packet gives 108, while of a 1500-byte one only the first 1232 bytes
    // are quoted.
    ASSERT_EQ(n, std::min<size_t>(1280, 48 + size)) << size;
    answer.resize(n);
    EXPECT_EQ(answer[6], 58);
    EXPECT_TRUE(std::equal(answer.begin() + 8, answer.begin() + 24, original.begin() + 24));
    EXPECT_TRUE(std::equal(answer.begin() + 24, answer.begin() + 40, original.begin() + 8));
    EXPECT_EQ(answer[40], 1) << "destination unreachable";
    EXPECT_EQ(answer[41], code) << "next header " << int(nextHeader);
    EXPECT_TRUE(std::equal(answer.begin() + 48, answer.end(), original.begin()));
    // The checksum over pseudo header and message comes out as all ones.
    uint32_t sum = sumWords({answer.data() + 8, 32}) + static_cast<uint32_t>(n - 40) + 58;
    // The pseudo-header sum goes in as the starting value and the message is added to it, stored
    // checksum included, so no field has to be cleared first.
    EXPECT_EQ(foldSum(sumWords({answer.data() + 40, n - 40}, sum)), 0xffff);
  }
}

TEST(Icmpv6Unreachable, StaysSilentWhereAnErrorMustNotBeSent) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
  };
  auto multicastDestination = ipv6Packet(60);
  multicastDestination[24] = 0xff;  // a router solicitation goes to ff02::2
  auto multicastSource = ipv6Packet(60);
  multicastSource[8] = 0xff;
  auto unspecifiedSource = ipv6Packet(60);
  std::fill(unspecifiedSource.begin() + 8, unspecifiedSource.begin() + 24, 0);
  auto truncated = ipv6Packet(60);
  // One byte short of the IPv6 header. It is built at full size and then cut, since ipv6Packet
  // cannot make a packet below 40 bytes.
  truncated.resize(39);
  const Case cases[] = {
      {"an ICMPv6 error", ipv6Packet(60, 58, 1)},
      {"multicast destination", multicastDestination},
      {"multicast source", multicastSource},
      {"unspecified source", unspecifiedSource},
      {"an IPv4 packet", tcpPacket(endpoint("1.2.3.4", 1), endpoint("5.6.7.8", 2), kTcpSyn, 0)},
      {"a truncated header", truncated},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> answer(1280);
    // A return of 0 means there is nothing to send. The buffer has room for a full answer, so a 0
    // here comes from the packet itself and not from lack of space.
    EXPECT_EQ(writeIcmpv6Unreachable(answer, c.packet), 0u) << c.name;
  }
  std::vector<uint8_t> answer(1280);
  // The counterpart to the ICMPv6 error above: only the type differs, 128 instead of 1. Silence
  // must depend on the message being an error, not on its being ICMPv6.
  EXPECT_GT(writeIcmpv6Unreachable(answer, ipv6Packet(60, 58, 128)), 0u) << "an echo request";
}

}  // namespace
}  // namespace vantun::packet
