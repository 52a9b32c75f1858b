// Text forms of single values: addresses, prefixes, user ids, host names, DNS server addresses.
#include <gtest/gtest.h>

#include "engine/config/value_formats.h"
#include "engine/net/ip_address.h"

namespace vantun::config {
namespace {

// Sets the first four bytes only; the family flag and the other bytes keep their defaults.
IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress out;
  out.bytes[0] = a, out.bytes[1] = b, out.bytes[2] = c, out.bytes[3] = d;
  return out;
}

// Writes each group high byte first from the front and leaves the rest at their default, so
// v6({0xff00}) stands for ff00:: and v6({}) for "::". The index is not checked: pass at most eight
// groups.
IpAddress v6(std::initializer_list<uint16_t> groups) {
  IpAddress out;
  out.v6 = true;
  size_t i = 0;
  for (uint16_t group : groups) {
    out.bytes[i++] = static_cast<uint8_t>(group >> 8);
    out.bytes[i++] = static_cast<uint8_t>(group);
  }
  return out;
}

TEST(IpAddressText, ParsesBothFamilies) {
  const std::pair<const char*, IpAddress> good[] = {
      {"172.18.0.1", v4(172, 18, 0, 1)},
      {"0.0.0.0", v4(0, 0, 0, 0)},
      {"255.255.255.255", v4(255, 255, 255, 255)},
      {"::", v6({})},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"ff00::", v6({0xff00})},
      {"2001:DB8::8:800:200C:417A", v6({0x2001, 0xdb8, 0, 0, 8, 0x800, 0x200c, 0x417a})},
      {"1:2:3:4:5:6:7:8", v6({1, 2, 3, 4, 5, 6, 7, 8})},
      {"::ffff:198.18.0.1", v6({0, 0, 0, 0, 0, 0xffff, 0xc612, 0x0001})},
      {"1:2:3:4:5:6:1.2.3.4", v6({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
  };
  for (const auto& [text, address] : good) {
    const auto parsed = parseIpAddress(text);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, address) << text;
  }
  // Near misses of the good forms: a leading zero in an octet, two "::" in one address, a dotted
  // part that is not at the end, a zone suffix, and too many or too few groups.
  const char* bad[] = {
      "",        "1.2.3",   "1.2.3.4.5", "256.0.0.1", "01.2.3.4",          "1.2.3.4 ",
      "1..3.4",  "a.b.c.d", ":::",       "1::2::3",   "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7",
      "12345::", "::g",     "1.2.3.4::", "::1.2.3",   "fe80::1%1",         "1:2:3:4:5:6:7::8:9"};
  for (const char* text : bad) EXPECT_FALSE(parseIpAddress(text)) << text;
}

TEST(IpAddressText, ParsesPrefixes) {
  const auto tun = parseIpPrefix("172.18.0.1/30");
  ASSERT_TRUE(tun);
  EXPECT_EQ(tun->address, v4(172, 18, 0, 1));
  EXPECT_EQ(tun->length, 30);
  const auto multicast = parseIpPrefix("ff00::/8");
  ASSERT_TRUE(multicast);
  EXPECT_TRUE(multicast->address.v6);
  EXPECT_EQ(multicast->length, 8);
  EXPECT_TRUE(parseIpPrefix("0.0.0.0/0"));
  EXPECT_TRUE(parseIpPrefix("::/128"));
  // The upper bound depends on the family, 32 or 128. The length is plain decimal, so a sign, a
  // leading zero or an empty length is refused.
  for (const char* text : {"172.18.0.1", "1.2.3.4/33", "::/129", "1.2.3.4/", "1.2.3.4/030",
                           "1.2.3.4/-1", "/8", "1.2.3.4/8/8"}) {
    EXPECT_FALSE(parseIpPrefix(text)) << text;
  }
}

TEST(UuidText, ParsesTheCanonicalForm) {
  // Bytes follow the order of the text, two digits each in either case, so byte 4 is the first
  // pair after the first hyphen.
  const auto id = parseUuid("00112233-4455-6677-8899-AaBbCcDdEeFf");
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)[0], 0x00);
  EXPECT_EQ((*id)[4], 0x44);
  EXPECT_EQ((*id)[15], 0xff);
  // The case with a misplaced hyphen still has 36 characters, so a check of the length alone would
  // let it through.
  for (const char* text :
       {"", "00112233445566778899aabbccddeeff", "00112233-4455-6677-8899-aabbccddeef",
        "00112233-4455-6677-8899-aabbccddeeff0", "0011223-34455-6677-8899-aabbccddeeff",
        "00112233-4455-6677-8899-aabbccddeefg", "{00112233-4455-6677-8899-aabbccddeef}"}) {
    EXPECT_FALSE(parseUuid(text)) << text;
  }
}

