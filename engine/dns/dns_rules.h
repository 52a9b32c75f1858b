// Chooses the DNS server for a lookup from the document's `dns` rules: in order, first match
// wins, else `final` (the first server when `final` is not given). Pure code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/options.h"

namespace vantun::dns {

struct ServerChoice {
  std::string server;  // server tag; "" when the document has no servers at all
  int rule = -1;       // index of the rule that matched; -1 for `final`
};

class DnsRules {
 public:
  explicit DnsRules(const DnsOptions& options);

  // `name` as a message holds it (any letter case, no trailing dot); `queryType` the question's
  // record type.
  ServerChoice select(std::string_view name, uint16_t queryType) const;

 private:
  struct Rule {
    std::vector<std::string> domain;        // lower-cased
    std::vector<std::string> domainSuffix;  // lower-cased
    std::vector<uint16_t> queryType;
    bool clashMode = false;  // no external controller, so no mode: such a rule never matches
    std::string server;
  };
  std::vector<Rule> rules_;
  std::string final_;
};

}  // namespace vantun::dns
