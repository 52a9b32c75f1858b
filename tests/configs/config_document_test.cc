/*
 * Checks a JSON configuration assembled as text for each variant index, first piece by piece and
 * then as a whole. The piece tests look at the raw text, because commas, brackets and the
 * placeholder have to be right before the pieces can be joined. The document tests take the
 * assembled text, remove the commas that strict JSON rejects, parse it and compare it with a
 * document built here from the settings tables. The same index picks the variant text and its
 * expected outbound, so the two must stay in step.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "configs/config_pieces.h"
#include "vantrelo/build_settings.h"

namespace vantrelo::configs {
namespace {

using nlohmann::ordered_json;
namespace s = vantrelo::settings;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t countOf(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::vector<std::string> allPieces() {
  std::vector<std::string> pieces = {configHead(), configTail()};
  for (std::size_t i = 0; i < kVariantCount; ++i) pieces.push_back(proxyVariant(i));
  return pieces;
}

// Offsets of the commas followed, across whitespace only, by a closing bracket or brace.
std::vector<std::size_t> danglingCommas(const std::string& text) {
  std::vector<std::size_t> at;
  // The match is purely textual and knows nothing of JSON strings, so a comma inside a string
  // value would count as well if a bracket followed it. In "[1, 2, ]" only the comma at offset 5
  // matches, since a digit follows the one at offset 2.
  std::regex dangling(R"(,[ \t\r\n]*[\]}])");
  // The iterators refer to both text and the named regex, which must outlive the loop. Matches
  // come from left to right, so the offsets are ascending, and parseDocument relies on that.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), dangling);
       it != std::sregex_iterator(); ++it) {
    at.push_back(static_cast<std::size_t>(it->position()));
  }
  return at;
}

// Standard JSON from the document: its two dangling commas removed.
ordered_json parseDocument(std::string text) {
  auto commas = danglingCommas(text);
  // Erasing from the back keeps the remaining offsets valid. With commas at 5 and 9, removing the
  // one at 5 first would move the other to 8, and the wrong character would go.
  for (auto it = commas.rbegin(); it != commas.rend(); ++it) text.erase(*it, 1);
  // Text that is still malformed makes parse throw, which fails the calling test.
  return ordered_json::parse(text);
}

// The JSON pointers of a patch from one document to the other, without the values.
std::string differingPaths(const ordered_json& from, const ordered_json& to) {
  std::string paths;
  // The patch looks keys up by name, so two objects that differ only in key order compare unequal
  // and yet give no operations. An empty list of paths under a failed comparison therefore points
  // to key order.
  for (const auto& operation : ordered_json::diff(from, to)) {
    paths += operation["op"].get<std::string>() + " " + operation["path"].get<std::string>() + "\n";
  }
  return paths;
}

std::vector<std::string> strings(std::span<const std::string_view> values) {
  return {values.begin(), values.end()};
}

// Builds the outbound that proxyVariant must hold for the same index. Keys are listed in the order
// of the text, because ordered_json equality depends on it. Variants 0 and 2 share server 0 and
// transport host 0 and differ in port and user id. The user id index equals the variant index
// throughout, which the user id test at the end depends on.
ordered_json expectedProxy(std::size_t index) {
  const auto server = [](std::size_t i) { return std::string(s::kProxyServers[i]); };
  const auto host = [](std::size_t i) { return std::string(s::kTransportHosts[i]); };
  const auto id = [](std::size_t i) { return std::string(s::kProxyUserIds[i]); };
  const auto vless = [&](std::size_t srv, int port, std::size_t user) {
    return ordered_json{{"type", "vless"},     {"tag", "proxy"},   {"server", server(srv)},
                        {"server_port", port}, {"uuid", id(user)}, {"packet_encoding", "xudp"}};
  };
  // The host is an array even though it holds a single name.
  const auto http = [&](std::size_t h) {
    return ordered_json{{"type", "http"}, {"host", ordered_json::array({host(h)})}};
  };
  switch (index) {
    case 0: {
      auto p = vless(0, 1001, 0);
      // Assigning a new key to an ordered_json object appends it, so the transport lands after
      // packet_encoding, where the comparison expects it.
      p["transport"] = http(0);
      return p;
    }
    case 1: {
      auto p = vless(1, 5219, 1);
      p["transport"] = http(1);
      return p;
    }
    case 2: {
      auto p = vless(0, 1002, 2);
      p["transport"] = http(0);
      return p;
    }
    case 3: {
      auto transport = http(2);
      // Added after type and host, so path is the last key of this transport; the other http
      // transports have none.
      transport["path"] = "/";
      return ordered_json{{"type", "vmess"},     {"tag", "proxy"},        {"server", server(2)},
                          {"server_port", 2082}, {"uuid", id(3)},         {"security", "auto"},
                          {"alter_id", 0},       {"transport", transport}};
    }
    // Reached by variant 4, and by a larger index too. It is the one outbound here without a
    // transport.
    default:
      return vless(3, 58077, 4);
  }
}

// Only the first outbound depends on the index; the rest of the document is the same for every
// variant. A change to the shared head or tail therefore needs one edit here, while a change to a
// variant belongs in expectedProxy.
ordered_json expectedDocument(std::size_t index) {
  const std::string r1(s::kResolvers[0]);
  const std::string r2(s::kResolvers[1]);
  // Arrays compare element by element, so order and repeats count: the two b3095 names stand near
  // the start and again between b2944 and b3258.
  const std::vector<std::string> processes = {"FiveM.exe",
                                              "FiveM_b3095_GTAProcess.exe",
                                              "FiveM_b3095_DumpServer",
                                              "FiveM_b2060_GTAProcess.exe",
                                              "FiveM_b2060_DumpServer",
                                              "FiveM_b2189_GTAProcess.exe",
                                              "FiveM_b2189_DumpServer",
                                              "FiveM_b2372_GTAProcess.exe",
                                              "FiveM_b2372_DumpServer",
                                              "FiveM_b2545_GTAProcess.exe",
                                              "FiveM_b2545_DumpServer",
                                              "FiveM_b2612_GTAProcess.exe",
                                              "FiveM_b2612_DumpServer",
                                              "FiveM_b2699_GTAProcess.exe",
                                              "FiveM_b2699_DumpServer",
                                              "FiveM_b2802_GTAProcess.exe",
                                              "FiveM_b2802_DumpServer",
                                              "FiveM_b2944_GTAProcess.exe",
                                              "FiveM_b2944_DumpServer",
                                              "FiveM_b3095_GTAProcess.exe",
                                              "FiveM_b3095_DumpServer",
                                              "FiveM_b3258_GTAProcess.exe",
                                              "FiveM_b3258_DumpServer",
                                              "FiveM_b3407_GTAProcess.exe",
                                              "FiveM_b3407_DumpServer",
                                              "FiveM_ROSLauncher",
                                              "FiveM_ROSService"};
  const auto multicast = ordered_json::array({"224.0.0.0/3", "ff00::/8"});
  using J = ordered_json;
  // Key order inside each object is part of the expectation, which is why some rules name the
  // outbound first and others last. The rule for the dns protocol is expected twice, in first and
  // fifth place.
  return J{
      {"log", J{{"level", "warn"}, {"timestamp", true}}},
      {"dns", J{{"servers", J::array({
                                J{{"tag", "remote"},
                                  {"address", "tcp://" + r1},
                                  {"strategy", "prefer_ipv4"},
                                  {"detour", "proxy"}},
                                J{{"tag", "local"},
                                  {"address", r2},
                                  {"strategy", "prefer_ipv4"},
                                  {"detour", "direct"}},
                                J{{"tag", "block"}, {"address", "rcode://success"}},
                                J{{"tag", "local_local"}, {"address", r2}, {"detour", "direct"}},
                            })},
                {"rules", J::array({
                              J{{"server", "local_local"},
                                {"domain", J::array({"SERVER_ADDR_PLACEHOLDER"})}},
                              J{{"server", "remote"}, {"clash_mode", "Global"}},
                              J{{"server", "local_local"}, {"clash_mode", "Direct"}},
                              J{{"query_type", J::array({32, 33})}, {"server", "block"}},
                              J{{"domain_suffix", ".lan"}, {"server", "block"}},
                          })},
                {"final", "local_local"}}},
      {"inbounds", J::array({J{{"type", "tun"},
                               {"tag", "tun-in"},
                               {"interface_name", "Vantrelo"},
                               {"address", J::array({"172.18.0.1/30"})},
                               {"mtu", 9000},
                               {"auto_route", true},
                               {"strict_route", true},
                               {"stack", "vantun-nat"},
                               {"sniff", true},
                               {"sniff_override_destination", false},
                               {"endpoint_independent_nat", true}}})},
      {"outbounds",
       J::array({expectedProxy(index), J{{"tag", "direct"}, {"type", "direct"}},
                 J{{"tag", "block"}, {"type", "block"}}, J{{"tag", "dns-out"}, {"type", "dns"}}})},
      {"route", J{{"auto_detect_interface", true},
                  {"final", "direct"},
                  {"geoip", J{{"path", "./geoip.db"}}},
                  {"geosite", J{{"path", "./geosite.db"}}},
                  {"rules", J::array({
                                J{{"outbound", "dns-out"}, {"protocol", "dns"}},
                                J{{"outbound", "proxy"}, {"domain", strings(s::kPlatformHosts)}},
                                J{{"ip_cidr", strings(s::kDirectNetworks)}, {"outbound", "direct"}},
                                J{{"outbound", "proxy"}, {"process_name", processes}},
                                J{{"outbound", "dns-out"}, {"protocol", "dns"}},
                                J{{"network", "udp"},
                                  {"outbound", "block"},
                                  {"port", J::array({135, 137, 138, 139, 5353})}},
                                J{{"ip_cidr", multicast}, {"outbound", "block"}},
                                J{{"outbound", "block"}, {"source_ip_cidr", multicast}},
                            })}}},
  };
}

TEST(ConfigPieces, HoldNoPercentSignAndOnePlaceholderInTheHead) {
  // The text goes through a printf-like pass, where a percent sign would be read as the start of a
  // verb.
  for (const auto& piece : allPieces()) EXPECT_EQ(piece.find('%'), std::string::npos);
  EXPECT_EQ(countOf(configHead(), "SERVER_ADDR_PLACEHOLDER"), 1u);
  for (std::size_t i = 0; i < kVariantCount; ++i) {
    // Counting in the assembly as well shows that the variant and the tail bring no second
    // placeholder.
    EXPECT_EQ(countOf(assembleDocument(i), "SERVER_ADDR_PLACEHOLDER"), 1u) << "variant " << i;
  }
}

TEST(ConfigPieces, EachVariantIsOneOutboundEndedByAComma) {
  for (std::size_t i = 0; i < kVariantCount; ++i) {
    std::string variant = proxyVariant(i);
    auto end = variant.find_last_not_of(" \t\r\n");
    // Stops here for a blank variant, because npos must not be used as an index below.
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(variant[end], ',') << "variant " << i;
    // The comma is cut off because an object followed by one is not a JSON text on its own. In the
    // assembled document it separates the proxy from the direct, block and dns outbounds that come
    // next.
    ordered_json proxy = ordered_json::parse(variant.substr(0, end));
    EXPECT_TRUE(proxy == expectedProxy(i)) << "variant " << i << ", differing paths:\n"
                                           << differingPaths(proxy, expectedProxy(i));
  }
}

TEST(ConfigPieces, HeadEndsByOpeningTheOutboundList) {
  const std::string& head = configHead();
  auto end = head.find_last_not_of(" \t\r\n");
  ASSERT_GE(end, 13u);
  // The substring ends with the first character that is not whitespace, so its last character is
  // the one that opens the document.
  EXPECT_EQ(head.substr(0, head.find_first_not_of(" \t\r\n") + 1).back(), '{');
  EXPECT_EQ(head[end], '[');
  // Needed before the next comparison: npos is the largest value, so a missing key would pass as
  // lying after the inbounds.
  EXPECT_NE(head.rfind("\"outbounds\":"), std::string::npos);
  EXPECT_GT(head.rfind("\"outbounds\":"), head.rfind("\"inbounds\":"));
}

TEST(ConfigPieces, OnlyTheTwoIntendedCommasPrecedeAClosingBracketOrBrace) {
  // Variants 0, 3 and 4 stand for the three shapes: vless with a transport, vmess, and vless
  // without a transport.
  for (const auto& piece : {configTail(), proxyVariant(0), proxyVariant(3), proxyVariant(4)}) {
    // The trailing comma of a variant is trimmed first, since it belongs to the join and not to
    // the inside of the piece.
    std::string inner = piece.substr(0, piece.find_last_not_of(" \t\r\n,") + 1);
    EXPECT_TRUE(danglingCommas(inner).empty());
  }
  const std::string& head = configHead();
  auto commas = danglingCommas(head);
  // Must hold before commas[0] and commas[1] are read.
  ASSERT_EQ(commas.size(), 2u);
  // One after the last DNS rule, one after the last key of the tunnel inbound.
  std::string lastRule =
      head.substr(head.rfind('{', commas[0]), commas[0] - head.rfind('{', commas[0]));
  // The text runs from the nearest opening brace before the comma up to the comma. This finds the
  // whole rule only while the rule contains no nested object.
  EXPECT_NE(lastRule.find("\"domain_suffix\""), std::string::npos) << lastRule;
  // The next quote after the first comma must open "final", so no other key or string lies between
  // the end of the rule list and that key.
  EXPECT_EQ(head.find("\"final\"", commas[0]), head.find('"', commas[0]));
  std::string lastKey = "\"endpoint_independent_nat\": true";
  // Compares the characters directly before the second comma, including the single space after the
  // colon, so a change of spacing in the head fails here too.
  EXPECT_EQ(head.substr(commas[1] - lastKey.size(), lastKey.size()), lastKey);
}

TEST(ConfigDocument, EveryVariantHoldsTheKeysAndValuesInOrder) {
  for (std::size_t i = 0; i < kVariantCount; ++i) {
    ordered_json document = parseDocument(assembleDocument(i));
    // ordered_json compares objects key by key in order. On a mismatch only the paths that
    // differ are shown: the documents carry user ids.
    ordered_json expected = expectedDocument(i);
    EXPECT_TRUE(document == expected) << "variant " << i << ", differing paths:\n"
                                      << differingPaths(document, expected);
    // States the protocol apart from expectedProxy, so a wrong type entered in both the variant
    // and the expectation still fails.
    EXPECT_EQ(document["outbounds"][0]["type"], i == 3 ? "vmess" : "vless");
  }
}

TEST(ConfigDocument, EachVariantCarriesOnlyItsOwnUserId) {
  for (std::size_t i = 0; i < kVariantCount; ++i) {
    std::string document = assembleDocument(i);
    for (std::size_t j = 0; j < kVariantCount; ++j) {
      // Exactly one occurrence also rules out a repeated id within the variant's own document. The
      // check needs the ids in the table to differ from each other.
      EXPECT_EQ(countOf(document, s::kProxyUserIds[j]), i == j ? 1u : 0u)
          << "variant " << i << ", user id " << j;
    }
  }
}

TEST(ConfigDocument, FormattingPassHandsOverTheAssemblyByteForByte) {
  // The ids cover none at all, an ordinary one, and text full of percent signs, which must not be
  // taken for verbs either.
  const std::string sessionIds[] = {"", "5b0c1f7e-3d2a-4c8e-9f10-2a3b4c5d6e7f", "%s%d%!x", "%"};
  for (std::size_t i = 0; i < kVariantCount; ++i) {
    for (const auto& uuid : sessionIds) {
      std::string built = buildDocument(i, uuid);
      EXPECT_TRUE(built == assembleDocument(i))
          << "variant " << i << ", session id '" << uuid << "'";
      // An empty string is found at offset 0 of any text, so this check has meaning only for a
      // real id.
      if (!uuid.empty()) {
        EXPECT_EQ(built.find(uuid), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace vantrelo::configs
