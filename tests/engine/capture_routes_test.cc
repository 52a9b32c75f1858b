// The routing decisions of the Windows side that need no system: which routes capture the
// machine's traffic, which ones a killed run left, and which default route the engine's own
// sockets follow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/beside_program.h"
#include "engine/net/ip_address.h"
#include "engine/route/capture_routes.h"
#include "engine/route/default_route_choice.h"

namespace vantun {
namespace {

std::string text(const IpPrefix& prefix) {
  return ipAddressText(prefix.address) + "/" + std::to_string(prefix.length);
}

std::vector<std::string> texts(const std::vector<IpPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const auto& prefix : prefixes) out.push_back(text(prefix));
  return out;
}

TEST(CaptureRoutes, SplitTheDefaultRouteAndAddIpv6WhenStrict) {
  // The order matters as well as the content, since the vectors are compared element by element.
  EXPECT_EQ(texts(captureRoutes(false)), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(texts(captureRoutes(true)),
            (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}));
  // Together the halves cover every address, and each is more specific than a default route.
  const auto halves = captureRoutes(false);
  // These addresses lie at or near the edges of both halves. Comparing the two results for
  // inequality demands that exactly one half contains each address, so a gap and an overlap both
  // fail.
  for (const char* address : {"0.0.0.1", "127.255.255.255", "128.0.0.0", "255.255.255.255"}) {
    const auto ip = *parseIpAddress(address);
    EXPECT_NE(halves[0].contains(ip), halves[1].contains(ip)) << address;
  }
}

TEST(CaptureRoutes, LeftoversAreCaptureRoutesOnAnInterfaceOfTheDevicesName) {
  struct Case {
    const char* prefix;
    const char* interfaceName;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0/1", "Vantrelo", true},
      {"128.0.0.0/1", "Vantrelo", true},
      {"8000::/1", "Vantrelo", true},
      {"0.0.0.0/1", "Ethernet", false},      // another program's split tunnel
      {"0.0.0.0/0", "Vantrelo", false},      // not a route we add
      {"172.18.0.0/30", "Vantrelo", false},  // the system's own on-link route
      {"128.0.0.0/2", "Vantrelo", false},
      {"0.0.0.0/1", "Vantrelo 2", false},
      {"0.0.0.0/1", "vantrelo", false},
  };
  for (const auto& c : cases) {
    // Prefix and interface name must both match in full, with case: "vantrelo" and "Vantrelo 2"
    // are other interfaces. No strict flag is passed, so an IPv6 half counts as a leftover
    // whichever mode added it.
    EXPECT_EQ(isCaptureRouteOf({*parseIpPrefix(c.prefix), c.interfaceName}, "Vantrelo"), c.ours)
        << c.prefix << " on " << c.interfaceName;
  }
  // Two empty names are equal, yet they must not match, or a route whose interface has no name
  // would be taken for a leftover.
  EXPECT_FALSE(isCaptureRouteOf({*parseIpPrefix("0.0.0.0/1"), ""}, ""));
}

// The result is a position in the full candidate list, counting the entries passed over: with the
// own device first and interface 5 second, the answer is 1.
TEST(DefaultRouteChoice, LowestRoutePlusInterfaceMetricNeverTheOwnDevice) {
  struct Case {
    const char* what;
    std::vector<DefaultRouteCandidate> routes;
    std::optional<size_t> chosen;
  };
  constexpr int own = 9;
  // In the third case the sums are 0 + 50 = 50 and 10 + 25 = 35, so the second route wins despite
  // its higher route metric. In the case of equal sums both come to 25 and the earlier entry
  // stays.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"only the device's own", {{own, 0, 0}}, std::nullopt},
      {"the sum decides, not the route metric alone", {{3, 0, 50}, {4, 10, 25}}, 1},
      {"the device is passed over even when lowest", {{own, 0, 0}, {5, 0, 35}}, 1},
      {"a disconnected interface is passed over", {{6, 0, 5, false}, {7, 0, 40}}, 1},
      {"equal sums: the first", {{3, 5, 20}, {4, 20, 5}}, 0},
      {"metrics near their maximum do not wrap", {{3, 0xffffffffu, 0xffffffffu}, {4, 1, 1}}, 1},
      {"no interface index is no route", {{0, 0, 0}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseDefaultRoute(c.routes, own), c.chosen) << c.what;
}

TEST(BesideProgram, LibrariesComeFromTheProgramsFolder) {
  EXPECT_EQ(
      vantrelo::fileBesideProgram(LR"(C:\Program Files\Vantrelo\vantrelo.exe)", L"wintun.dll"),
      LR"(C:\Program Files\Vantrelo\wintun.dll)");
  // Both kinds of slash end the folder part. A program path without a folder, or an empty one,
  // gives the bare library name.
  EXPECT_EQ(vantrelo::fileBesideProgram(L"C:/x/vantun.exe", L"wintun.dll"), L"C:/x/wintun.dll");
  EXPECT_EQ(vantrelo::fileBesideProgram(L"vantun.exe", L"wintun.dll"), L"wintun.dll");
  EXPECT_EQ(vantrelo::fileBesideProgram(L"", L"wintun.dll"), L"wintun.dll");
}

}  // namespace
}  // namespace vantun
