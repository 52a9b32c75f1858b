// The document reader on whole documents: the five variants, the dialect's accepted forms, and
// what it refuses (with the key path named and no user id shown).
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

using Strings = std::vector<std::string>;

// Tests the step from document text to Options. One group compares the fields read from the test
// documents with known values, another shows that harmless rewrites of document 0 read to equal
// Options, and a third expects an exact error for each faulty edit. The last test makes sure that
// errors do not reveal user ids. readOk serves the cases that must succeed: on failure it records
// the error and returns default Options so that the test goes on, which is why callers assert list
// sizes before indexing.
Options readOk(const std::string& document) {
  auto options = readOptions(document);
  EXPECT_TRUE(options.ok()) << options.error().text;
  return options.ok() ? options.value() : Options{};
}

// What sets one variant's proxy outbound apart from the others. The index picks both the test
// document and the expected entry of kTestUserIds. An empty transport_host means that the outbound
// must have no transport at all, not one with an empty host.
struct VariantCase {
  int index;
  std::string type;
  std::string server;
  uint16_t port;
  std::optional<std::string> transport_host;
};

// Test names say enough; gtest would otherwise print the bytes.
void PrintTo(const VariantCase& value, std::ostream* out) { *out << value.index; }

class FiveDocuments : public ::testing::TestWithParam<VariantCase> {};

// Runs once per variant and covers the parts in which the variants differ, plus the few entries
// that other code finds by position.
TEST_P(FiveDocuments, ReadAndCheckWithTheirProxy) {
  const VariantCase& variant = GetParam();
  const Options options = readOk(testDocument(variant.index));
  // The check must also pass before the server name replaces the placeholder domain in the first
  // DNS rule.
  EXPECT_EQ(checkOptions(options), std::nullopt);

  // If reading failed, the list is empty and the test ends here, before outbounds[0] is touched.
  ASSERT_EQ(options.outbounds.size(), 4u);
  Strings tags;
  for (const auto& outbound : options.outbounds) tags.push_back(outbound.tag);
  // Order matters as well as content, because the proxy is taken from position 0.
  EXPECT_EQ(tags, (Strings{"proxy", "direct", "block", "dns-out"}));
  const OutboundOptions& proxy = options.outbounds[0];
  EXPECT_EQ(proxy.type, variant.type);
  EXPECT_EQ(proxy.server, variant.server);
  EXPECT_EQ(proxy.server_port, variant.port);
  EXPECT_EQ(proxy.uuid, kTestUserIds[variant.index]);
  // Presence is compared on its own first; a transport that is missing or unexpected fails here,
  // and the contents are compared only when both sides have one.
  EXPECT_EQ(proxy.transport.has_value(), variant.transport_host.has_value());
  if (proxy.transport && variant.transport_host) {
    EXPECT_EQ(proxy.transport->type, "http");
    EXPECT_EQ(proxy.transport->host, Strings{*variant.transport_host});
  }
  // packet_encoding is looked at for VLESS, security and alter_id for VMess. The reader ties such
  // keys to the outbound type and refuses alter_id on a VLESS outbound.
  if (variant.type == "vless") {
    EXPECT_EQ(proxy.packet_encoding, "xudp");
  } else {
    EXPECT_EQ(proxy.security, "auto");
    EXPECT_EQ(proxy.alter_id, 0);
    EXPECT_EQ(proxy.transport->path, "/");
  }
  // What the connection procedure reads and overwrites.
  ASSERT_FALSE(options.dns.rules.empty());
  // The placeholder has to come through reading unchanged and sit in the first rule, the spot that
  // gets overwritten with the proxy's server.
  EXPECT_EQ(options.dns.rules[0].domain, Strings{"SERVER_ADDR_PLACEHOLDER"});
  ASSERT_FALSE(options.inbounds.empty());
  EXPECT_EQ(options.inbounds[0].interface_name, "Vantrelo");
}

