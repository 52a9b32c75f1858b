// The route rules of the assembled document, matched as the engine matches them: one table of
// connections (network, addresses, what sniffing learned, the owner) and the outbound and rule
// each must reach.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/outbound/block.h"
#include "engine/router/rule_router.h"
#include "tests/engine_reader/test_documents.h"

namespace vantun {
namespace {

// Builds a RuleRouter from the test document's route and checks, for each row of kCases, which
// outbound and rule decide and whether the owner had to be known for that. A row becomes a
// Metadata, needsProcessFor() is asked before the owner is filled in, and decide() is then
// compared with the row. The outbounds are all BlockOutbound objects under the document's tags,
// since only the tag is compared. Two more tests cover the wanted process names and prefix
// matching.
struct Case {
  const char* name;
  Network network;
  const char* source;
  const char* destination;
  uint16_t port;
  const char* protocol;
  const char* domain;
  const char* process;  // "" when no owner was found
  const char* outbound;
  int rule;  // 1-based; 0 for final
  bool needsOwner;
};

void PrintTo(const Case& value, std::ostream* out) { *out << value.name; }

const Case kCases[] = {
    {"DnsFromAnyone", Network::udp, "172.18.0.2", "198.19.1.1", 53, "dns", "", "FiveM.exe",
     "dns-out", 1, false},
    {"DnsOverTcp", Network::tcp, "172.18.0.2", "198.18.7.7", 53, "dns", "", "", "dns-out", 1,
     false},
    {"PlatformHostInN1", Network::tcp, "172.18.0.2", "198.19.1.1", 443, "tls", "game.example", "",
     "proxy", 2, false},
    {"PlatformHostAnyCase", Network::udp, "172.18.0.2", "198.18.9.9", 443, "quic",
     "H1.Game.Example", "", "proxy", 2, false},
    {"NearMissHost", Network::tcp, "172.18.0.2", "198.18.9.9", 80, "http", "x.game.example", "",
     "direct", 0, true},
    {"N1Direct", Network::tcp, "172.18.0.2", "198.19.200.1", 443, "", "", "", "direct", 3, false},
    {"GameToN2Direct", Network::tcp, "172.18.0.2", "198.20.0.5", 30120, "", "", "FiveM.exe",
     "direct", 3, false},
    {"GameProcessTcp", Network::tcp, "172.18.0.2", "198.18.9.9", 30120, "", "",
     "FiveM_b2944_GTAProcess.exe", "proxy", 4, true},
    {"GameProcessUdp135", Network::udp, "172.18.0.2", "198.18.9.9", 135, "", "",
     "FiveM_b2944_GTAProcess.exe", "proxy", 4, true},
    {"NoExtensionExact", Network::udp, "172.18.0.2", "198.18.9.9", 9, "", "", "FiveM_ROSService",
     "proxy", 4, true},
    {"NoExtensionNoSuffix", Network::udp, "172.18.0.2", "198.18.9.9", 9, "", "",
     "FiveM_ROSService.exe", "direct", 0, true},
    {"Udp137Refused", Network::udp, "172.18.0.2", "198.18.9.9", 137, "", "", "other", "block", 6,
     true},
    {"Tcp137Direct", Network::tcp, "172.18.0.2", "198.18.9.9", 137, "", "", "", "direct", 0, true},
    {"MdnsRefused", Network::udp, "172.18.0.2", "224.0.0.251", 5353, "", "", "", "block", 6, true},
    {"MulticastRefused", Network::udp, "172.18.0.2", "224.0.0.251", 9999, "", "", "", "block", 7,
     true},
    {"FromMulticastRefused", Network::udp, "239.1.1.1", "198.18.9.9", 9999, "", "", "", "block", 8,
     true},
    {"Unmatched", Network::tcp, "172.18.0.2", "198.18.9.9", 443, "tls", "other.example", "",
     "direct", 0, true},
};

class RuleRouterTable : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    auto options = readOptions(testing::testDocument(0));
    // A failed assertion leaves SetUp() with router_ still null; GoogleTest then skips the test
    // body, so it is not dereferenced.
    ASSERT_TRUE(options) << options.error().text;
    options_ = std::move(options.value());
    for (const auto& outbound : options_.outbounds)
      outbounds_.push_back(std::make_unique<BlockOutbound>(outbound.tag));
    // The lookup hands out bare pointers while outbounds_ keeps ownership, and an unknown tag
    // gives null. The second outbound serves as final, so rows with rule 0 expect its tag, direct.
    router_ = std::make_unique<RuleRouter>(
        options_.route,
        [this](std::string_view tag) -> Outbound* {
          for (auto& outbound : outbounds_) {
            if (outbound->tag() == tag) return outbound.get();
          }
          return nullptr;
        },
        *outbounds_[1]);
  }

