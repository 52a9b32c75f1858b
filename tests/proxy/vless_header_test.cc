// VLESS headers and datagram framing, and the address they share with VMess and Mux.Cool.
#include <gtest/gtest.h>

#include <string>

#include "engine/proxy/vless_header.h"
#include "tests/proxy/fixtures.h"
#include "tests/proxy/test_ids.h"

namespace vantun::proxy {
namespace {

Bytes afterHttpHead(const Bytes& captured) {
  std::string text(captured.begin(), captured.end());
  size_t end = text.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos);
  // The 4 steps over the blank line's own "\r\n\r\n", so the result starts with the first byte of
  // the VLESS request.
  return Bytes(captured.begin() + static_cast<ptrdiff_t>(end + 4), captured.end());
}

TEST(VlessRequest, MatchesV2raysBytesExactly) {
  Bytes captured = afterHttpHead(testing::readFixture("v2ray_vless_request.bin"));
  auto read = readVlessRequest(captured);
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_TRUE(read->has_value());
  const VlessRequest& request = read->value();
  EXPECT_TRUE(request.id == testing::testUserId());
  EXPECT_EQ(request.command, VlessCommand::tcp);
  EXPECT_EQ(request.destination, Destination::ipv4(0xcb00710a, 8080));
  // The size read covers the header alone, so everything from that offset on is payload.
  std::string payload(captured.begin() + static_cast<ptrdiff_t>(request.size), captured.end());
  EXPECT_EQ(payload, testing::kFixturePayload);

  Bytes ours;
  writeVlessRequest(ours, testing::testUserId(), VlessCommand::tcp,
                    Destination::ipv4(0xcb00710a, 8080));
  // The capture goes on with the payload, so only its first ours.size() bytes are compared.
  EXPECT_TRUE(ours ==
              Bytes(captured.begin(), captured.begin() + static_cast<ptrdiff_t>(ours.size())));
}

TEST(VlessRequest, RoundTripsEveryAddressKindAndWaitsForMissingBytes) {
  // The listed bytes fill the front and the rest are zero; with the last one set to 1 this is
  // 2001:db8::1.
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  struct Case {
    VlessCommand command;
    Destination destination;
  };
  // The 255-letter name is the longest that a one-byte length can describe. The mux case has an
  // empty destination, because that command carries no address.
  const Case cases[] = {
      {VlessCommand::tcp, Destination::ipv4(0xc6120001, 443)},
      {VlessCommand::udp, Destination::ipv6(v6, 53)},
      {VlessCommand::tcp, Destination::name(std::string(255, 'a'), 80)},
      {VlessCommand::mux, {}},
  };
  for (const auto& c : cases) {
    Bytes bytes;
    writeVlessRequest(bytes, testing::testUserId(), c.command, c.destination);
    // Each proper prefix, the empty one included, must read as a success without a value, which
    // means "wait for more". An error here would make a caller drop a connection whose header
    // merely arrived in pieces.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      auto partial = readVlessRequest(ByteView(bytes).first(cut));
      ASSERT_TRUE(partial) << cut;
      EXPECT_FALSE(partial->has_value()) << cut;
    }
    auto whole = readVlessRequest(bytes);
    ASSERT_TRUE(whole && whole->has_value());
    EXPECT_EQ(whole->value().size, bytes.size());
    EXPECT_EQ(whole->value().command, c.command);
    if (c.command == VlessCommand::mux) {
      EXPECT_FALSE(whole->value().destination);
    } else {
      EXPECT_EQ(whole->value().destination, c.destination);
    }
  }
}

TEST(VlessRequest, RefusesUnknownVersionCommandAndAddressType) {
  Bytes good;
  writeVlessRequest(good, testing::testUserId(), VlessCommand::tcp, Destination::ipv4(1, 80));
  struct Case {
    size_t at;
    uint8_t value;
  };
  // Offsets in a header without addons: the version at 0, the id at 1 to 16, the addons length at
  // 17, the command at 18, the port at 19 and 20, the address type at 21. Each case changes one
  // byte of a good request.
  const Case cases[] = {{0, 1}, {18, 0}, {18, 4}, {21, 4}, {21, 0}};
  for (const auto& c : cases) {
    Bytes bad = good;
    bad[c.at] = c.value;
    EXPECT_FALSE(readVlessRequest(bad)) << c.at << "=" << int{c.value};
  }
}