// Variants 0 and 2 share server and transport host and differ in the port, 1001 against 1002, so a
// mix-up of the two shows up there and in the user id. Variant 3 is the only VMess one, and
// variant 4 the only one without a transport.
INSTANTIATE_TEST_SUITE_P(
    Variants, FiveDocuments,
    ::testing::Values(
        VariantCase{0, "vless", "edge1.proxy.example.test", 1001, "cdn1.front.example.test"},
        VariantCase{1, "vless", "edge2.proxy.example.test", 5219, "cdn2.front.example.test"},
        VariantCase{2, "vless", "edge1.proxy.example.test", 1002, "cdn1.front.example.test"},
        VariantCase{3, "vmess", "edge3.relay.example.test", 2082, "static.edge.example.test"},
        VariantCase{4, "vless", "edge4.relay.example.test", 58077, std::nullopt}));

// Every key of the document lands in its field (the proxy outbound is covered above).
TEST(ReadOptions, FillsEveryField) {
  // Document 0 stands for the rest here. The expected values repeat its text, so a change to that
  // document needs a matching change below.
  const Options options = readOk(testDocument(0));
  EXPECT_EQ(options.log.level, "warn");
  EXPECT_TRUE(options.log.timestamp);

  const auto& servers = options.dns.servers;
  ASSERT_EQ(servers.size(), 4u);
  // The four texts are tag, address, strategy and detour. Keys left out of the document read as
  // empty text, as with the strategy and detour of the "block" server.
  EXPECT_EQ(servers[0], (DnsServerOptions{"remote", "tcp://198.18.0.53", "prefer_ipv4", "proxy"}));
  EXPECT_EQ(servers[1], (DnsServerOptions{"local", "198.18.0.54", "prefer_ipv4", "direct"}));
  EXPECT_EQ(servers[2], (DnsServerOptions{"block", "rcode://success", "", ""}));
  EXPECT_EQ(servers[3], (DnsServerOptions{"local_local", "198.18.0.54", "", "direct"}));

  const auto& rules = options.dns.rules;
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[1].clash_mode, "Global");
  EXPECT_EQ(rules[1].server, "remote");
  EXPECT_EQ(rules[2].clash_mode, "Direct");
  // Query types are kept as plain numbers. The document has to give them that way too: a name such
  // as "SRV" in this list is refused.
  EXPECT_EQ(rules[3].query_type, (std::vector<uint16_t>{32, 33}));
  EXPECT_EQ(rules[3].server, "block");
  EXPECT_EQ(rules[4].domain_suffix, Strings{".lan"});  // a single text where a list is allowed
  EXPECT_EQ(rules[4].server, "block");
  EXPECT_EQ(options.dns.final_server, "local_local");

  ASSERT_EQ(options.inbounds.size(), 1u);
  const InboundOptions& tun = options.inbounds[0];
  EXPECT_EQ(tun.type, "tun");
  EXPECT_EQ(tun.tag, "tun-in");
  EXPECT_EQ(tun.address, Strings{"172.18.0.1/30"});
  EXPECT_EQ(tun.mtu, 9000u);
  EXPECT_TRUE(tun.auto_route);
  EXPECT_TRUE(tun.strict_route);
  EXPECT_EQ(tun.stack, "vantun-nat");
  EXPECT_TRUE(tun.sniff);
  EXPECT_FALSE(tun.sniff_override_destination);
  EXPECT_TRUE(tun.endpoint_independent_nat);

  // Starts at 1 to skip the proxy. The other three outbounds must not pick up a server or
  // transport from it.
  for (size_t i = 1; i < 4; ++i) {
    // The empty first entry only pads the list so that i picks the right type: 1 gives "direct", 2
    // "block", 3 "dns".
    EXPECT_EQ(options.outbounds[i].type, (Strings{"", "direct", "block", "dns"}[i]));
    EXPECT_TRUE(options.outbounds[i].server.empty());
    EXPECT_FALSE(options.outbounds[i].transport);
  }

  const RouteOptions& route = options.route;
  EXPECT_TRUE(route.auto_detect_interface);
  EXPECT_EQ(route.final_outbound, "direct");
  // Both databases are optional, so their presence is asserted before the paths are read through
  // them.
  ASSERT_TRUE(route.geoip && route.geosite);
  EXPECT_EQ(route.geoip->path, "./geoip.db");
  EXPECT_EQ(route.geosite->path, "./geosite.db");
  ASSERT_EQ(route.rules.size(), 8u);
  EXPECT_EQ(route.rules[0].protocol, Strings{"dns"});
  EXPECT_EQ(route.rules[0].outbound, "dns-out");
  EXPECT_EQ(route.rules[1].domain.size(), 20u);
  EXPECT_EQ(route.rules[1].domain.front(), "game.example");
  EXPECT_EQ(route.rules[1].outbound, "proxy");
  EXPECT_EQ(route.rules[2].ip_cidr, (Strings{"198.19.0.0/16", "198.20.0.0/16"}));
  // The count together with the first, third and last names catches a lost, added or shifted entry
  // without repeating all 27.
  ASSERT_EQ(route.rules[3].process_name.size(), 27u);
  EXPECT_EQ(route.rules[3].process_name[0], "FiveM.exe");
  EXPECT_EQ(route.rules[3].process_name[2], "FiveM_b3095_DumpServer");
  EXPECT_EQ(route.rules[3].process_name[26], "FiveM_ROSService");
  EXPECT_EQ(route.rules[4].protocol, Strings{"dns"});
  EXPECT_EQ(route.rules[5].network, Strings{"udp"});
  EXPECT_EQ(route.rules[5].port, (std::vector<uint16_t>{135, 137, 138, 139, 5353}));
  EXPECT_EQ(route.rules[5].outbound, "block");
  // Rules 6 and 7 hold the same two prefixes, one under ip_cidr and the other under
  // source_ip_cidr. Checking that the opposite list is empty shows that the two keys are not
  // confused or both filled from one.
  EXPECT_EQ(route.rules[6].ip_cidr, (Strings{"224.0.0.0/3", "ff00::/8"}));
  EXPECT_TRUE(route.rules[6].source_ip_cidr.empty());
  EXPECT_EQ(route.rules[7].source_ip_cidr, (Strings{"224.0.0.0/3", "ff00::/8"}));
  EXPECT_TRUE(route.rules[7].ip_cidr.empty());
}

