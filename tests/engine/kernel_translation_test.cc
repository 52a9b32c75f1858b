// The system's translation program, run by the kernel on packets of each kind: a segment of a
// connection in its table leaves with its new ends and correct checksums and goes back into the
// device; anything the engine's table must see, or that it does not know, goes on unchanged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "engine/packet/checksum.h"
#include "engine/packet/ipv4_packet.h"
#include "engine/stack/kernel_translation.h"

namespace vantun {
namespace {

using packet::Endpoint;
using packet::Ipv4Address;

// Two 6-byte hardware addresses and the 2-byte type. Every offset into a whole frame below adds
// this length, and load is given it too.
constexpr size_t kLinkHeader = 14;

// One connection seen from two sides: what kApplication sends to kServer is to leave as kPeer to
// kListener, and what kListener answers to kPeer is to leave as kServer to kApplication.
const Endpoint kApplication{Ipv4Address{0xac120001}, 40000};  // 172.18.0.1:40000
const Endpoint kServer{Ipv4Address{0xc6120002}, 443};         // 198.18.0.2:443
const Endpoint kPeer{Ipv4Address{0xac120002}, 1030};          // 172.18.0.2:1030
const Endpoint kListener{Ipv4Address{0xac120001}, 35000};     // 172.18.0.1:35000

// An Ethernet frame (what a test run takes) around an IPv4 packet with a TCP segment, both
// checksums complete.
std::vector<uint8_t> segment(Endpoint from, Endpoint to, uint8_t flags, size_t payload = 100,
                             uint8_t protocol = packet::kProtocolTcp) {
  // The length counts a 20-byte TCP header whatever the protocol is, so a UDP frame made here
  // differs from a TCP one in its protocol byte, not its layout.
  std::vector<uint8_t> ip(packet::kIpv4HeaderSize + packet::kTcpHeaderSize + payload);
  // Version 4 and a header of five 32-bit words, that is 20 bytes without options.
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(ip.size() >> 8);
  ip[3] = static_cast<uint8_t>(ip.size());
  ip[6] = 0x40;  // don't fragment
  ip[8] = 64;
  ip[9] = protocol;
  for (int i = 0; i < 4; ++i) {
    // Most significant byte first: 0xac120001 shifted by 24, 16, 8 and 0 gives 172, 18, 0, 1.
    ip[12 + i] = static_cast<uint8_t>(from.address.value >> (24 - 8 * i));
    ip[16 + i] = static_cast<uint8_t>(to.address.value >> (24 - 8 * i));
  }
  uint8_t* tcp = ip.data() + packet::kIpv4HeaderSize;
  tcp[0] = static_cast<uint8_t>(from.port >> 8);
  tcp[1] = static_cast<uint8_t>(from.port);
  tcp[2] = static_cast<uint8_t>(to.port >> 8);
  tcp[3] = static_cast<uint8_t>(to.port);
  tcp[7] = 1;
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  tcp[14] = 0xff;
  for (size_t i = 0; i < payload; ++i) tcp[20 + i] = static_cast<uint8_t>(i * 7);
  // Must come after the other header fields are filled in and while bytes 10 and 11 are still
  // zero, since the sum covers them all.
  uint16_t header = packet::internetChecksum({ip.data(), packet::kIpv4HeaderSize});
  ip[10] = static_cast<uint8_t>(header >> 8);
  ip[11] = static_cast<uint8_t>(header);
  if (auto info = packet::parseIpv4(ip); info && protocol == packet::kProtocolTcp) {
    uint16_t check = packet::transportChecksum(ip, *info);
    tcp[16] = static_cast<uint8_t>(check >> 8);
    tcp[17] = static_cast<uint8_t>(check);
  }
  std::vector<uint8_t> frame(kLinkHeader, 0);
  // Type 0x0800, IPv4; the hardware addresses stay zero.
  frame[12] = 0x08;
  frame.insert(frame.end(), ip.begin(), ip.end());
  return frame;
}

class KernelTranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "loading a program needs root";
    auto loaded = KernelTranslation::load(1, kLinkHeader);
    ASSERT_TRUE(loaded) << loaded.error().text;
    translation_ = std::move(*loaded);
    // One carried connection, both ways, as the engine enters it.
    ASSERT_FALSE(translation_->add({kApplication, kServer}, {kPeer, kListener}));
    // Entries work in one direction, so the answers need their own: its key is the first entry's
    // result reversed, and its result is the first entry's key reversed.
    ASSERT_FALSE(translation_->add({kListener, kPeer}, {kServer, kApplication}));
  }
  // Loaded anew for each test, so entries removed in one are present again in the next.
  std::unique_ptr<KernelTranslation> translation_;
};

