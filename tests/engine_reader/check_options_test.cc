// The option checks: tags that must exist, values that must be in range or known.
#include <gtest/gtest.h>

#include "engine/config/check_options.h"
#include "engine/engine.h"
#include "test_documents.h"

namespace vantun {
namespace {

using testing::describeRefusal;
using testing::kTestUserIds;
using testing::Refusal;
using testing::replaced;
using testing::testDocument;

// Exercises the second stage of loading a document: readOptions turns text into Options, then
// checkOptions looks at tags, ranges and known words and returns either nothing or one error text.
// The tests start from a numbered test document, change one spot with replaced, and compare the
// resulting error word for word. checkDocument takes the text directly, which suits cases where it
// does not matter which stage refuses. Here the server name is written over the first DNS rule's
// domain between reading and checking, and the result must still pass.
TEST(CheckOptions, AcceptsTheDocumentAfterTheServerSubstitution) {
  auto options = readOptions(testDocument(0));
  ASSERT_TRUE(options.ok());
  options->dns.rules[0].domain[0] = options->outbounds[0].server;
  EXPECT_EQ(checkOptions(options.value()), std::nullopt);
}

// Absent sections are no error: without a route or dns section there is no final tag to look up.
// Only what is present gets checked, so a rule that exists without its outbound is still refused
// below.
TEST(CheckOptions, AcceptsAnEmptyDocument) { EXPECT_EQ(checkDocument("{}"), std::nullopt); }

// Each edit of document 0 reads, then fails its check with exactly this error.
class RefusedOptions : public ::testing::TestWithParam<Refusal> {};

// Reading has to succeed first, which proves that the error comes from checkOptions and not from
// the reader. A case whose edit the reader itself refuses belongs with the RefusedForms tests
// instead.
TEST_P(RefusedOptions, NameThePathAndTheValue) {
  const Refusal& refusal = GetParam();
  auto options = readOptions(replaced(testDocument(0), refusal.from, refusal.to));
  ASSERT_TRUE(options.ok()) << options.error().text;
  const auto error = checkOptions(options.value());
  // Stops the test here when the check accepts the edit, since the next lines dereference the
  // error.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, refusal.error);
  // Searches for the ids of all the test documents, not just the one used by document 0.
  for (auto id : kTestUserIds) EXPECT_EQ(error->text.find(id), std::string::npos);
}

// Outbound tags and DNS server tags are separate sets. "proxy" is a valid outbound, yet a DNS rule
// naming it as server is refused, and "direct" fails as dns.final though route.final uses it. A
// detour, in contrast, names an outbound. For a duplicate, the error points at the later holder:
// outbounds[1] keeps "direct" and outbounds[2] is blamed. Some search texts run on into the next
// line, tabs included, to pick out one place among similar ones, so they depend on the document's
// exact layout.
INSTANTIATE_TEST_SUITE_P(
    Tags, RefusedOptions,
    ::testing::Values(Refusal{"RouteRuleOutbound", "\"outbound\": \"proxy\",\n\t\t\t\t\"domain\"",
                              "\"outbound\": \"prxy\",\n\t\t\t\t\"domain\"",
                              "route.rules[1].outbound: no outbound has the tag \"prxy\""},
                      Refusal{"RouteRuleWithoutOutbound", "\"outbound\": \"dns-out\",\n", "",
                              "route.rules[0].outbound: missing"},
                      Refusal{"RouteFinal", "\"final\": \"direct\"", "\"final\": \"local\"",
                              "route.final: no outbound has the tag \"local\""},
                      Refusal{"DnsServerDetour", "\"detour\": \"proxy\"", "\"detour\": \"remote\"",
                              "dns.servers[0].detour: no outbound has the tag \"remote\""},
                      Refusal{"DnsRuleServer", "\"server\": \"remote\"", "\"server\": \"proxy\"",
                              "dns.rules[1].server: no DNS server has the tag \"proxy\""},
                      Refusal{"DnsRuleWithoutServer", "\"server\": \"local_local\",\n", "",
                              "dns.rules[0].server: missing"},
                      Refusal{"DnsFinal", "\"final\": \"local_local\"", "\"final\": \"direct\"",
                              "dns.final: no DNS server has the tag \"direct\""},
                      Refusal{"OutboundTagTwice", "\"tag\": \"block\",\n\t\t\t\"type\": \"block\"",
                              "\"tag\": \"direct\",\n\t\t\t\"type\": \"block\"",
                              "outbounds[2].tag: the tag \"direct\" is used twice"},
                      Refusal{"DnsServerTagTwice", "\"tag\": \"local\",", "\"tag\": \"remote\",",
                              "dns.servers[1].tag: the tag \"remote\" is used twice"}),
    describeRefusal);

// These values have the right JSON type and fit the reader's ranges, but fail the narrower check:
// port 0 reads, then misses 1..65535. The lower MTU limit depends on the addresses: 68 with IPv4
// alone, 1280 once an IPv6 prefix is listed, so 1000 is refused only because fdfe::1/126 is added.
// A single text is reported as item 0 of a list, hence protocol[0] for "protocol": "ftp". An IPv4
// prefix ends at /32, so /33 fails. The uuid errors leave out the value, unlike their neighbours.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusedOptions,
    ::testing::Values(
        Refusal{"LogLevel", "\"level\": \"warn\"", "\"level\": \"verbose\"",
                "log.level: unknown log level \"verbose\""},
        Refusal{"DnsAddress", "\"tcp://198.18.0.53\"", "\"tls://198.18.0.53\"",
                "dns.servers[0].address: not a DNS server address: \"tls://198.18.0.53\""},
        Refusal{"DnsStrategy", "\"prefer_ipv4\"", "\"prefer_ipv5\"",
                "dns.servers[0].strategy: unknown strategy \"prefer_ipv5\""},
        Refusal{"InterfaceNameTooLong", "\"Vantrelo\"", "\"Vantrelo-tunnel-0\"",
                "inbounds[0].interface_name: not an interface name: \"Vantrelo-tunnel-0\""},
        Refusal{"InterfaceNameWithSlash", "\"Vantrelo\"", "\"a/b\"",
                "inbounds[0].interface_name: not an interface name: \"a/b\""},
        Refusal{"InterfaceAddressWithoutPrefix", "\"172.18.0.1/30\"", "\"172.18.0.1\"",
                "inbounds[0].address[0]: not an address prefix: \"172.18.0.1\""},
        Refusal{"InterfaceWithoutAddress", "\"address\": [\"172.18.0.1/30\"]", "\"address\": []",
                "inbounds[0].address: missing"},
        Refusal{"MtuTooLarge", "\"mtu\": 9000", "\"mtu\": 65536",
                "inbounds[0].mtu: 65536 is out of range 68..65535"},
        Refusal{"MtuTooSmall", "\"mtu\": 9000", "\"mtu\": 67",
                "inbounds[0].mtu: 67 is out of range 68..65535"},
        Refusal{"MtuTooSmallForIpv6", "[\"172.18.0.1/30\"],\n\t\t\t\"mtu\": 9000",
                "[\"172.18.0.1/30\", \"fdfe::1/126\"],\n\t\t\t\"mtu\": 1000",
                "inbounds[0].mtu: 1000 is out of range 1280..65535"},
        Refusal{"Stack", "\"stack\": \"vantun-nat\"", "\"stack\": \"kernel\"",
                "inbounds[0].stack: unknown stack \"kernel\""},
        Refusal{"ServerPortZero", "\"server_port\": 1001", "\"server_port\": 0",
                "outbounds[0].server_port: 0 is out of range 1..65535"},
        Refusal{"ServerNotAHost", "\"server\": \"edge1.proxy.example.test\"",
                "\"server\": \"edge1 proxy\"",
                "outbounds[0].server: not a host name or IP address: \"edge1 proxy\""},
        Refusal{"ServerMissing", "\"server\": \"edge1.proxy.example.test\",\n", "",
                "outbounds[0].server: missing"},
        Refusal{"InvalidUuid", "-000000000001\"", "-00000000000x\"",
                "outbounds[0].uuid: invalid uuid"},
        Refusal{"MissingUuid", "\"uuid\": \"00000000-0000-4000-8000-000000000001\",\n", "",
                "outbounds[0].uuid: missing"},
        Refusal{"PacketEncoding", "\"xudp\"", "\"packetaddr\"",
                "outbounds[0].packet_encoding: unknown packet encoding \"packetaddr\""},
        Refusal{"TransportHost", "[\"cdn1.front.example.test\"]", "[\"cdn1 front\"]",
                "outbounds[0].transport.host[0]: not a host name: \"cdn1 front\""},
        Refusal{"TransportPath", "\"type\": \"http\",", "\"type\": \"http\", \"path\": \"x\",",
                "outbounds[0].transport.path: must begin with '/': \"x\""},
        Refusal{"Protocol", "\"protocol\": \"dns\"", "\"protocol\": \"ftp\"",
                "route.rules[0].protocol[0]: unknown protocol \"ftp\""},
        Refusal{"IpCidr", "\"198.20.0.0/16\"", "\"198.20.0.0/33\"",
                "route.rules[2].ip_cidr[1]: not an address prefix: \"198.20.0.0/33\""},
        Refusal{"SourceIpCidr", "\"source_ip_cidr\": [\"224.0.0.0/3\"",
                "\"source_ip_cidr\": [\"224.0.0.0/3x\"",
                "route.rules[7].source_ip_cidr[0]: not an address prefix: \"224.0.0.0/3x\""},
        Refusal{"Network", "\"network\": \"udp\"", "\"network\": [\"udp\", \"sctp\"]",
                "route.rules[5].network[1]: unknown network \"sctp\""},
        Refusal{"RulePortZero", "[135, 137", "[135, 0",
                "route.rules[5].port[1]: 0 is out of range 1..65535"},
        Refusal{"EmptyProcessName", "\"FiveM.exe\"", "\"\"",
                "route.rules[3].process_name[0]: empty"}),
    describeRefusal);

// Document 3 is the VMess variant, the one that carries security and alter_id. It must pass
// unedited first, so that the refusal after the edit can be put down to the edit.
TEST(CheckOptions, VmessSecurityAndTransport) {
  const std::string vmess = testDocument(3);
  EXPECT_EQ(checkDocument(vmess), std::nullopt);
  EXPECT_EQ(checkDocument(replaced(vmess, "\"security\": \"auto\"", "\"security\": \"aes\""))->text,
            "outbounds[0].security: unknown VMess security \"aes\"");
  // An alter_id other than 0 is accepted, here up to the largest 16-bit number.
  EXPECT_EQ(checkDocument(replaced(vmess, "\"alter_id\": 0", "\"alter_id\": 65535")), std::nullopt);
}

}  // namespace
}  // namespace vantun
