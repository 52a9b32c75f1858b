// The engine's options record: the typed form of a configuration document.
//
// Every key the engine knows has a field here, named after the key; a key left out of the
// document keeps the default shown. readOptions() fills the record and refuses what does not fit
// a field's type; checkOptions() (engine/config/check_options.h) then checks values and the tags
// that one part of the record uses to name another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantun {

// Key `log`.
struct LogOptions {
  std::string level = "info";  // "trace", "debug", "info", "warn", "error", "fatal", "panic"
  bool timestamp = false;      // each log line carries the time

  bool operator==(const LogOptions&) const = default;
};

// One entry of `dns.servers`.
struct DnsServerOptions {
  std::string tag;
  // "198.18.0.53" (plain DNS over UDP), "udp://…", "tcp://…" (an IP literal, optionally with
  // ":port"), or "rcode://success" (answers at once, no records); read by
  // parseDnsServerAddress() in engine/config/value_formats.h.
  std::string address;
  std::string strategy;  // "" (the engine's default), "prefer_ipv4", "prefer_ipv6", "ipv4_only",
                         // "ipv6_only"
  std::string detour;    // outbound tag; "" for the engine's own direct connection

  bool operator==(const DnsServerOptions&) const = default;
};

// One entry of `dns.rules`: every match key that is present must hold; an absent key (empty
// list or text) places no condition.
struct DnsRuleOptions {
  std::vector<std::string> domain;         // exact names
  std::vector<std::string> domain_suffix;  // name endings, e.g. ".lan"
  std::string clash_mode;                  // mode of an external controller
  std::vector<uint16_t> query_type;        // DNS record types
  std::string server;                      // DNS server tag

  bool operator==(const DnsRuleOptions&) const = default;
};

// Key `dns`.
struct DnsOptions {
  std::vector<DnsServerOptions> servers;
  std::vector<DnsRuleOptions> rules;
  std::string final_server;  // key "final": DNS server tag; "" for the first server

  bool operator==(const DnsOptions&) const = default;
};

// One entry of `inbounds`; the only inbound type is "tun".
struct InboundOptions {
  std::string type;  // "tun"
  std::string tag;
  std::string interface_name;
  std::vector<std::string> address;  // the device's own addresses with prefix, "172.18.0.1/30"
  uint32_t mtu = 9000;
  bool auto_route = false;
  bool strict_route = false;
  std::string stack;  // the packet layer: "vantun-nat"; "" the same
  bool sniff = false;
  bool sniff_override_destination = false;
  bool endpoint_independent_nat = false;

  bool operator==(const InboundOptions&) const = default;
};

// Key `transport` of a proxy outbound.
struct HttpTransportOptions {
  std::string type;               // "http"
  std::vector<std::string> host;  // Host header values
  std::string path;               // request path; "" for "/"

  bool operator==(const HttpTransportOptions&) const = default;
};

// One entry of `outbounds`. Which keys an outbound takes depends on its type:
//   vless:  server, server_port, uuid, packet_encoding, transport
//   vmess:  server, server_port, uuid, security, alter_id, transport
//   direct, block, dns: none besides type and tag
struct OutboundOptions {
  std::string type;  // "vless", "vmess", "direct", "block", "dns"
  std::string tag;
  std::string server;  // host name or IP literal
  uint16_t server_port = 0;
  std::string uuid;             // a credential: never logged, never quoted in an error
  std::string packet_encoding;  // vless: "" (no UDP) or "xudp"
  std::string security;         // vmess: "auto", "none", "aes-128-gcm",
                                // "chacha20-poly1305"; "" for "auto"
  uint16_t alter_id = 0;        // vmess: 0 selects the header form without alternative ids
  std::optional<HttpTransportOptions> transport;  // absent: plain TCP

  bool operator==(const OutboundOptions&) const = default;
};

// One entry of `route.rules`: every match key that is present must hold.
struct RouteRuleOptions {
  std::vector<std::string> protocol;        // sniffed protocol: "dns", "tls", "http", "quic"
  std::vector<std::string> domain;          // exact host names
  std::vector<std::string> ip_cidr;         // destination prefixes
  std::vector<std::string> source_ip_cidr;  // source prefixes
  std::vector<std::string> process_name;    // executable file names
  std::vector<std::string> network;         // "tcp", "udp"
  std::vector<uint16_t> port;               // destination ports
  std::string outbound;                     // outbound tag

  bool operator==(const RouteRuleOptions&) const = default;
};

// Keys `route.geoip` and `route.geosite`.
struct GeoDatabaseOptions {
  std::string path;

  bool operator==(const GeoDatabaseOptions&) const = default;
};

// Key `route`.
struct RouteOptions {
  bool auto_detect_interface = false;
  std::string final_outbound;               // key "final": outbound tag; "" for the first outbound
  std::optional<GeoDatabaseOptions> geoip;  // never opened: no rule refers to it
  std::optional<GeoDatabaseOptions> geosite;  // never opened: no rule refers to it
  std::vector<RouteRuleOptions> rules;

  bool operator==(const RouteOptions&) const = default;
};

struct Options {
  LogOptions log;
  DnsOptions dns;
  std::vector<InboundOptions> inbounds;
  std::vector<OutboundOptions> outbounds;
  RouteOptions route;

  bool operator==(const Options&) const = default;
};

}  // namespace vantun
