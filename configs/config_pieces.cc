/*
 * Assembles the engine's configuration text from three pieces: a head that ends inside the open
 * outbounds array, one proxy outbound chosen by index, and a tail that adds the other outbounds
 * and the routes and closes the document. None of the pieces is complete alone, so they fit only
 * in that order. Both kinds of proxy outbound carry the tag "proxy", which the head's remote
 * resolver and the tail's rules refer to. Head and tail are built once and kept, while the proxy
 * piece and the joined text are made anew on each call.
 */
#include "configs/config_pieces.h"

#include <array>
#include <span>
#include <stdexcept>

#include "configs/printf_format.h"
#include "vantrelo/build_settings.h"

namespace vantrelo::configs {
namespace {

namespace s = vantrelo::settings;

// Adds the quotes but escapes nothing, so a value must not contain a quote, a backslash or a
// control character.
std::string quote(std::string_view value) { return "\"" + std::string(value) + "\""; }

// ["a", "b"] on one line.
std::string inlineList(std::span<const std::string_view> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote(values[i]);
  }
  return out + "]";
}

// A list with one entry per line, each indented by `indent`.
std::string blockList(std::span<const std::string_view> values, std::string_view indent) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += indent;
    out += quote(values[i]);
    // The comma depends on whether another entry follows, so the last one has none and the list
    // stays strict JSON.
    out += i + 1 < values.size() ? ",\n" : "\n";
  }
  // The closing bracket stands one character further left than the entries: with an indent of five
  // tabs it gets four, in line with the key that opens the list.
  out += indent.substr(0, indent.size() - 1);
  return out + "]";
}

// Executables of the game platform whose connections go through the proxy. The entries for build
// 3095 appear twice, as they always have.
constexpr std::array<std::string_view, 27> kGameProcesses = {
    "FiveM.exe",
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
    "FiveM_ROSService",
};

constexpr std::array<std::string_view, 2> kMulticastNetworks = {"224.0.0.0/3", "ff00::/8"};

// The first resolver is asked over TCP through the proxy outbound. The second goes out directly
// and fills two server entries, "local" and "local_local", of which the latter is also the final
// choice.
std::string makeHead() {
  const std::string r1 = std::string(s::kResolvers[0]);
  const std::string r2 = std::string(s::kResolvers[1]);
  // Two commas stand before a closing bracket or brace: after the last DNS rule and after the
  // last key of the tunnel inbound. The engine's reader accepts both.
  return R"({
	"log": {
		"level": "warn",
		"timestamp": true
	},
	"dns": {
		"servers": [
			{
				"tag": "remote",
				"address": "tcp://)" +
         r1 + R"(",
				"strategy": "prefer_ipv4",
				"detour": "proxy"
			},
			{
				"tag": "local",
				"address": ")" +
         r2 + R"(",
				"strategy": "prefer_ipv4",
				"detour": "direct"
			},
			{
				"tag": "block",
				"address": "rcode://success"
			},
			{
				"tag": "local_local",
				"address": ")" +
         r2 + R"(",
				"detour": "direct"
			}
		],
		"rules": [
			{
				"server": "local_local",
				"domain": ["SERVER_ADDR_PLACEHOLDER"]
			},
			{
				"server": "remote",
				"clash_mode": "Global"
			},
			{
				"server": "local_local",
				"clash_mode": "Direct"
			},
			{
				"query_type": [32, 33],
				"server": "block"
			},
			{
				"domain_suffix": ".lan",
				"server": "block"
			},
		],
		"final": "local_local"
	},
	"inbounds": [
		{
			"type": "tun",
			"tag": "tun-in",
			"interface_name": "Vantrelo",
			"address": ["172.18.0.1/30"],
			"mtu": 9000,
			"auto_route": true,
			"strict_route": true,
			"stack": "vantun-nat",
			"sniff": true,
			"sniff_override_destination": false,
			"endpoint_independent_nat": true,
		}
	],
	"outbounds": [
)";
}

// One VLESS outbound over the HTTP transport (or plain TCP when `transportHost` is empty).
std::string vless(std::string_view server, int port, std::string_view userId,
                  std::string_view transportHost) {
  std::string out = R"(		{
			"type": "vless",
			"tag": "proxy",
			"server": )" +
                    quote(server) + R"(,
			"server_port": )" +
                    std::to_string(port) + R"(,
			"uuid": )" +
                    quote(userId) + R"(,
			"packet_encoding": "xudp")";
  // The optional part brings its own leading comma, because the line before it ends without one.
  // With an empty host nothing is added and the object still closes correctly.
  if (!transportHost.empty()) {
    out += R"(,
			"transport": {
				"type": "http",
				"host": [)" +
           quote(transportHost) + R"(]
			})";
  }
  // The comma after the brace relies on the tail, which goes on with the "direct" outbound in the
  // same array.
  return out + "\n\t\t},\n";
}

