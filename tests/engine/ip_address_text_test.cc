// The engine's own text form of IP addresses agrees with the C library's inet_ntop, which the
// engine no longer needs (it has none on every system it runs on).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "engine/net/ip_address.h"

namespace vantun {
namespace {

std::string libraryText(const IpAddress& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buffer, sizeof buffer);
  return buffer;
}

TEST(IpAddressText, MatchesInetNtop) {
  for (const char* text : {"0.0.0.0",
                           "172.18.0.1",
                           "255.255.255.255",
                           "::",
                           "::1",
                           "1::",
                           "fe80::1",
                           "2001:db8::ff00:42:8329",
                           "2001:db8:0:0:1:0:0:1",
                           "2001:0:0:1:0:0:0:1",
                           "1:0:1:0:1:0:1:0",
                           "1:2:3:4:5:6:7:8",
                           "::ffff:198.18.0.1",
                           "::198.18.0.1",
                           "::ffff:0:1",
                           "::1:0:0:0:1",
                           "ff02::fb",
                           "::0.0.1.0",
                           "0:0:0:0:0:1:0:0",
                           "abcd:ef01::"}) {
    const auto address = parseIpAddress(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(ipAddressText(*address), libraryText(*address)) << text;
  }
}

}  // namespace
}  // namespace vantun
