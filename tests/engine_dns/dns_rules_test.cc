// Choosing the DNS server: the product's own document, then the rule semantics one by one.
#include "engine/dns/dns_rules.h"

#include <gtest/gtest.h>

#include "configs/config_pieces.h"
#include "engine/dns/dns_message.h"
#include "engine/engine.h"

namespace vantun::dns {
namespace {

TEST(DnsRules, ChoosesServersAsTheDocumentSays) {
  auto options = readOptions(vantrelo::configs::assembleDocument(0));
  ASSERT_TRUE(options.ok()) << options.error().text;
  // The connection procedure writes the proxy's host name into the first rule.
  const std::string proxyHost = options->outbounds.at(0).server;
  options->dns.rules.at(0).domain.at(0) = proxyHost;
  const DnsRules rules(options->dns);

  struct Case {
    std::string name;
    uint16_t type;
    std::string server;
    int rule;
  };
  std::string upperProxy = proxyHost;
  for (auto& c : upperProxy) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {proxyHost, kTypeA, "local_local", 0},
      {upperProxy, kTypeAaaa, "local_local", 0},
      {"sub." + proxyHost, kTypeA, "local_local", -1},  // exact names only
      {"anything.example.test", 32, "block", 3},
      {"anything.example.test", kTypeSrv, "block", 3},
      {"printer.lan", kTypeA, "block", 4},
      {"NAS.LAN", kTypeAaaa, "block", 4},
      {"lan", kTypeA, "local_local", -1},     // ".lan" is an ending with its dot
      {"myplan", kTypeA, "local_local", -1},  // ends in "lan", not ".lan"
      {"example.com", kTypeA, "local_local", -1},
      {"printer.lan", kTypeSrv, "block", 3},  // the earlier rule wins
  };
  for (const auto& c : cases) {
    const ServerChoice choice = rules.select(c.name, c.type);
    EXPECT_EQ(choice.server, c.server) << c.name << " type " << c.type;
    EXPECT_EQ(choice.rule, c.rule) << c.name << " type " << c.type;
  }
}

TEST(DnsRules, EveryPresentKeyMustHoldAndModeRulesNeverMatch) {
  DnsOptions options;
  options.servers = {{"first", "198.18.0.53", "", ""}, {"second", "rcode://success", "", ""}};
  DnsRuleOptions mode;
  mode.clash_mode = "Direct";
  mode.server = "second";
  DnsRuleOptions both;  // a name ending and a record type: both must hold
  both.domain_suffix = {".Example.TEST"};
  both.query_type = {kTypeAaaa};
  both.server = "second";
  DnsRuleOptions anything;  // no keys: matches every lookup
  anything.server = "first";
  options.rules = {mode, both};

  {
    const DnsRules rules(options);  // no `final`: the first server
    EXPECT_EQ(rules.select("a.example.test", kTypeA).server, "first");
    EXPECT_EQ(rules.select("a.example.test", kTypeA).rule, -1);
    EXPECT_EQ(rules.select("A.EXAMPLE.TEST", kTypeAaaa).rule, 1);
    EXPECT_EQ(rules.select("a.example.test.", kTypeAaaa).rule, 1);  // a trailing dot is the same
  }
  options.rules.push_back(anything);
  options.final_server = "second";
  {
    const DnsRules rules(options);
    EXPECT_EQ(rules.select("other.test", kTypeA).rule, 2);
    EXPECT_EQ(rules.select("other.test", kTypeA).server, "first");
  }
  options.rules = {mode};
  EXPECT_EQ(DnsRules(options).select("x", kTypeA).server, "second");
  EXPECT_EQ(DnsRules(DnsOptions{}).select("x", kTypeA).server, "");
}

}  // namespace
}  // namespace vantun::dns