// Forms the dialect accepts: each edit of document 0 reads to the same options.
struct Edit {
  // Becomes the last part of the test's name, so it has to be unique in its suite and made of
  // letters, digits and underscores.
  const char* name;
  // Has to match the document's text exactly, tabs and line breaks included.
  std::string from;
  std::string to;
};

// Test names say enough; gtest would otherwise print the bytes.
void PrintTo(const Edit& value, std::ostream* out) { *out << value.name; }

// Passed to INSTANTIATE_TEST_SUITE_P so that a failing case is listed by name, such as
// HashComment, in place of a bare number.
std::string describeEdit(const ::testing::TestParamInfo<Edit>& info) { return info.param.name; }

class AcceptedForms : public ::testing::TestWithParam<Edit> {};

// Compares complete Options, so an edit that disturbs some distant field fails as well, not just
// one that spoils the edited key.
TEST_P(AcceptedForms, ReadAsTheOriginal) {
  const std::string original = testDocument(0);
  const std::string edited = replaced(original, GetParam().from, GetParam().to);
  // An edit that changes nothing would make the comparison below pass without testing anything.
  ASSERT_NE(edited, original);
  EXPECT_EQ(readOk(edited), readOk(original));
}

INSTANTIATE_TEST_SUITE_P(
    Dialect, AcceptedForms,
    ::testing::Values(
        // Comments, outside quoted text.
        Edit{"HashComment", "{\n", "# head of the document\n{ # opened\n"},
        Edit{"SlashComment", "\"level\": \"warn\",", "\"level\": \"warn\", // only warnings"},
        Edit{"BlockComment", "\"mtu\": 9000,", "\"mtu\": /* jumbo */ 9000, /* a\n\"x\": ]} */"},
        Edit{"CommentWithQuotesAndBrackets", "\"final\": \"direct\",",
             "\"final\": \"direct\", // \"final\": \"proxy\" ] } 'x"},
        Edit{"CommentAtEnd", "\t}\n}\n", "\t}\n}\n// end"},
        Edit{"CommentWithoutLineBreakAtEnd", "\t}\n}\n", "\t}\n} # end"},
        // A comma before a closing brace, at any depth.
        Edit{"CommaBeforeBraceInLog", "\"timestamp\": true", "\"timestamp\": true,"},
        Edit{"CommaBeforeBraceInTransport", "\"host\": [\"cdn1.front.example.test\"]",
             "\"host\": [\"cdn1.front.example.test\"],"},
        Edit{"CommaBeforeBraceInRule", "\"protocol\": \"dns\"", "\"protocol\": \"dns\","},
        Edit{"CommaBeforeBraceAtTop", "\t}\n}\n", "\t},\n}\n"},
        // A comma before a closing bracket of a typed list.
        Edit{"CommaBeforeBracketInOutbounds", "\"type\": \"dns\"\n\t\t}\n",
             "\"type\": \"dns\"\n\t\t},\n"},
        Edit{"CommaBeforeBracketInInbounds", "\t\t}\n\t],\n\t\"outbounds\"",
             "\t\t},\n\t],\n\t\"outbounds\""},
        Edit{"CommaBeforeBracketInServers", "\"detour\": \"direct\"\n\t\t\t}\n\t\t]",
             "\"detour\": \"direct\"\n\t\t\t},\n\t\t]"},
        Edit{"CommaBeforeBracketInRouteRules", "\"ff00::/8\"]\n\t\t\t}\n\t\t]",
             "\"ff00::/8\"]\n\t\t\t},\n\t\t]"},
        // A single value where a list is allowed.
        Edit{"SingleAddress", "[\"172.18.0.1/30\"]", "\"172.18.0.1/30\""},
        Edit{"SingleHost", "[\"cdn1.front.example.test\"]", "\"cdn1.front.example.test\""},
        Edit{"SingleProtocolInList", "\"protocol\": \"dns\"", "\"protocol\": [\"dns\"]"},
        // Key order carries no meaning; white space neither.
        Edit{"TypeLast", "\"type\": \"vless\",\n\t\t\t\"tag\": \"proxy\",",
             "\"tag\": \"proxy\",\n\t\t\t\"type\": \"vless\","},
        Edit{"CarriageReturns", "\"level\": \"warn\",\n", "\"level\":\r\n\"warn\",\r\n"}),
    describeEdit);

