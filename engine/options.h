// The engine's options record: the typed form of a configuration document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantun {

struct LogOptions {
  std::string level = "info";
  bool timestamp = false;
};

struct DnsServerOptions {
  std::string tag;
  std::string address;   // "tcp://1.2.3.4", "1.2.3.4", "rcode://success"
  std::string strategy;  // "", "prefer_ipv4", ...
  std::string detour;    // outbound tag, "" for the default
};

struct DnsRuleOptions {
  std::vector<std::string> domain;
  std::vector<std::string> domain_suffix;
  std::string clash_mode;
  std::vector<uint16_t> query_type;
  std::string server;
};

struct DnsOptions {
  std::vector<DnsServerOptions> servers;
  std::vector<DnsRuleOptions> rules;
  std::string final_server;  // key "final"
};

struct InboundOptions {
  std::string type;  // "tun"
  std::string tag;
  std::string interface_name;
  std::vector<std::string> address;  // "172.18.0.1/30"
  uint32_t mtu = 9000;
  bool auto_route = false;
  bool strict_route = false;
  std::string stack;
  bool sniff = false;
  bool sniff_override_destination = false;
  bool endpoint_independent_nat = false;
};

struct HttpTransportOptions {
  std::string type;  // "http"
  std::vector<std::string> host;
  std::string path;
};

struct OutboundOptions {
  std::string type;  // "vless", "vmess", "direct", "block", "dns"
  std::string tag;
  std::string server;
  uint16_t server_port = 0;
  std::string uuid;  // a credential: never logged, never quoted in an error
  std::string packet_encoding;
  std::string security;
  int64_t alter_id = 0;
  std::optional<HttpTransportOptions> transport;
};

struct RouteRuleOptions {
  std::vector<std::string> protocol;
  std::vector<std::string> domain;
  std::vector<std::string> ip_cidr;
  std::vector<std::string> source_ip_cidr;
  std::vector<std::string> process_name;
  std::vector<std::string> network;
  std::vector<uint16_t> port;
  std::string outbound;
};

struct GeoDatabaseOptions {
  std::string path;
};

struct RouteOptions {
  bool auto_detect_interface = false;
  std::string final_outbound;  // key "final"
  std::optional<GeoDatabaseOptions> geoip;
  std::optional<GeoDatabaseOptions> geosite;
  std::vector<RouteRuleOptions> rules;
};

struct Options {
  LogOptions log;
  DnsOptions dns;
  std::vector<InboundOptions> inbounds;
  std::vector<OutboundOptions> outbounds;
  RouteOptions route;
};

}  // namespace vantun
