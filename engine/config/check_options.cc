/*
 * Validates an options record that has already been decoded and stops at the first problem,
 * returned as a failed Status whose text begins with the key path. checkOptions gathers the
 * outbound tags and hands them to the DNS and route checks, which resolve their references against
 * that list; inbounds and outbounds are checked on their own. A Status that tests true holds an
 * error, hence the repeated `if (auto error = ...) return error`. The record is only read, so the
 * checks leave it as it was.
 */
#include "engine/config/check_options.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "engine/config/error_text.h"
#include "engine/config/value_formats.h"
#include "engine/engine.h"
#include "engine/net/ip_address.h"

namespace vantun {
namespace {

using config::childPath;
using config::itemPath;
using config::quoted;
using vantrelo::fail;
using vantrelo::ok;
using vantrelo::Status;

using Names = std::span<const std::string_view>;

constexpr std::string_view kLogLevels[] = {"trace", "debug", "info", "warn",
                                           "error", "fatal", "panic"};
// The empty entry lets an unset value pass, as in the other lists that have one. kLogLevels has
// none, so an empty log level is refused.
constexpr std::string_view kStrategies[] = {"", "prefer_ipv4", "prefer_ipv6", "ipv4_only",
                                            "ipv6_only"};
// What the vmess outbound speaks (engine/proxy/vmess_security.h); "zero" is no security the
// servers know.
constexpr std::string_view kVmessSecurities[] = {"", "auto", "none", "aes-128-gcm",
                                                 "chacha20-poly1305"};
constexpr std::string_view kPacketEncodings[] = {"", "xudp"};
constexpr std::string_view kNetworks[] = {"tcp", "udp"};
constexpr std::string_view kProtocols[] = {"dns", "tls", "http", "quic"};
// Types without server settings to check; checkOutbounds sends vless and vmess to
// checkProxyOutbound before it consults this list.
constexpr std::string_view kPlainOutboundTypes[] = {"direct", "block", "dns"};
constexpr std::string_view kInboundTypes[] = {"tun"};
constexpr std::string_view kTransportTypes[] = {"http"};
// The packet layer, the engine's own (the only one): "vantun-nat" (docs/engine-stack.md);
// "" means the same.
constexpr std::string_view kStacks[] = {"", "vantun-nat"};

bool isOneOf(std::string_view value, Names names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// The refused value is quoted in the error, so this must not be used for credentials.
Status checkOneOf(const std::string& path, std::string_view what, const std::string& value,
                  Names names) {
  if (isOneOf(value, names)) return ok();
  return fail(path + ": unknown " + std::string(what) + " " + quoted(value));
}

bool hasTag(const std::vector<std::string>& tags, const std::string& tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Tags of one name space, refusing a tag used twice.
template <class T>
Status collectTags(const std::vector<T>& list, const std::string& path,
                   std::vector<std::string>& tags) {
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& tag = list[i].tag;
    // Entries without a tag are allowed in any number. They never enter the list, so no reference
    // can name them.
    if (tag.empty()) continue;
    if (hasTag(tags, tag)) {
      // The path points at the later use: with the tags a, b, a the error names index 2.
      return fail(childPath(itemPath(path, i), "tag") + ": the tag " + quoted(tag) +
                  " is used twice");
    }
    tags.push_back(tag);
  }
  return ok();
}

// `tag` must name one of `tags`; empty means the default, when `required` is false.
Status checkReference(const std::string& path, std::string_view what, const std::string& tag,
                      const std::vector<std::string>& tags, bool required) {
  // Empty is settled first, because an empty tag is never in `tags` and would otherwise be
  // reported as an unknown one.
  if (tag.empty()) return required ? fail(path + ": missing") : ok();
  if (hasTag(tags, tag)) return ok();
  return fail(path + ": no " + std::string(what) + " has the tag " + quoted(tag));
}

Status checkPrefixes(const std::string& path, const std::vector<std::string>& prefixes) {
  for (size_t i = 0; i < prefixes.size(); ++i) {
    if (!parseIpPrefix(prefixes[i])) {
      return fail(itemPath(path, i) + ": not an address prefix: " + quoted(prefixes[i]));
    }
  }
  return ok();
}

Status checkPort(const std::string& path, uint16_t port) {
  // The type already caps the port at 65535, so zero is the one value left to refuse.
  if (port == 0) return fail(path + ": 0 is out of range 1..65535");
  return ok();
}

// The caller must have established that the type is vless or vmess, because everything other than
// vless is checked as vmess here. The first failure ends the checks.
Status checkProxyOutbound(const OutboundOptions& outbound, const std::string& path) {
  const std::string server_path = childPath(path, "server");
  if (outbound.server.empty()) return fail(server_path + ": missing");
  // Either form is enough, so the address parse runs only on text that was refused as a host name.
  if (!config::isHostName(outbound.server) && !parseIpAddress(outbound.server)) {
    return fail(server_path + ": not a host name or IP address: " + quoted(outbound.server));
  }
  if (auto error = checkPort(childPath(path, "server_port"), outbound.server_port)) return error;
  // Never quote the value: it is a credential.
  if (outbound.uuid.empty()) return fail(childPath(path, "uuid") + ": missing");
  // parseUuid serves only as a test: its result is dropped and the record keeps the text.
  if (!config::parseUuid(outbound.uuid)) return fail(childPath(path, "uuid") + ": invalid uuid");
  // Each type has one field of its own to check, packet_encoding for vless and security for vmess,
  // and an empty value passes for both.
  if (outbound.type == "vless") {
    if (auto error = checkOneOf(childPath(path, "packet_encoding"), "packet encoding",
                                outbound.packet_encoding, kPacketEncodings)) {
      return error;
    }
  } else {
    if (auto error = checkOneOf(childPath(path, "security"), "VMess security", outbound.security,
                                kVmessSecurities)) {
      return error;
    }
  }
  if (!outbound.transport) return ok();
  const std::string transport_path = childPath(path, "transport");
  const HttpTransportOptions& transport = *outbound.transport;
  if (auto error = checkOneOf(childPath(transport_path, "type"), "transport type", transport.type,
                              kTransportTypes)) {
    return error;
  }
  for (size_t i = 0; i < transport.host.size(); ++i) {
    if (!config::isHostName(transport.host[i])) {
      return fail(itemPath(childPath(transport_path, "host"), i) +
                  ": not a host name: " + quoted(transport.host[i]));
    }
  }
  // Without the empty test an unset path would be refused, since `path[0]` of an empty string is
  // the NUL character and not '/'.
  if (!transport.path.empty() && transport.path[0] != '/') {
    return fail(childPath(transport_path, "path") +
                ": must begin with '/': " + quoted(transport.path));
  }
  return ok();
}

// Tags are not looked at here, since checkOptions has already collected them and refused
// duplicates.
Status checkOutbounds(const Options& options) {
  for (size_t i = 0; i < options.outbounds.size(); ++i) {
    const OutboundOptions& outbound = options.outbounds[i];
    const std::string path = itemPath("outbounds", i);
    if (outbound.type == "vless" || outbound.type == "vmess") {
      if (auto error = checkProxyOutbound(outbound, path)) return error;
    } else if (!isOneOf(outbound.type, kPlainOutboundTypes)) {
      return fail(childPath(path, "type") + ": unknown outbound type " + quoted(outbound.type));
    }
  }
  return ok();
}

// A Linux interface name: at most 15 bytes, no '/', ':' or white space.
bool isInterfaceName(const std::string& name) {
  // Linux keeps an interface name in 16 bytes including the terminating NUL, hence 15. With '/'
  // excluded below, "." and ".." are the names that would still mean something else as part of a
  // file path.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  // The two bounds drop the space, control characters and bytes outside ASCII, whether char is
  // signed or not.
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c > 0x20 && c < 0x7f && c != '/' && c != ':'; });
}

Status checkInbounds(const Options& options) {
  std::vector<std::string> tags;
  // Collected only to refuse duplicates: the list stays local, and no other check here looks up an
  // inbound by its tag.
  if (auto error = collectTags(options.inbounds, "inbounds", tags)) return error;
  for (size_t i = 0; i < options.inbounds.size(); ++i) {
    const InboundOptions& inbound = options.inbounds[i];
    const std::string path = itemPath("inbounds", i);
    if (auto error =
            checkOneOf(childPath(path, "type"), "inbound type", inbound.type, kInboundTypes)) {
      return error;
    }
    if (!isInterfaceName(inbound.interface_name)) {
      return fail(childPath(path, "interface_name") +
                  ": not an interface name: " + quoted(inbound.interface_name));
    }
    const std::string address_path = childPath(path, "address");
    if (inbound.address.empty()) return fail(address_path + ": missing");
    bool has_v6 = false;
    for (size_t j = 0; j < inbound.address.size(); ++j) {
      const auto prefix = parseIpPrefix(inbound.address[j]);
      if (!prefix) {
        return fail(itemPath(address_path, j) +
                    ": not an address prefix: " + quoted(inbound.address[j]));
      }
      // One IPv6 prefix anywhere in the list raises the lower MTU limit, so the whole list is read
      // before that limit is chosen.
      has_v6 = has_v6 || prefix->address.v6;
    }
    // IPv6 requires a link to carry packets of 1280 bytes, IPv4 only 68. An MTU of 1200 therefore
    // passes with IPv4 prefixes alone and is refused once an IPv6 prefix is listed, with the range
    // 1280..65535 in the error.
    const uint32_t min_mtu = has_v6 ? 1280 : 68;
    if (inbound.mtu < min_mtu || inbound.mtu > 65535) {
      return fail(childPath(path, "mtu") + ": " + std::to_string(inbound.mtu) +
                  " is out of range " + std::to_string(min_mtu) + "..65535");
    }
    if (auto error = checkOneOf(childPath(path, "stack"), "stack", inbound.stack, kStacks)) {
      return error;
    }
  }
  return ok();
}

// Works with two separate name spaces: a server's `detour` is looked up in `outbound_tags`, while
// the rules and `dns.final` are looked up in the local `tags`. The latter must hold the tags of
// all servers before the first rule is checked. An outbound and a DNS server may therefore share a
// tag.
Status checkDns(const Options& options, const std::vector<std::string>& outbound_tags) {
  const DnsOptions& dns = options.dns;
  std::vector<std::string> tags;
  if (auto error = collectTags(dns.servers, "dns.servers", tags)) return error;
  for (size_t i = 0; i < dns.servers.size(); ++i) {
    const DnsServerOptions& server = dns.servers[i];
    const std::string path = itemPath("dns.servers", i);
    if (server.address.empty()) return fail(childPath(path, "address") + ": missing");
    if (!config::parseDnsServerAddress(server.address)) {
      return fail(childPath(path, "address") +
                  ": not a DNS server address: " + quoted(server.address));
    }
    if (auto error =
            checkOneOf(childPath(path, "strategy"), "strategy", server.strategy, kStrategies)) {
      return error;
    }
    if (auto error = checkReference(childPath(path, "detour"), "outbound", server.detour,
                                    outbound_tags, false)) {
      return error;
    }
  }
  for (size_t i = 0; i < dns.rules.size(); ++i) {
    if (auto error = checkReference(childPath(itemPath("dns.rules", i), "server"), "DNS server",
                                    dns.rules[i].server, tags, true)) {
      return error;
    }
  }
  // May be left empty, unlike the server of a rule, which is required above.
  return checkReference("dns.final", "DNS server", dns.final_server, tags, false);
}

// An empty list passes its loop untouched, so a rule without conditions is accepted as long as it
// names an existing outbound.
Status checkRouteRule(const RouteRuleOptions& rule, const std::string& path,
                      const std::vector<std::string>& outbound_tags) {
  for (size_t i = 0; i < rule.protocol.size(); ++i) {
    if (auto error = checkOneOf(itemPath(childPath(path, "protocol"), i), "protocol",
                                rule.protocol[i], kProtocols)) {
      return error;
    }
  }
  if (auto error = checkPrefixes(childPath(path, "ip_cidr"), rule.ip_cidr)) return error;
  if (auto error = checkPrefixes(childPath(path, "source_ip_cidr"), rule.source_ip_cidr)) {
    return error;
  }
  for (size_t i = 0; i < rule.network.size(); ++i) {
    if (auto error = checkOneOf(itemPath(childPath(path, "network"), i), "network", rule.network[i],
                                kNetworks)) {
      return error;
    }
  }
  for (size_t i = 0; i < rule.port.size(); ++i) {
    if (auto error = checkPort(itemPath(childPath(path, "port"), i), rule.port[i])) return error;
  }
  for (size_t i = 0; i < rule.process_name.size(); ++i) {
    if (rule.process_name[i].empty()) {
      return fail(itemPath(childPath(path, "process_name"), i) + ": empty");
    }
  }
  return checkReference(childPath(path, "outbound"), "outbound", rule.outbound, outbound_tags,
                        true);
}

Status checkRoute(const Options& options, const std::vector<std::string>& outbound_tags) {
  for (size_t i = 0; i < options.route.rules.size(); ++i) {
    if (auto error =
            checkRouteRule(options.route.rules[i], itemPath("route.rules", i), outbound_tags)) {
      return error;
    }
  }
  return checkReference("route.final", "outbound", options.route.final_outbound, outbound_tags,
                        false);
}

}  // namespace

vantrelo::Status checkOptions(const Options& options) {
  if (auto error = checkOneOf("log.level", "log level", options.log.level, kLogLevels)) {
    return error;
  }
  // Roughly in document order; the outbound tags first, since the DNS servers name them.
  std::vector<std::string> outbound_tags;
  // The list is filled completely before it is passed on, so a detour or a rule may name an
  // outbound wherever it stands in the list.
  if (auto error = collectTags(options.outbounds, "outbounds", outbound_tags)) return error;
  if (auto error = checkDns(options, outbound_tags)) return error;
  if (auto error = checkInbounds(options)) return error;
  if (auto error = checkOutbounds(options)) return error;
  return checkRoute(options, outbound_tags);
}

vantrelo::Status checkDocument(std::string_view document) {
  auto options = readOptions(document);
  // A document that cannot be read yields the reader's own error, and the checks do not run
  // because there is no record to check.
  if (!options) return options.error();
  return checkOptions(options.value());
}

}  // namespace vantun