// Swaps the order both of the sections and of the keys inside them. The two field checks at the
// end make sure that the documents are not equal merely because both were read as empty.
TEST(ReadOptions, KeyOrderIsFree) {
  const Options options = readOk(R"({"log": {"level": "debug", "timestamp": true},
      "route": {"final": "direct", "auto_detect_interface": true}})");
  EXPECT_EQ(readOk(R"({"route": {"auto_detect_interface": true, "final": "direct"},
      "log": {"timestamp": true, "level": "debug"}})"),
            options);
  EXPECT_EQ(options.log.level, "debug");
  EXPECT_EQ(options.route.final_outbound, "direct");
}

// Neither the first nor the last value wins when a key is repeated; the document is refused, and
// the path tells which object holds the repeated key.
TEST(ReadOptions, RefusesAKeyGivenTwice) {
  auto options =
      readOptions(replaced(testDocument(0), "\"mtu\": 9000,", "\"mtu\": 9000, \"mtu\": 1500,"));
  ASSERT_FALSE(options.ok());
  EXPECT_EQ(options.error().text, "inbounds[0].mtu: key given more than once");
}

TEST(ReadOptions, QuotedSlashesAndHashesAreText) {
  const Options options = readOk(
      replaced(testDocument(3), "\"path\": \"/\"", "\"path\": \"/a//b#c/*d*/'e'\", # comment"));
  ASSERT_TRUE(options.outbounds[0].transport);
  EXPECT_EQ(options.outbounds[0].transport->path, "/a//b#c/*d*/'e'");
  EXPECT_EQ(readOk(testDocument(0)).dns.servers[0].address, "tcp://198.18.0.53");
}

