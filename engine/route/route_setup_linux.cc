// Linux: policy routing over rtnetlink.
//
// The private table T (the first of kRouteFirstTable..kRouteLastTable that no other program uses)
// holds "default dev <device>" (IPv4, and IPv6 when strict). The IPv4 rules, in priority order:
//   +0  iif <device> lookup main            packets the device hands back are never captured again
//   +1  fwmark kOwnSocketMark lookup main   the engine's own sockets leave normally
//   +2  not dport 53 lookup main suppress_prefixlength 0
//                                           (not strict) routes more specific than a default
//                                           route, the local networks, stay usable; DNS does not
//   +3  from 0.0.0.0/32 lookup T            locally made traffic whose source is not chosen yet
//   +4  from <device prefix> lookup T       ... and once it has the device's address as source
//   +5  not iif lo lookup T                 forwarded traffic (containers, virtual machines)
// What is left uses main: traffic whose source is already a physical address. That covers the
// answers of local servers to connections that came in over a physical link, and the reverse-path
// check of packets arriving there, which looks up the route back with the packet's destination as
// source (with strict rp_filter, a catch-all rule would make the engine's own replies fail it).
// IPv6 (strict only) has +1 and a catch-all "lookup T" at +3: the device answers it as
// unreachable. The engine's sockets bound to the physical interface skip the table's route (its
// interface does not match) and fall through to main as well. When the process dies, the device
// and every route through it vanish; the rules that stay then point at an empty table and traffic
// falls through to main as before.
//
// Every rule and route carries kRouteProtocol as its originator. A rule counts as left behind by
// an earlier run only when it has that originator, a priority of our block and exactly the form
// of one of the rules above; anything else there belongs to someone else and stays.
#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "engine/log/logger.h"
#include "engine/netlink/netlink_linux.h"
#include "engine/route/route_setup.h"

namespace vantun {

namespace {

using vantrelo::Error;
using vantrelo::Result;
using vantrelo::Status;

struct Rule {
  uint32_t priority;
  uint32_t table;
  std::string inputInterface;  // "" for any
  uint32_t mark = 0;
  std::optional<packet::Ipv4Prefix> source;
  bool notDns = false;  // "not dport 53" with suppress_prefixlength 0
  bool invert = false;  // applies where the selectors do not match
};

// The rules the engine writes for a device, in one family.
std::vector<Rule> rulesFor(int family, const std::string& device, const packet::Ipv4Prefix& prefix,
                           bool strict, uint32_t table) {
  const uint32_t first = kRouteFirstPriority;
  if (family == AF_INET6)
    return {{first + 1, RT_TABLE_MAIN, "", kOwnSocketMark}, {first + 3, table}};
  std::vector<Rule> rules = {{first, RT_TABLE_MAIN, device},
                             {first + 1, RT_TABLE_MAIN, "", kOwnSocketMark}};
  if (!strict) rules.push_back({.priority = first + 2, .table = RT_TABLE_MAIN, .notDns = true});
  rules.push_back({.priority = first + 3, .table = table, .source = packet::Ipv4Prefix{}});
  rules.push_back({.priority = first + 4, .table = table, .source = prefix});
  rules.push_back({.priority = first + 5, .table = table, .inputInterface = "lo", .invert = true});
  return rules;
}

std::string describe(int family, const Rule& rule) {
  std::string text =
      "rule " + std::to_string(rule.priority) + (family == AF_INET6 ? " (IPv6)" : "");
  if (rule.invert || rule.notDns) text += " not";
  if (!rule.inputInterface.empty()) text += " iif " + rule.inputInterface;
  if (rule.mark != 0) text += " fwmark " + std::to_string(rule.mark);
  if (rule.source)
    text += " from " + packet::Ipv4Prefix{rule.source->network(), rule.source->length}.text();
  if (rule.notDns) text += " dport 53 suppress_prefixlength 0";
  return text + " lookup " + (rule.table == RT_TABLE_MAIN ? "main" : std::to_string(rule.table));
}

netlink::Message ruleMessage(uint16_t type, uint16_t flags, int family, const Rule& rule) {
  fib_rule_hdr header{};
  header.family = static_cast<uint8_t>(family);
  header.action = FR_ACT_TO_TBL;
  header.table = RT_TABLE_UNSPEC;  // the table goes in FRA_TABLE (it may exceed 255)
  if (rule.invert || rule.notDns) header.flags = FIB_RULE_INVERT;
  if (rule.source) header.src_len = rule.source->length;
  netlink::Message message(type, flags, header);
  message.attributeU32(FRA_PRIORITY, rule.priority);
  message.attributeU32(FRA_TABLE, rule.table);
  message.attributeU8(FRA_PROTOCOL, kRouteProtocol);
  if (!rule.inputInterface.empty()) message.attributeString(FRA_IIFNAME, rule.inputInterface);
  if (rule.mark != 0) {
    message.attributeU32(FRA_FWMARK, rule.mark);
    message.attributeU32(FRA_FWMASK, 0xffffffffu);
  }
  if (rule.source) {
    uint32_t network = htonl(rule.source->network().value);
    message.attribute(FRA_SRC, &network, sizeof network);
  }
  if (rule.notDns) {
    // Inverted: the rule applies to every packet that is not for port 53.
    fib_rule_port_range dns{53, 53};
    message.attribute(FRA_DPORT_RANGE, &dns, sizeof dns);
    message.attributeU32(FRA_SUPPRESS_PREFIXLEN, 0);
  }
  return message;
}

// A rule as the kernel reports it, reduced to what our rules can hold.
struct ReportedRule {
  int family = 0;
  uint8_t action = 0;
  uint8_t protocol = 0;
  bool invert = false;
  uint32_t priority = 0;
  uint32_t table = 0;
  std::string inputInterface;
  uint32_t mark = 0;
  uint32_t markMask = 0;
  uint8_t sourceLength = 0;
  uint32_t source = 0;  // network order as reported
  bool dns = false;
  std::optional<uint32_t> suppressPrefixLength;
  bool otherSelectors = false;  // a selector none of our rules has