TEST(HostNameText, FollowsLabelRules) {
  // Underscores, a single label, one trailing dot and a dotted IPv4 address all pass, so a true
  // result does not rule out an address.
  for (const char* text : {"edge1.proxy.example.test", "localhost", "a-b.c_d.example.",
                           "xn--bcher-kva.example", "1.2.3.4"}) {
    EXPECT_TRUE(isHostName(text)) << text;
  }
  // The label is one character over the limit of 63. The long name has four legal labels of 63 and
  // three dots, 255 characters, so only the limit on the whole name can refuse it.
  const std::string long_label(64, 'a');
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(63, 'd');
  for (const std::string& text :
       {std::string(), std::string("."), std::string("a..b"), std::string("-a.example"),
        std::string("a-.example"), std::string("a b.example"), std::string("a/b"),
        std::string("example.com:443"), long_label, long_name}) {
    EXPECT_FALSE(isHostName(text)) << text;
  }
}

TEST(DnsServerAddressText, ReadsEachForm) {
  using Kind = DnsServerAddress::Kind;
  struct Good {
    const char* text;
    Kind kind;
    IpAddress ip;
    uint16_t port;
    uint8_t rcode;
  };
  // Without a scheme the kind is UDP, and without a port it is 53, which the rcode forms report
  // too. An IPv6 address needs brackets before a port can follow, since its own colons would make
  // the port ambiguous. "refused" maps to DNS response code 5.
  const Good good[] = {
      {"198.18.0.54", Kind::kUdp, v4(198, 18, 0, 54), 53, 0},
      {"udp://198.18.0.54:5353", Kind::kUdp, v4(198, 18, 0, 54), 5353, 0},
      {"tcp://198.18.0.53", Kind::kTcp, v4(198, 18, 0, 53), 53, 0},
      {"tcp://[2001:db8::1]:853", Kind::kTcp, v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 853, 0},
      {"2001:db8::1", Kind::kUdp, v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 53, 0},
      {"rcode://success", Kind::kRcode, IpAddress{}, 53, 0},
      {"rcode://refused", Kind::kRcode, IpAddress{}, 53, 5},
  };
  for (const auto& g : good) {
    const auto parsed = parseDnsServerAddress(g.text);
    ASSERT_TRUE(parsed) << g.text;
    EXPECT_EQ(parsed->kind, g.kind) << g.text;
    EXPECT_EQ(parsed->ip, g.ip) << g.text;
    EXPECT_EQ(parsed->port, g.port) << g.text;
    EXPECT_EQ(parsed->rcode, g.rcode) << g.text;
  }
  // Only literal addresses count, so host names fail with or without a scheme. Ports run from 1 to
  // 65535, brackets are for IPv6 alone, and rcode names are matched with their case.
  for (const char* text : {"", "tcp://", "tls://198.18.0.53", "https://198.18.0.53/dns-query",
                           "dns.example", "tcp://dns.example", "198.18.0.53:0", "198.18.0.53:65536",
                           "198.18.0.53:", "[198.18.0.53]:53", "[::1", "[::1]x", "rcode://",
                           "rcode://Success", "rcode://nxdomain"}) {
    EXPECT_FALSE(parseDnsServerAddress(text)) << text;
  }
}

}  // namespace
}  // namespace vantun::config