TEST(ReadOptions, DecodesEscapesAndUtf8) {
  const Options options = readOk(
      R"({"log": {"level": "w\u0061rn"}, "dns": {"final": "caf\u00e9 \ud83d\ude00 ü\t\"\\\/"}})");
  EXPECT_EQ(options.log.level, "warn");
  EXPECT_EQ(options.dns.final_server, "café \xF0\x9F\x98\x80 ü\t\"\\/");
}

// Refused documents: each edit of document 0 gives exactly this error.

class RefusedForms : public ::testing::TestWithParam<Refusal> {};

// Here readOptions itself must refuse the edit; checkOptions is not called. The whole text is
// compared, so rewording an error or moving lines in document 0 means updating the cases below.
TEST_P(RefusedForms, NameThePathAndTheValue) {
  const Refusal& refusal = GetParam();
  auto options = readOptions(replaced(testDocument(0), refusal.from, refusal.to));
  ASSERT_FALSE(options.ok());
  EXPECT_EQ(options.error().text, refusal.error);
  // Holds for each refused edit, whatever it touches, since document 0 contains a user id that an
  // error could quote.
  for (auto id : kTestUserIds) EXPECT_EQ(options.error().text.find(id), std::string::npos);
}

// An unknown key is an error at each level rather than being skipped, so a misspelt setting cannot
// go unnoticed. Outbound keys depend on the type as well: alter_id belongs to VMess and is refused
// on a VLESS outbound, with the type given in the message. Keys are compared with upper and lower
// case kept apart, so "Level" is not "level".
INSTANTIATE_TEST_SUITE_P(
    UnknownKeys, RefusedForms,
    ::testing::Values(
        Refusal{"AtTop", "\"log\": {", "\"experimental\": {}, \"log\": {",
                "experimental: unknown key"},
        Refusal{"InLog", "\"timestamp\": true", "\"timestamp\": true, \"output\": \"x.log\"",
                "log.output: unknown key"},
        Refusal{"InDnsServer", "\"address\": \"rcode://success\"",
                "\"address\": \"rcode://success\", \"client_subnet\": \"1.2.3.0/24\"",
                "dns.servers[2].client_subnet: unknown key"},
        Refusal{"InDnsRule", "\"clash_mode\": \"Direct\"",
                "\"clash_mode\": \"Direct\", \"invert\": true", "dns.rules[2].invert: unknown key"},
        Refusal{"InInbound", "\"mtu\": 9000,", "\"mtu\": 9000, \"gso\": true,",
                "inbounds[0].gso: unknown key"},
        Refusal{"InTransport", "\"type\": \"http\",", "\"type\": \"http\", \"method\": \"GET\",",
                "outbounds[0].transport.method: unknown key"},
        Refusal{"InGeoDatabase", "\"path\": \"./geosite.db\"",
                "\"path\": \"./geosite.db\", \"download_url\": \"x\"",
                "route.geosite.download_url: unknown key"},
        Refusal{"InRouteRule", "\"network\": \"udp\",", "\"network\": \"udp\", \"geoip\": \"cn\",",
                "route.rules[5].geoip: unknown key"},
        Refusal{"OfAnotherOutboundType", "\"packet_encoding\": \"xudp\"",
                "\"packet_encoding\": \"xudp\", \"alter_id\": 0",
                "outbounds[0].alter_id: unknown key for an outbound of type \"vless\""},
        Refusal{"OnPlainOutbound", "\"type\": \"direct\"",
                "\"type\": \"direct\", \"server\": \"x.example\"",
                "outbounds[1].server: unknown key for an outbound of type \"direct\""},
        Refusal{"CaseMatters", "\"level\": \"warn\"", "\"Level\": \"warn\"",
                "log.Level: unknown key"}),
    describeRefusal);

