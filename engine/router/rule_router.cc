/*
 * Turns the route options into matchable rules once, in the constructor, then picks an outbound
 * for each connection and tells whether its owning process must be found first. decide() and
 * needsProcessFor() walk the rules in the same order and share matchesWithoutProcess(); if they
 * diverged, a rule could be tried without the owner it needs.
 */
#include "engine/router/rule_router.h"

#include <algorithm>

#include "engine/dns/dns_message.h"

namespace vantun {

namespace {

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool anyContains(const std::vector<IpPrefix>& prefixes, packet::Ipv4Address address) {
  const IpAddress ip = address.ip();
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const IpPrefix& prefix) { return prefix.contains(ip); });
}

std::vector<IpPrefix> parsePrefixes(const std::vector<std::string>& texts) {
  std::vector<IpPrefix> prefixes;
  for (const auto& text : texts) {
    // The reader has checked every entry; a bare address means the whole length.
    if (auto prefix = parseIpPrefix(text)) {
      prefixes.push_back(*prefix);
    } else if (auto address = parseIpAddress(text)) {
      // size() counts bytes, so four bytes give a /32 and sixteen a /128.
      prefixes.push_back({*address, static_cast<uint8_t>(address->size() * 8)});
    }
  }
  return prefixes;
}

}  // namespace

RuleRouter::RuleRouter(const RouteOptions& options, const OutboundOf& outboundOf, Outbound& final)
    : final_(final) {
  for (const auto& entry : options.rules) {
    Rule rule;
    rule.protocol = entry.protocol;
    for (const auto& domain : entry.domain) rule.domain.push_back(dns::lowerName(domain));
    rule.ipCidr = parsePrefixes(entry.ip_cidr);
    rule.sourceIpCidr = parsePrefixes(entry.source_ip_cidr);
    rule.processName = entry.process_name;
    processNames_.insert(entry.process_name.begin(), entry.process_name.end());
    rule.anyNetwork = entry.network.empty();
    rule.tcp = contains(entry.network, std::string("tcp"));
    rule.udp = contains(entry.network, std::string("udp"));
    rule.port = entry.port;
    // Only the pointer is kept, so the outbounds must outlive the router.
    rule.outbound = outboundOf(entry.outbound);
    if (!rule.outbound) rule.outbound = &final;  // checked by the reader; never reached
    rules_.push_back(std::move(rule));
  }
}

// An empty list means the key is absent and holds for everything. Within a list one value is
// enough, but every key must hold: with protocol "tls" and ports 443 and 8443, a tls flow to 8443
// matches and one to 80 does not.
bool RuleRouter::matchesWithoutProcess(const Rule& rule, const Metadata& metadata) {
  if (!rule.protocol.empty() && !contains(rule.protocol, metadata.protocol)) return false;
  if (!rule.domain.empty() &&
      (metadata.domain.empty() || !contains(rule.domain, dns::lowerName(metadata.domain))))
    return false;
  if (!rule.ipCidr.empty() && !anyContains(rule.ipCidr, metadata.destination.address)) return false;
  if (!rule.sourceIpCidr.empty() && !anyContains(rule.sourceIpCidr, metadata.source.address))
    return false;
  if (!rule.anyNetwork && !(metadata.network == Network::tcp ? rule.tcp : rule.udp)) return false;
  if (!rule.port.empty() && !contains(rule.port, metadata.destination.port)) return false;
  return true;
}

// An owner that cannot be found fails a rule that names processes.
bool RuleRouter::matchesProcess(const Rule& rule, const Metadata& metadata) {
  if (rule.processName.empty()) return true;
  const ProcessInfo* process = metadata.process();
  return process && contains(rule.processName, process->name);
}

Router::Decision RuleRouter::decide(Metadata& metadata) {
  for (size_t i = 0; i < rules_.size(); ++i) {
    const Rule& rule = rules_[i];
    // The owner is checked last, because process() may have to run the lookup.
    if (matchesWithoutProcess(rule, metadata) && matchesProcess(rule, metadata))
      return {*rule.outbound, static_cast<int>(i)};
  }
  return {final_, -1};
}

// If rule 1 has only port 53 and rule 2 only a process name, a flow to port 53 gives false and one
// to 443 gives true.
bool RuleRouter::needsProcessFor(const Metadata& metadata) const {
  for (const Rule& rule : rules_) {
    if (!matchesWithoutProcess(rule, metadata)) continue;
    if (!rule.processName.empty()) return true;
    return false;  // decided before any rule asks for the owner
  }
  return false;
}

}  // namespace vantun