  bool operator==(const ReportedRule&) const = default;
};

ReportedRule reported(const nlmsghdr* message) {
  const auto* header = netlink::familyHeader<fib_rule_hdr>(message);
  ReportedRule rule;
  rule.family = header->family;
  rule.action = header->action;
  rule.invert = (header->flags & FIB_RULE_INVERT) != 0;
  rule.table = header->table;
  rule.sourceLength = header->src_len;
  rule.otherSelectors = header->dst_len != 0 || header->tos != 0;
  for (const auto& attribute : netlink::attributes(message, sizeof(fib_rule_hdr))) {
    switch (attribute.type) {
      case FRA_PRIORITY:
        rule.priority = attribute.u32();
        break;
      case FRA_TABLE:
        rule.table = attribute.u32();
        break;
      case FRA_PROTOCOL:
        rule.protocol = attribute.data.empty() ? 0 : attribute.data[0];
        break;
      case FRA_IIFNAME:
        rule.inputInterface = attribute.text();
        break;
      case FRA_FWMARK:
        rule.mark = attribute.u32();
        break;
      case FRA_FWMASK:
        rule.markMask = attribute.u32();
        break;
      case FRA_SRC:
        rule.source = attribute.u32();
        break;
      case FRA_SUPPRESS_PREFIXLEN:
        // All ones: not set.
        if (attribute.u32() != 0xffffffffu) rule.suppressPrefixLength = attribute.u32();
        break;
      case FRA_SUPPRESS_IFGROUP:
        rule.otherSelectors |= attribute.u32() != 0xffffffffu;
        break;
      case FRA_DPORT_RANGE: {
        fib_rule_port_range range{};
        std::memcpy(&range, attribute.data.data(), std::min(sizeof range, attribute.data.size()));
        rule.dns = range.start == 53 && range.end == 53;
        rule.otherSelectors |= !rule.dns;
        break;
      }
      case FRA_PAD:
        break;
      default:
        rule.otherSelectors = true;
    }
  }
  return rule;
}

// What the kernel reports for one of our rules.
ReportedRule reported(int family, const Rule& rule) {
  ReportedRule out;
  out.family = family;
  out.action = FR_ACT_TO_TBL;
  out.protocol = kRouteProtocol;
  out.invert = rule.invert || rule.notDns;
  out.priority = rule.priority;
  out.table = rule.table;
  out.inputInterface = rule.inputInterface;
  if (rule.mark != 0) {
    out.mark = rule.mark;
    out.markMask = 0xffffffffu;
  }
  if (rule.source) {
    out.sourceLength = rule.source->length;
    out.source = htonl(rule.source->network().value);
  }
  out.dns = rule.notDns;
  if (rule.notDns) out.suppressPrefixLength = 0;
  return out;
}

// True for a rule that one of our runs wrote, whatever its device.
bool isOurs(const ReportedRule& rule) {
  if (rule.protocol != kRouteProtocol || rule.priority < kRouteFirstPriority ||
      rule.priority > kRouteLastPriority) {
    return false;
  }
  uint32_t table = rule.table == RT_TABLE_MAIN ? kRouteFirstTable : rule.table;
  if (table < kRouteFirstTable || table > kRouteLastTable) return false;
  // The device's name and prefix are whatever that run had: take them from the rule itself.
  packet::Ipv4Prefix prefix{{ntohl(rule.source)}, rule.sourceLength};
  for (bool strict : {false, true}) {
    for (const Rule& ours : rulesFor(rule.family, rule.inputInterface, prefix, strict, table)) {
      if (reported(rule.family, ours) == rule) return true;
    }
  }
  return false;
}

netlink::Message routeMessage(uint16_t type, uint16_t flags, int family, uint32_t table,
                              int deviceIndex) {
  rtmsg header{};
  header.rtm_family = static_cast<uint8_t>(family);
  header.rtm_table = RT_TABLE_UNSPEC;
  header.rtm_protocol = kRouteProtocol;
  header.rtm_scope = type == RTM_DELROUTE ? RT_SCOPE_NOWHERE : RT_SCOPE_LINK;
  header.rtm_type = RTN_UNICAST;
  netlink::Message message(type, flags, header);
  message.attributeU32(RTA_TABLE, table);
  message.attributeU32(RTA_OIF, static_cast<uint32_t>(deviceIndex));
  return message;
}

const char* familyName(int family) { return family == AF_INET6 ? "IPv6" : "IPv4"; }

// ENOENT, ESRCH: already gone; ENODEV: its device went and took it; EAFNOSUPPORT: no IPv6 here.
bool alreadyGone(int error) {
  return error == ENOENT || error == ESRCH || error == ENODEV || error == EAFNOSUPPORT;
}

// Removes the rules earlier runs left behind, in both families.
Status removeLeftovers(netlink::Socket& socket, Logger& logger) {
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<std::pair<netlink::Message, uint32_t>> leftovers;
    fib_rule_hdr query{};
    query.family = static_cast<uint8_t>(family);
    netlink::Message dump(RTM_GETRULE, 0, query);
    auto failed = socket.dump(dump, [&](const nlmsghdr* message) {
      if (message->nlmsg_type != RTM_NEWRULE || !isOurs(reported(message))) return;
      // Deleting with every attribute it was reported with removes exactly this rule.
      netlink::Message remove(RTM_DELRULE, 0, *netlink::familyHeader<fib_rule_hdr>(message));
      for (const auto& attribute : netlink::attributes(message, sizeof(fib_rule_hdr))) {
        remove.attribute(attribute.type, attribute.data.data(), attribute.data.size());
      }
      leftovers.emplace_back(std::move(remove), reported(message).priority);
    });
    if (failed && family == AF_INET6) continue;  // a kernel without IPv6
    if (failed) return Error{"list rules: " + failed->text};
    for (auto& [message, priority] : leftovers) {
      int error = socket.requestErrno(message);
      if (error != 0 && !alreadyGone(error)) {
        return netlink::systemError("remove rule " + std::to_string(priority),
                                    error < 0 ? EIO : error);
      }
      logger.debug("route", "removed rule ", priority, " (", familyName(family),
                   ") that an earlier run left behind");
    }
  }
  return vantrelo::ok();
}

// The tables some route lives in or some rule points at, in both families.
Result<std::set<uint32_t>> tablesInUse(netlink::Socket& socket) {
  std::set<uint32_t> used;
  for (int family : {AF_INET, AF_INET6}) {
    rtmsg routeQuery{};
    routeQuery.rtm_family = static_cast<uint8_t>(family);
    netlink::Message routes(RTM_GETROUTE, 0, routeQuery);
    auto failed = socket.dump(routes, [&](const nlmsghdr* message) {
      if (message->nlmsg_type != RTM_NEWROUTE) return;
      uint32_t table = netlink::familyHeader<rtmsg>(message)->rtm_table;
      for (const auto& attribute : netlink::attributes(message, sizeof(rtmsg))) {
        if (attribute.type == RTA_TABLE) table = attribute.u32();
      }
      used.insert(table);
    });
    fib_rule_hdr ruleQuery{};
    ruleQuery.family = static_cast<uint8_t>(family);
    netlink::Message rules(RTM_GETRULE, 0, ruleQuery);
    if (!failed) {
      failed = socket.dump(rules, [&](const nlmsghdr* message) {
        if (message->nlmsg_type == RTM_NEWRULE) used.insert(reported(message).table);
      });
    }
    if (failed && family == AF_INET) return Error{"list routes and rules: " + failed->text};
  }
  return used;
}

class LinuxRouteSetup final : public RouteSetup {
 public:
  LinuxRouteSetup(netlink::Socket socket, Logger& logger, uint32_t table)
      : socket_(std::move(socket)), logger_(logger), table_(table) {}
  ~LinuxRouteSetup() override { remove(); }