// A last comma is refused in lists inside rule, inbound and outbound objects, although the lists
// of those objects accept one. That error names the key path, and a space between comma and
// bracket makes no difference. A comma with no value before it is a syntax error and gives a
// position instead. Columns start at 1 and a tab counts as one: four tabs and "query_type": with
// its space fill 18 columns, the bracket is 19 and the comma 20.
INSTANTIATE_TEST_SUITE_P(
    CommaBeforeBracket, RefusedForms,
    ::testing::Values(
        Refusal{"InDnsRule", "\"SERVER_ADDR_PLACEHOLDER\"\n", "\"SERVER_ADDR_PLACEHOLDER\",\n",
                "dns.rules[0].domain: a comma before the closing bracket is not accepted inside "
                "a rule object"},
        Refusal{"InRouteRule", "5353]", "5353,]",
                "route.rules[5].port: a comma before the closing bracket is not accepted inside "
                "a rule object"},
        Refusal{"InInbound", "[\"172.18.0.1/30\"]", "[\"172.18.0.1/30\",]",
                "inbounds[0].address: a comma before the closing bracket is not accepted inside "
                "an inbound object"},
        Refusal{"InOutboundTransport", "[\"cdn1.front.example.test\"]",
                "[\"cdn1.front.example.test\" , ]",
                "outbounds[0].transport.host: a comma before the closing bracket is not accepted "
                "inside an outbound object"},
        Refusal{"AloneInList", "[32, 33]", "[,]",
                "line 46, column 20: expected a value, found ','"},
        Refusal{"Doubled", "\"type\": \"dns\"\n\t\t}\n", "\"type\": \"dns\"\n\t\t},,\n",
                "line 95, column 5: expected a value, found ','"}),
    describeRefusal);