  Options options_;
  std::vector<std::unique_ptr<Outbound>> outbounds_;
  // Declared last, so destroyed first, before the outbounds it was given.
  std::unique_ptr<RuleRouter> router_;
};

TEST_P(RuleRouterTable, FirstMatchingRuleDecides) {
  const Case& c = GetParam();
  Metadata metadata;
  metadata.network = c.network;
  metadata.source = {*packet::Ipv4Address::parse(c.source), 40000};
  metadata.destination = {*packet::Ipv4Address::parse(c.destination), c.port};
  metadata.protocol = c.protocol;
  metadata.domain = c.domain;
  // Must come before setProcess(): the question is whether the connection alone leaves the
  // decision open.
  EXPECT_EQ(router_->needsProcessFor(metadata), c.needsOwner);
  if (*c.process) metadata.setProcess(ProcessInfo{1, 0, std::string("/x/") + c.process, c.process});
  auto decision = router_->decide(metadata);
  EXPECT_EQ(decision.outbound.tag(), c.outbound);
  // Rules are counted from 0 here, with -1 for final, so adding 1 gives the table's numbering.
  EXPECT_EQ(decision.rule + 1, c.rule);
}

INSTANTIATE_TEST_SUITE_P(Document, RuleRouterTable, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(RuleRouter, KnowsTheListedProcessNames) {
  auto options = readOptions(testing::testDocument(0));
  ASSERT_TRUE(options);
  BlockOutbound final("direct");
  RuleRouter router(
      options->route, [&](std::string_view) { return &final; }, final);
  EXPECT_TRUE(router.needsProcess());
  EXPECT_TRUE(router.wantsProcessName("FiveM_b3407_DumpServer"));
  // The lower-case spelling is not wanted, whereas a host matches in any case, as the row
  // PlatformHostAnyCase shows.
  EXPECT_FALSE(router.wantsProcessName("fivem.exe"));
}

TEST(IpPrefixContains, ComparesWithinOneFamily) {
  auto v4 = *parseIpPrefix("198.19.0.0/16");
  // A /3 compares just the top three bits, here 111: 239 is 11101111 and matches, 192 is 11000000
  // and does not.
  auto odd = *parseIpPrefix("224.0.0.0/3");
  auto v6 = *parseIpPrefix("ff00::/8");
  EXPECT_TRUE(v4.contains((*packet::Ipv4Address::parse("198.19.255.1")).ip()));
  EXPECT_FALSE(v4.contains((*packet::Ipv4Address::parse("198.20.0.1")).ip()));
  EXPECT_TRUE(odd.contains((*packet::Ipv4Address::parse("239.255.255.250")).ip()));
  EXPECT_FALSE(odd.contains((*packet::Ipv4Address::parse("192.0.2.1")).ip()));
  // 255 is ff, so the first eight bits agree; the answer is false because the families differ.
  EXPECT_FALSE(v6.contains((*packet::Ipv4Address::parse("255.0.0.1")).ip()));
  EXPECT_TRUE(v6.contains(*parseIpAddress("ff02::fb")));
}

}  // namespace
}  // namespace vantun
