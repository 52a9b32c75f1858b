// QUIC Initial packets: the sample packets of RFC 9001 and RFC 9369 as known answers, then
// ClientHellos split across packets and datagrams in any order, and packets that must not open.
#include <gtest/gtest.h>

#include "engine/sniff/quic_initial.h"
#include "engine/sniff/quic_sniffer.h"
#include "engine/sniff/sniff.h"
#include "tests/engine_dns/hex_bytes.h"
#include "tests/engine_sniff/quic_seal.h"

namespace vantun::sniff {
namespace {

using vantun::testing::cryptoFrame;
using vantun::testing::fromHex;
using vantun::testing::hexFile;
using vantun::testing::sealClientInitial;
using vantun::testing::toHex;

std::vector<uint8_t> fixture(const std::string& name) {
  return hexFile(std::string(VANTRELO_SNIFF_TESTDATA) + "/" + name);
}

const std::vector<uint8_t> kRfcDestinationId = fromHex("8394c8f03e515708");

// The CRYPTO frame of RFC 9001 appendix A.2 (and RFC 9369 appendix A.2): a ClientHello for
// "example.com" at offset 0.
const std::vector<uint8_t> kRfcCryptoFrame = fromHex(
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806048000ffff");

// The handshake bytes inside that frame (after type, offset and the 2-byte length).
std::vector<uint8_t> rfcClientHello() {
  return std::vector<uint8_t>(kRfcCryptoFrame.begin() + 4, kRfcCryptoFrame.end());
}

std::vector<uint8_t> padded(std::vector<uint8_t> frames, size_t size) {
  frames.resize(std::max(frames.size(), size), 0);  // PADDING frames are zero bytes
  return frames;
}

TEST(QuicInitial, DerivesTheRfcKeys) {
  auto v1 = quic::clientInitialKeys(quic::kVersion1, kRfcDestinationId);
  ASSERT_TRUE(v1);
  EXPECT_EQ(toHex({v1->key.begin(), v1->key.end()}), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(toHex({v1->iv.begin(), v1->iv.end()}), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(toHex({v1->hp.begin(), v1->hp.end()}), "9f50449e04a0e810283a1e9933adedd2");
  auto v2 = quic::clientInitialKeys(quic::kVersion2, kRfcDestinationId);
  ASSERT_TRUE(v2);
  EXPECT_EQ(toHex({v2->key.begin(), v2->key.end()}), "8b1a0bc121284290a29e0971b5cd045d");
  EXPECT_EQ(toHex({v2->iv.begin(), v2->iv.end()}), "91f73e2351d8fa91660e909f");
  EXPECT_EQ(toHex({v2->hp.begin(), v2->hp.end()}), "45b95e15235d6f45a6b19cbcb0294ba9");
  EXPECT_FALSE(quic::clientInitialKeys(0xff00001d, kRfcDestinationId));
}

TEST(QuicInitial, OpensTheRfcSamplePacketsAndReadsTheirServerName) {
  for (const char* name : {"quic_v1_client_initial.hex", "quic_v2_client_initial.hex"}) {
    const auto datagram = fixture(name);
    ASSERT_EQ(datagram.size(), 1200u) << name;
    auto packet = quic::openClientInitial(datagram);
    ASSERT_TRUE(packet) << name;
    EXPECT_EQ(packet->packetNumber, 2u);
    EXPECT_EQ(packet->size, 1200u);
    EXPECT_EQ(packet->destinationId, kRfcDestinationId);
    EXPECT_EQ(packet->payload, padded(kRfcCryptoFrame, 1162)) << name;
    EXPECT_EQ(sniffDatagram(datagram), SniffOutcome::recognised("quic", "example.com")) << name;
  }
}

TEST(QuicInitial, OurSealingReproducesTheRfcPackets) {
  // The helper the other tests use to make Initials is itself checked here.
  const auto frames = padded(kRfcCryptoFrame, 1162);
  EXPECT_EQ(sealClientInitial(quic::kVersion1, kRfcDestinationId, {}, 2, frames),
            fixture("quic_v1_client_initial.hex"));
  EXPECT_EQ(sealClientInitial(quic::kVersion2, kRfcDestinationId, {}, 2, frames),
            fixture("quic_v2_client_initial.hex"));
}

TEST(QuicInitial, RefusesPacketsThatDoNotOpen) {
  const auto good = fixture("quic_v1_client_initial.hex");
  auto flipped = [&](size_t at) {
    auto bytes = good;
    bytes[at] ^= 0x01;
    return bytes;
  };
  auto withVersion = [&](uint32_t version) {
    auto bytes = good;
    for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<uint8_t>(version >> (24 - 8 * i));
    return bytes;
  };
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"a payload byte changed", flipped(600)},
      {"the tag changed", flipped(1199)},
      {"the destination id changed", flipped(7)},
      {"a protected header bit changed", flipped(0)},
      {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + 600)},
      {"a draft version", withVersion(0xff00001d)},
      {"version negotiation", withVersion(0)},
      {"version 2 with the version 1 type bits", withVersion(quic::kVersion2)},
      {"a short header", fromHex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb")},
      {"empty", {}},
  };
  for (const auto& [what, bytes] : cases) {
    EXPECT_FALSE(quic::openClientInitial(bytes)) << what;
    EXPECT_EQ(sniffDatagram(bytes).status, SniffStatus::notRecognised) << what;
  }
}

TEST(QuicSniffer, PutsAClientHelloBackTogetherAcrossPacketsAndDatagrams) {
  // The openssl ClientHello, out of its TLS record, in three CRYPTO frames sent out of order:
  // datagram 1 holds the last and first pieces in two coalesced packets, datagram 2 the middle.
  const auto record = fixture("openssl_client_hello.hex");
  const std::vector<uint8_t> hello(record.begin() + 5, record.end());
  const std::span<const uint8_t> all(hello);
  const auto dcid = fromHex("0011223344556677");
  const auto scid = fromHex("a1a2a3a4");
  auto packet = [&](uint32_t pn, std::vector<uint8_t> frames) {
    return sealClientInitial(quic::kVersion1, dcid, scid, pn, frames);
  };
  auto first = packet(0, cryptoFrame(200, all.subspan(200)));
  auto second = packet(1, padded(cryptoFrame(0, all.first(90)), 600));
  first.insert(first.end(), second.begin(), second.end());
  const auto middle = packet(2, padded(cryptoFrame(90, all.subspan(90, 110)), 1000));

  DatagramSniffer sniffer;
  EXPECT_EQ(sniffer.feed(first).status, SniffStatus::needMore);
  EXPECT_EQ(sniffer.feed(middle), SniffOutcome::recognised("quic", "game.example.test"));
  EXPECT_EQ(sniffer.feed(middle), SniffOutcome::recognised("quic", "game.example.test"));
}

TEST(QuicSniffer, OpensOnlyTheFirstFewCoalescedInitialsOfADatagram) {
  // Ten valid Initials in one datagram, the ClientHello in one of them and PINGs in the rest:
  // each opening costs a key derivation and a decryption, so only the first four are read.
  const auto dcid = fromHex("0102030405060708");
  const auto hello = rfcClientHello();
  struct Case {
    size_t helloAt;  // 0-based place of the packet with the ClientHello
    SniffOutcome expected;
  };
  for (const Case& c : {Case{0, SniffOutcome::recognised("quic", "example.com")},
                        Case{3, SniffOutcome::recognised("quic", "example.com")},
                        Case{4, SniffOutcome::recognised("quic", "")},
                        Case{9, SniffOutcome::recognised("quic", "")}}) {
    std::vector<uint8_t> datagram;
    for (uint32_t i = 0; i < 10; ++i) {
      auto packet = sealClientInitial(quic::kVersion1, dcid, {}, i,
                                      i == c.helloAt ? cryptoFrame(0, hello) : fromHex("01"));
      datagram.insert(datagram.end(), packet.begin(), packet.end());
    }
    EXPECT_EQ(sniffDatagram(datagram), c.expected) << "ClientHello in packet " << c.helloAt;
  }
}

TEST(QuicSniffer, KnownQuicWithoutANameStillCountsAsQuic) {
  const auto dcid = fromHex("0102030405060708");
  const auto hello = rfcClientHello();
  const std::span<const uint8_t> part(hello.data(), 40);
  const auto start =
      sealClientInitial(quic::kVersion1, dcid, {}, 0, padded(cryptoFrame(0, part), 1100));

  {  // The flow's next datagram is not an Initial: QUIC, no name.
    DatagramSniffer sniffer;
    EXPECT_EQ(sniffer.feed(start).status, SniffStatus::needMore);
    EXPECT_EQ(sniffer.feed(fromHex("4cfe4189655e5cd55c41f69080575d79")),
              SniffOutcome::recognised("quic", ""));
  }
  {  // The rest never comes: the sniffer decides after its last datagram.
    DatagramSniffer sniffer;
    SniffOutcome outcome;
    for (size_t i = 0; i < kMaxSniffDatagrams; ++i) outcome = sniffer.feed(start);
    EXPECT_EQ(outcome, SniffOutcome::recognised("quic", ""));
  }
  {  // Frames an Initial may carry around the CRYPTO data: PING, ACK with ranges and ECN counts.
    std::vector<uint8_t> frames = fromHex("01 03 05 00 01 00 02 01 00 00 00");
    auto crypto = cryptoFrame(0, hello);
    frames.insert(frames.end(), crypto.begin(), crypto.end());
    const auto datagram = sealClientInitial(quic::kVersion2, dcid, {}, 7, padded(frames, 1100));
    EXPECT_EQ(sniffDatagram(datagram), SniffOutcome::recognised("quic", "example.com"));
  }
  {  // A frame no Initial may carry: a STREAM frame. Opened, so QUIC, but no name read.
    std::vector<uint8_t> frames = fromHex("08 00 01 61");
    auto crypto = cryptoFrame(0, hello);
    frames.insert(frames.end(), crypto.begin(), crypto.end());
    const auto datagram = sealClientInitial(quic::kVersion1, dcid, {}, 7, padded(frames, 1100));
    EXPECT_EQ(sniffDatagram(datagram), SniffOutcome::recognised("quic", ""));
  }
}

}  // namespace
}  // namespace vantun::sniff
