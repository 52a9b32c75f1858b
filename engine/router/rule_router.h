// The document's route rules: tried in order, the first whose every present key holds decides;
// with none, the route's final outbound. Geo databases are never opened: no key refers to them.
#pragma once

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/net/ip_address.h"
#include "engine/options.h"
#include "engine/router/router.h"

namespace vantun {

class RuleRouter final : public Router {
 public:
  // Finds the outbound of a tag; every tag of the rules and `final` must have one.
  using OutboundOf = std::function<Outbound*(std::string_view tag)>;

  RuleRouter(const RouteOptions& options, const OutboundOf& outboundOf, Outbound& final);

  Outbound& route(Metadata& metadata) override { return decide(metadata).outbound; }
  Decision decide(Metadata& metadata) override;
  bool needsProcess() const override { return !processNames_.empty(); }
  bool needsProcessFor(const Metadata& metadata) const override;
  bool wantsProcessName(std::string_view name) const override {
    return processNames_.contains(std::string(name));
  }

 private:
  struct Rule {
    std::vector<std::string> protocol;
    std::vector<std::string> domain;  // lower-cased
    std::vector<IpPrefix> ipCidr;
    std::vector<IpPrefix> sourceIpCidr;
    std::vector<std::string> processName;
    bool anyNetwork = true;
    bool tcp = false;
    bool udp = false;
    std::vector<uint16_t> port;
    Outbound* outbound = nullptr;
  };
  // Whether every key of `rule` other than process_name holds.
  static bool matchesWithoutProcess(const Rule& rule, const Metadata& metadata);
  static bool matchesProcess(const Rule& rule, const Metadata& metadata);

  std::vector<Rule> rules_;
  Outbound& final_;
  std::unordered_set<std::string> processNames_;
};

}  // namespace vantun