// Numbers are judged as written: 9e3 equals 9000 but is no integer here, and null does not count
// as an absent key. The reader's port range starts at 0, unlike the check's, so 70000 and -1 fail
// at this stage while 0 gets through to checkOptions. Errors quote a plain value but describe
// lists and objects only by kind, so a list with a text of 200 letters gives just "a list". A
// missing type is reported on the object, outbounds[2], because there is no key to point at.
INSTANTIATE_TEST_SUITE_P(
    WrongTypes, RefusedForms,
    ::testing::Values(
        Refusal{"PortAsText", "\"server_port\": 1001", "\"server_port\": \"x\"",
                "outbounds[0].server_port: expected integer, got \"x\""},
        Refusal{"PortTooLarge", "\"server_port\": 1001", "\"server_port\": 70000",
                "outbounds[0].server_port: 70000 is out of range 0..65535"},
        Refusal{"NegativePort", "5353]", "-1]",
                "route.rules[5].port[4]: -1 is out of range 0..65535"},
        Refusal{"MtuFraction", "\"mtu\": 9000", "\"mtu\": 9000.5",
                "inbounds[0].mtu: expected integer, got 9000.5"},
        Refusal{"MtuExponent", "\"mtu\": 9000", "\"mtu\": 9e3",
                "inbounds[0].mtu: expected integer, got 9e3"},
        Refusal{"BoolAsText", "\"sniff\": true", "\"sniff\": \"yes\"",
                "inbounds[0].sniff: expected true or false, got \"yes\""},
        Refusal{"TextAsNumber", "\"level\": \"warn\"", "\"level\": 5",
                "log.level: expected text, got 5"},
        Refusal{"TextAsNull", "\"final\": \"local_local\"", "\"final\": null",
                "dns.final: expected text, got null"},
        Refusal{"ListItem", "[32, 33]", "[32, \"SRV\"]",
                "dns.rules[3].query_type[1]: expected integer, got \"SRV\""},
        Refusal{"SingleValueOfWrongType", "\"network\": \"udp\"", "\"network\": 17",
                "route.rules[5].network: expected text or a list of texts, got 17"},
        Refusal{"ObjectForList", "\"ip_cidr\": [\"198.19.0.0/16\", \"198.20.0.0/16\"]",
                "\"ip_cidr\": {\"a\": 1}",
                "route.rules[2].ip_cidr: expected text or a list of texts, got an object"},
        Refusal{"ListForObject",
                "\"log\": {\n\t\t\"level\": \"warn\",\n\t\t\"timestamp\": true\n\t}", "\"log\": []",
                "log: expected an object, got a list"},
        Refusal{"UnknownOutboundType", "\"type\": \"vless\"", "\"type\": \"trojan\"",
                "outbounds[0].type: unknown outbound type \"trojan\""},
        Refusal{"UnknownInboundType", "\"type\": \"tun\"", "\"type\": \"socks\"",
                "inbounds[0].type: unknown inbound type \"socks\""},
        Refusal{"UnknownTransportType", "\"type\": \"http\"", "\"type\": \"ws\"",
                "outbounds[0].transport.type: unknown transport type \"ws\""},
        Refusal{"OutboundWithoutType", "\"tag\": \"block\",\n\t\t\t\"type\": \"block\"",
                "\"tag\": \"block\"", "outbounds[2]: missing key \"type\""},
        Refusal{"LongValueCut", "\"level\": \"warn\"",
                "\"level\": [\"" + std::string(200, 'w') + "\"]",
                "log.level: expected text, got a list"}),
    describeRefusal);

INSTANTIATE_TEST_SUITE_P(
    Syntax, RefusedForms,
    ::testing::Values(
        Refusal{"SingleQuotes", "\"level\": \"warn\"", "\"level\": 'warn'",
                "line 3, column 12: text in single quotes; JSON text needs double quotes"},
        Refusal{"UnclosedComment", "\"mtu\": 9000,", "\"mtu\": 9000, /* to the end",
                "line 62, column 17: comment is never closed"},
        Refusal{"MissingComma", "\"level\": \"warn\",", "\"level\": \"warn\"",
                "line 4, column 3: expected ',' or '}', found '\"'"},
        Refusal{"BareWord", "\"stack\": \"vantun-nat\"", "\"stack\": vantun-nat",
                "line 65, column 13: expected a value, found 'v'"},
        Refusal{"LeadingZero", "\"mtu\": 9000", "\"mtu\": 09000",
                "line 62, column 11: malformed number (leading zero)"},
        Refusal{"UnquotedKey", "\"mtu\": 9000", "mtu: 9000",
                "line 62, column 4: expected a key in double quotes, found 'm'"},
        Refusal{"ControlCharacterInText", "\"level\": \"warn\"", "\"level\": \"wa\trn\"",
                "line 3, column 15: control character in text; write it as an escape"},
        Refusal{"BadEscape", "\"level\": \"warn\"", "\"level\": \"wa\\qrn\"",
                "line 3, column 15: unknown escape in text"},
        Refusal{"InvalidUtf8", "\"level\": \"warn\"", "\"level\": \"wa\xC3\x28rn\"",
                "line 3, column 15: text is not valid UTF-8"},
        Refusal{"LoneSurrogate", "\"level\": \"warn\"", "\"level\": \"\\ud800\"",
                "line 3, column 13: high surrogate in \\u escape without its low half"},
        Refusal{"UnclosedText", "\t}\n}\n", "\t}, \"route",
                "line 190, column 5: text in quotes is never closed"},
        Refusal{"LineBreakInText", "\"./geosite.db\"", "\"./geosite.db",
                "line 104, column 25: control character in text; write it as an escape"},
        Refusal{"SecondValue", "\t}\n}\n", "\t}\n}\n{}",
                "line 192, column 1: unexpected '{' after the end of the document"},
        Refusal{"NotAnObject", std::string(testDocument(0)), "[1]",
                "the document is not an object, got a list"}),
    describeRefusal);