TEST(VlessResponse, ReadsVersionAndSkipsAddons) {
  struct Case {
    Bytes bytes;
    bool ok;
    std::optional<size_t> size;
  };
  // The second byte is the length of the addons. {0, 2, 7} promises two bytes and has one, so the
  // reader waits; {0, 2, 7, 7, 'x'} has both, giving 2 + 2 = 4 and leaving the 'x' unread. A wrong
  // version is refused from the first byte alone, without waiting for a second.
  const Case cases[] = {
      {{}, true, std::nullopt},   {{0}, true, std::nullopt},        {{0, 0}, true, 2},
      {{0, 0, 'x'}, true, 2},     {{0, 2, 7}, true, std::nullopt},  {{0, 2, 7, 7, 'x'}, true, 4},
      {{1}, false, std::nullopt}, {{0xff, 0}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = readVlessResponse(c.bytes);
    ASSERT_EQ(read.ok(), c.ok) << ::testing::PrintToString(c.bytes);
    if (c.ok) {
      EXPECT_EQ(*read, c.size) << ::testing::PrintToString(c.bytes);
    }
  }
}

TEST(VlessDatagram, FramesByLength) {
  Bytes stream;
  writeVlessDatagram(stream, Bytes{1, 2, 3});
  writeVlessDatagram(stream, Bytes{});
  writeVlessDatagram(stream, Bytes(2000, 9));
  ByteView rest = stream;
  std::vector<size_t> sizes;
  // Each frame's size includes its length field, so skipping that many bytes lands on the next
  // frame. The empty datagram must still come back as a result, or the loop would stop before the
  // third one.
  while (auto datagram = readVlessDatagram(rest)) {
    sizes.push_back(datagram->data.size());
    rest = rest.subspan(datagram->size);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 0, 2000}));
  EXPECT_TRUE(rest.empty());
  // The first frame is 2 length bytes and 3 of data. One byte cuts into the length, and four leave
  // the data a byte short.
  EXPECT_FALSE(readVlessDatagram(ByteView(stream).first(1)));
  EXPECT_FALSE(readVlessDatagram(ByteView(stream).first(4)));
}

// A domain length has one byte and a datagram length two, so 300 letters and 70000 bytes do not
// fit. The length written must match the bytes actually written, or the reader would take the
// surplus for the next field or frame.
TEST(Destination, OverlongValuesAreCutSoTheFrameStaysWellFormed) {
  Bytes bytes;
  writeDestination(bytes, Destination::name(std::string(300, 'n'), 80));
  ByteReader reader(bytes);
  auto read = readDestination(reader);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->domain.size(), 255u);
  EXPECT_EQ(reader.remaining(), 0u);

  Bytes stream;
  writeVlessDatagram(stream, Bytes(70000, 1));
  auto datagram = readVlessDatagram(stream);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->size, stream.size());
}

TEST(Destination, RefusesBadAddresses) {
  // Each case begins with the port in two bytes, high byte first (0, 80 is port 80), then the
  // address type and the address.
  const Bytes cases[] = {
      {0, 80},                  // no type
      {0, 80, 1, 1, 2, 3},      // short IPv4
      {0, 80, 3, 1, 2},         // short IPv6
      {0, 80, 2, 0},            // empty domain
      {0, 80, 2, 5, 'a', 'b'},  // short domain
      {0, 80, 4, 1, 2, 3, 4},   // unknown type
      {0, 80, 0, 1, 2, 3, 4},   // unknown type
  };
  for (const auto& bytes : cases) {
    ByteReader reader(bytes);
    EXPECT_FALSE(readDestination(reader)) << ::testing::PrintToString(bytes);
  }
}

// Upper-case digits are accepted and give the same id. The refused texts are an empty one, one
// without hyphens, one with a letter that is not hexadecimal, one with an underscore for a hyphen,
// and one that is a digit too long.
TEST(UserId, ParsesUuidTextOnly) {
  EXPECT_TRUE(parseUserId("6B1F3C2A-5D4E-4F70-9A8B-0C1D2E3F4A5B").value() == testing::testUserId());
  for (const char* bad :
       {"", "6b1f3c2a5d4e4f709a8b0c1d2e3f4a5b", "6b1f3c2a-5d4e-4f70-9a8b-0c1d2e3f4a5g",
        "6b1f3c2a-5d4e-4f70-9a8b_0c1d2e3f4a5b", "6b1f3c2a-5d4e-4f70-9a8b-0c1d2e3f4a5b0"}) {
    auto parsed = parseUserId(bad);
    ASSERT_FALSE(parsed);
    // The error never quotes what it was given.
    EXPECT_EQ(parsed.error().text.find("6b1f"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantun::proxy