// Unlike the VLESS form, this one writes the HTTP transport in every case, so it needs a host that
// is not empty.
std::string vmess(std::string_view server, int port, std::string_view userId,
                  std::string_view transportHost) {
  return R"(		{
			"type": "vmess",
			"tag": "proxy",
			"server": )" +
         quote(server) + R"(,
			"server_port": )" +
         std::to_string(port) + R"(,
			"uuid": )" +
         quote(userId) + R"(,
			"security": "auto",
			"alter_id": 0,
			"transport": {
				"type": "http",
				"host": [)" +
         quote(transportHost) + R"(],
				"path": "/"
			}
		},
)";
}

// Starts in the middle of the outbounds array that the head opened and closes it before the
// routes. Its rules name outbounds by tag, so a tag renamed here or in the proxy pieces must be
// renamed in the rules too.
std::string makeTail() {
  return R"(		{
			"tag": "direct",
			"type": "direct"
		},
		{
			"tag": "block",
			"type": "block"
		},
		{
			"tag": "dns-out",
			"type": "dns"
		}
	],
	"route": {
		"auto_detect_interface": true,
		"final": "direct",
		"geoip": {
			"path": "./geoip.db"
		},
		"geosite": {
			"path": "./geosite.db"
		},
		"rules": [
			{
				"outbound": "dns-out",
				"protocol": "dns"
			},
			{
				"outbound": "proxy",
				"domain": )" +
         blockList(s::kPlatformHosts, "\t\t\t\t\t") + R"(
			},
			{
				"ip_cidr": )" +
         inlineList(s::kDirectNetworks) + R"(,
				"outbound": "direct"
			},
			{
				"outbound": "proxy",
				"process_name": )" +
         blockList(kGameProcesses, "\t\t\t\t\t") + R"(
			},
			{
				"outbound": "dns-out",
				"protocol": "dns"
			},
			{
				"network": "udp",
				"outbound": "block",
				"port": [135, 137, 138, 139, 5353]
			},
			{
				"ip_cidr": )" +
         inlineList(kMulticastNetworks) + R"(,
				"outbound": "block"
			},
			{
				"outbound": "block",
				"source_ip_cidr": )" +
         inlineList(kMulticastNetworks) + R"(
			}
		]
	}
}
)";
}

}  // namespace

const std::string& configHead() {
  // Built on the first call, which C++ guarantees happens once even with several threads, and the
  // reference stays valid until the program ends.
  static const std::string head = makeHead();
  return head;
}

// The index picks a whole combination, not a server: variants 0 and 2 share server 0 and host 0
// but differ in port (1001 and 1002) and user id, while variant 4 has no transport host and so
// uses plain TCP.
std::string proxyVariant(std::size_t index) {
  const auto& servers = s::kProxyServers;
  const auto& hosts = s::kTransportHosts;
  const auto& ids = s::kProxyUserIds;
  switch (index) {
    case 0:
      return vless(servers[0], 1001, ids[0], hosts[0]);
    case 1:
      return vless(servers[1], 5219, ids[1], hosts[1]);
    case 2:
      return vless(servers[0], 1002, ids[2], hosts[0]);
    case 3:
      return vmess(servers[2], 2082, ids[3], hosts[2]);
    case 4:
      return vless(servers[3], 58077, ids[4], "");
  }
  // Reached for an index of 5 or more. Neither assembleDocument nor buildDocument catches the
  // exception, so it passes on to their caller.
  throw std::out_of_range("proxy variant index");
}

const std::string& configTail() {
  static const std::string tail = makeTail();
  return tail;
}

std::string assembleDocument(std::size_t index) {
  return configHead() + proxyVariant(index) + configTail();
}

// The whole joined document serves as the format and the uuid is its only argument, so text added
// to any piece also passes through printfFormat. The argument array only views the caller's
// characters, while the returned string is a copy of its own.
std::string buildDocument(std::size_t index, std::string_view uuid) {
  const std::string_view args[] = {uuid};
  return std::string(cutBeforeReport(printfFormat(assembleDocument(index), args)));
}

}  // namespace vantrelo::configs
