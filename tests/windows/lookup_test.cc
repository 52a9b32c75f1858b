// The probe's host lookup and the HTTP client's reading of an address, on Windows (Winsock's
// resolver, WinHTTP's URL parser). Names stay on this machine: literals and localhost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "app/http/http_client.h"
#include "app/session/host_lookup.h"

namespace vantrelo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

TEST(HostLookup, LiteralsComeBackAsTheyAre) {
  auto v4 = session::lookupHost("127.0.0.1");
  ASSERT_TRUE(v4) << v4.error().text;
  EXPECT_THAT(*v4, ElementsAre("127.0.0.1"));
  auto v6 = session::lookupHost("::1");
  ASSERT_TRUE(v6) << v6.error().text;
  EXPECT_THAT(*v6, ElementsAre("::1"));
}

TEST(HostLookup, LocalhostIsALoopbackAddress) {
  auto found = session::lookupHost("localhost");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_THAT(*found, Contains(::testing::AnyOf("127.0.0.1", "::1")));
}

struct HostCase {
  const char* name;
  const char* url;
  const char* host;  // nullptr: refused
};

// Names the case in test listings.
void PrintTo(const HostCase& tested, std::ostream* out) { *out << tested.name; }

class UrlHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(UrlHost, ReadsTheHostOrRefuses) {
  auto host = http::urlHost(GetParam().url);
  if (GetParam().host == nullptr) {
    ASSERT_FALSE(host) << *host;
    EXPECT_FALSE(host.error().text.empty());
  } else {
    ASSERT_TRUE(host) << host.error().text;
    std::string text = *host;
    // The probe takes the brackets off an IPv6 literal itself.
    if (text.size() > 2 && text.front() == '[') text = text.substr(1, text.size() - 2);
    EXPECT_EQ(text, GetParam().host);
  }
}

// IPv6 literals in addresses are left out: Wine's URL parser stops at the first colon inside the
// brackets. The program's addresses name hosts.
INSTANTIATE_TEST_SUITE_P(
    Addresses, UrlHost,
    ::testing::Values(HostCase{"Host", "https://cfx.example.net", "cfx.example.net"},
                      HostCase{"PortPathQuery", "https://cfx.example.net:8443/path?q=1",
                               "cfx.example.net"},
                      HostCase{"Ipv4Literal", "http://127.0.0.1:4961/api/servers", "127.0.0.1"},
                      HostCase{"OtherScheme", "ftp://cfx.example.net/", nullptr},
                      HostCase{"NotAnAddress", "not an address", nullptr},
                      HostCase{"Empty", "", nullptr}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace vantrelo