  uint32_t table() const override { return table_; }

  Status addRoute(int family, int deviceIndex) {
    auto message =
        routeMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, family, table_, deviceIndex);
    if (auto failed = socket_.request(message)) {
      return Error{std::string(familyName(family)) + " default route: " + failed->text};
    }
    routes_.push_back({family, deviceIndex});
    logger_.debug("route", "added ", familyName(family), " default route into table ", table_);
    return vantrelo::ok();
  }

  Status addRule(int family, const Rule& rule) {
    auto message = ruleMessage(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, family, rule);
    if (auto failed = socket_.request(message))
      return Error{describe(family, rule) + ": " + failed->text};
    rules_.push_back({family, rule});
    logger_.debug("route", "added ", describe(family, rule));
    return vantrelo::ok();
  }

  Status remove() override {
    Status result;
    auto note = [&](const std::string& what, int error) {
      if (error == 0) {
        logger_.debug("route", "removed ", what);
      } else if (!alreadyGone(error) && !result) {
        result = netlink::systemError("remove " + what, error < 0 ? EIO : error);
      }
    };
    // Newest first: the rules go before the table they point at is emptied.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      auto message = ruleMessage(RTM_DELRULE, 0, it->family, it->rule);
      note(describe(it->family, it->rule), socket_.requestErrno(message));
    }
    rules_.clear();
    for (const auto& [family, deviceIndex] : routes_) {
      auto message = routeMessage(RTM_DELROUTE, 0, family, table_, deviceIndex);
      note(std::string(familyName(family)) + " default route from table " + std::to_string(table_),
           socket_.requestErrno(message));
    }
    routes_.clear();
    if (result) logger_.error("route", result->text);
    return result;
  }

 private:
  struct AddedRule {
    int family;
    Rule rule;
  };
  netlink::Socket socket_;
  Logger& logger_;
  uint32_t table_;
  std::vector<AddedRule> rules_;
  std::vector<std::pair<int, int>> routes_;  // family, device index
};

}  // namespace