// A document of nothing but white space and comments counts as empty, with the same error as no
// text at all.
TEST(ReadOptions, RefusesEmptyAndDeepDocuments) {
  EXPECT_EQ(readOptions("").error().text, "the document is empty");
  EXPECT_EQ(readOptions(" # nothing\n").error().text, "the document is empty");
  std::string deep(200, '[');
  // The nesting limit keeps input such as this from driving the reader ever deeper. The text
  // before the brackets takes 8 columns, so column 40 is the 32nd bracket; counting the outer
  // brace, that is the 33rd level, and 32 are allowed.
  EXPECT_EQ(readOptions("{\"log\": " + deep).error().text,
            "line 1, column 40: lists and objects nested too deeply");
}

// Errors involving a user id never show it, whatever key or form it comes in.
TEST(ReadOptions, ErrorsNeverShowAUserId) {
  // Matches the complete uuid entry of document 0, so that an edit can replace the key as well as
  // the value.
  const std::string uuid_line = "\"uuid\": \"" + std::string(kTestUserIds[0]) + "\"";
  const std::string id = "3b9e2c4a-7d1f-4e8b-9a6c-5f0d2e1b7c83";  // made up
  // Puts the id where different errors would quote it: as a list item, as a key inside an object,
  // as an unknown key, as the value of other settings, inside a longer text, and under a key given
  // twice. One case swaps its last character for g, which is not a hex digit, so the id is
  // malformed but still recognisable.
  const std::vector<std::pair<std::string, std::string>> edits = {
      {uuid_line, "\"uuid\": [\"" + id + "\"]"},
      {uuid_line, "\"uuid\": {\"" + id + "\": 1}"},
      {uuid_line, "\"" + id + "\": \"" + id + "\""},
      {"\"level\": \"warn\"", "\"level\": [\"" + id + "\"]"},
      {"\"level\": \"warn\"", "\"level\": \"" + id + "\""},
      {"\"mtu\": 9000", "\"mtu\": \"" + id + "\""},
      {"\"interface_name\": \"Vantrelo\"", "\"interface_name\": \"x" + id + "x\""},
      {"\"server\": \"local_local\"", "\"server\": \"" + id + "\""},
      {uuid_line, "\"uuid\": \"" + id.substr(0, 35) + "g\""},
      {uuid_line, "\"uuid\": \"" + id + "\", \"uuid\": \"" + id + "\""},
  };
  for (const auto& [from, to] : edits) {
    // Some of these edits fail in reading and others only in the check, so both stages are run
    // through checkDocument.
    const auto error = checkDocument(replaced(testDocument(0), from, to));
    // Without an error there would be nothing to search, and an accepted edit would prove nothing.
    ASSERT_TRUE(error) << to;
    // Looks for the first 8 characters and, in the next line, for the 12 after the last hyphen, so
    // an id that was merely shortened at one end is noticed too.
    EXPECT_EQ(error->text.find(id.substr(0, 8)), std::string::npos) << error->text;
    EXPECT_EQ(error->text.find(id.substr(24)), std::string::npos) << error->text;
    // The document's own id stays in place in the edits that leave the uuid entry alone, so it
    // must not turn up either.
    EXPECT_EQ(error->text.find(kTestUserIds[0]), std::string::npos) << error->text;
  }
}

}  // namespace
}  // namespace vantun