TEST_F(KernelTranslationTest, ACarriedConnectionsSegmentsGoBackWithNewEndsAndChecksums) {
  struct Case {
    const char* what;
    Endpoint from, to;
    uint8_t flags;
    size_t payload;
    Endpoint newFrom, newTo;
  };
  // The odd payload of 1461 bytes makes the checksum cover an unpaired last byte; the empty ones
  // leave it only the header and the ends.
  const Case cases[] = {
      {"data from the application", kApplication, kServer, packet::kTcpAck, 1000, kPeer, kListener},
      {"a bare acknowledgement", kApplication, kServer, packet::kTcpAck, 0, kPeer, kListener},
      {"the application's FIN", kApplication, kServer, packet::kTcpAck | packet::kTcpFin, 0, kPeer,
       kListener},
      {"data from the listener", kListener, kPeer, packet::kTcpAck, 1461, kServer, kApplication},
  };
  for (const auto& c : cases) {
    auto frame = segment(c.from, c.to, c.flags, c.payload);
    auto outcome = translation_->run(frame);
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().text;
    EXPECT_TRUE(outcome->redirected) << c.what;
    // Checked first, because the span and the comparison below take their length from the frame
    // sent in.
    ASSERT_EQ(outcome->bytes.size(), frame.size()) << c.what;
    std::span<const uint8_t> ip(outcome->bytes.data() + kLinkHeader, frame.size() - kLinkHeader);
    auto info = packet::parseIpv4(ip);
    ASSERT_TRUE(info) << c.what;
    EXPECT_EQ(info->source, c.newFrom) << c.what;
    EXPECT_EQ(info->destination, c.newTo) << c.what;
    // Summing a header together with its own correct checksum gives 0.
    EXPECT_EQ(packet::internetChecksum(ip.first(packet::kIpv4HeaderSize)), 0) << c.what;
    // The TCP checksum is at byte 16 of its header, after 20 bytes of IP header.
    uint16_t stored = static_cast<uint16_t>(ip[36] << 8 | ip[37]);
    // This equality needs transportChecksum to leave the stored field out of its sum.
    EXPECT_EQ(stored, packet::transportChecksum(ip, *info)) << c.what;
    // Only the ends and the checksums changed.
    EXPECT_TRUE(std::equal(ip.begin() + 40, ip.end(), frame.begin() + kLinkHeader + 40)) << c.what;
  }
}

TEST_F(KernelTranslationTest, WhatTheEnginesTableMustSeeOrDoesNotKnowGoesOnUnchanged) {
  auto fragment = segment(kApplication, kServer, packet::kTcpAck);
  // Replaces the don't-fragment flag; the ends are still those of a carried connection.
  fragment[kLinkHeader + 6] = 0x20;  // more fragments
  auto options = segment(kApplication, kServer, packet::kTcpAck);
  // Header length of six words, 24 bytes, so the ports would no longer start at byte 20.
  options[kLinkHeader] = 0x46;
  auto shortFrame = segment(kApplication, kServer, packet::kTcpAck, 0);
  // Leaves the IP header and 10 bytes of TCP: the ports are there, but the flags at byte 13 are
  // cut off.
  shortFrame.resize(kLinkHeader + 30);
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
  };
  // Apart from the one to port 444, these frames have ends that are in the table, so a lookup by
  // ends alone would wrongly translate them.
  const Case cases[] = {
      {"a SYN", segment(kApplication, kServer, packet::kTcpSyn)},
      {"a SYN-ACK", segment(kListener, kPeer, packet::kTcpSyn | packet::kTcpAck)},
      {"a RST", segment(kApplication, kServer, packet::kTcpRst)},
      {"another connection", segment(kApplication, {kServer.address, 444}, packet::kTcpAck)},
      {"a datagram with the same ends", segment(kApplication, kServer, 0, 8, packet::kProtocolUdp)},
      {"a fragment", fragment},
      {"a header with options", options},
      {"a packet cut short", shortFrame},
  };
  for (const auto& c : cases) {
    auto outcome = translation_->run(c.frame);
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().text;
    EXPECT_FALSE(outcome->redirected) << c.what;
    EXPECT_EQ(outcome->bytes, c.frame) << c.what;
  }
}

TEST_F(KernelTranslationTest, AConnectionTakenOutIsTheReadersAgain) {
  // Each direction is taken out by the same pair of ends it was entered under.
  translation_->remove({kApplication, kServer});
  translation_->remove({kListener, kPeer});
  for (auto frame : {segment(kApplication, kServer, packet::kTcpAck),
                     segment(kListener, kPeer, packet::kTcpAck)}) {
    auto outcome = translation_->run(frame);
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_FALSE(outcome->redirected);
    EXPECT_EQ(outcome->bytes, frame);
  }
}

}  // namespace
}  // namespace vantun
