/*
 * Picks the DNS server for a lookup by walking the configured rules in order. The constructor
 * lower-cases their names with the same lowerName that select applies to the query, so matching is
 * a plain string comparison.
 */
#include "engine/dns/dns_rules.h"

#include <algorithm>

#include "engine/dns/dns_message.h"

namespace vantun::dns {
namespace {

std::vector<std::string> lowered(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(lowerName(name));
  return out;
}

}  // namespace

DnsRules::DnsRules(const DnsOptions& options) {
  for (const auto& rule : options.rules) {
    rules_.push_back({lowered(rule.domain), lowered(rule.domain_suffix), rule.query_type,
                      !rule.clash_mode.empty(), rule.server});
  }
  final_ = options.final_server;
  if (final_.empty() && !options.servers.empty()) final_ = options.servers.front().tag;
}

ServerChoice DnsRules::select(std::string_view name, uint16_t queryType) const {
  std::string lower = lowerName(name);
  // Only a separator dot goes: "a.com." becomes "a.com", while "a\." ends in a dot belonging to
  // the label and stays.
  if (lower.size() > 1 && lower.back() == '.' && lower[lower.size() - 2] != '\\') lower.pop_back();
  for (size_t i = 0; i < rules_.size(); ++i) {
    const Rule& rule = rules_[i];
    if (rule.clashMode) continue;
    // Filled lists must all match, one entry sufficing in each; an empty list sets no condition.
    if (!rule.domain.empty() &&
        std::find(rule.domain.begin(), rule.domain.end(), lower) == rule.domain.end()) {
      continue;
    }
    if (!rule.domainSuffix.empty() &&
        std::none_of(rule.domainSuffix.begin(), rule.domainSuffix.end(),
                     [&](const std::string& suffix) { return lower.ends_with(suffix); })) {
      continue;
    }
    if (!rule.queryType.empty() && std::find(rule.queryType.begin(), rule.queryType.end(),
                                             queryType) == rule.queryType.end()) {
      continue;
    }
    // Skipped rules stay in rules_, so i is also the index in options.rules.
    return {rule.server, static_cast<int>(i)};
  }
  return {final_, -1};
}

}  // namespace vantun::dns