Result<std::unique_ptr<RouteSetup>> RouteSetup::install(const RouteSettings& settings,
                                                        Logger& logger) {
  auto socket = netlink::Socket::open();
  if (!socket) return Error{"route: " + socket.error().text};
  if (auto failed = removeLeftovers(*socket, logger))
    return Error{"route: leftovers: " + failed->text};
  auto used = tablesInUse(*socket);
  if (!used) return Error{"route: " + used.error().text};
  uint32_t table = kRouteFirstTable;
  while (table <= kRouteLastTable && used->contains(table)) ++table;
  if (table > kRouteLastTable) {
    return Error{"route: tables " + std::to_string(kRouteFirstTable) + "-" +
                 std::to_string(kRouteLastTable) + " are all in use by other programs"};
  }
  if (table != kRouteFirstTable) {
    logger.info("route", "table ", kRouteFirstTable, " is in use by another program; using ",
                table);
  }
  auto setup = std::make_unique<LinuxRouteSetup>(std::move(*socket), logger, table);
  // From here, returning an error destroys `setup`, which removes what was added.
  if (auto failed = setup->addRoute(AF_INET, settings.deviceIndex))
    return Error{"route: " + failed->text};
  for (const auto& rule :
       rulesFor(AF_INET, settings.deviceName, settings.devicePrefix, settings.strict, table)) {
    if (auto failed = setup->addRule(AF_INET, rule)) return Error{"route: " + failed->text};
  }
  if (settings.strict) {
    // IPv6 enters the device too, where the packet layer answers it as unreachable.
    if (auto noRoute = setup->addRoute(AF_INET6, settings.deviceIndex)) {
      logger.warn("route", "IPv6 is not captured: ", noRoute->text);
    } else {
      for (const auto& rule : rulesFor(AF_INET6, "", {}, true, table)) {
        if (auto failed = setup->addRule(AF_INET6, rule)) return Error{"route: " + failed->text};
      }
    }
  }
  return std::unique_ptr<RouteSetup>(std::move(setup));
}

}  // namespace vantun
