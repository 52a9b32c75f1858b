// Linux: policy routing over rtnetlink.
//
// Table kRouteTable holds "default dev <device>" (IPv4, and IPv6 when strict). The IPv4 rules,
// in priority order:
//   +0  iif <device> lookup main            packets the device hands back are never captured again
//   +1  fwmark kOwnSocketMark lookup main   the engine's own sockets leave normally
//   +2  not dport 53 lookup main suppress_prefixlength 0
//                                           (not strict) routes more specific than a default
//                                           route, the local networks, stay usable; DNS does not
//   +3  from 0.0.0.0/32 lookup kRouteTable  locally made traffic whose source is not chosen yet
//   +4  from <device prefix> lookup kRouteTable
//                                           ... and once it has the device's address as source
//   +5  not iif lo lookup kRouteTable       forwarded traffic (containers, virtual machines)
// What is left uses main: traffic whose source is already a physical address. That covers the
// answers of local servers to connections that came in over a physical link, and the reverse-path
// check of packets arriving there, which looks up the route back with the packet's destination as
// source (with strict rp_filter, a catch-all rule would make the engine's own replies fail it).
// IPv6 (strict only) has +1 and a catch-all "lookup kRouteTable" at +3: the device answers it as
// unreachable. The engine's sockets bound to the physical interface skip the table's route (its
// interface does not match) and fall through to main as well. When the process dies, the device
// and every route through it vanish; the rules that stay then point at an empty table and traffic
// falls through to main as before.
#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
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

Status addRule(netlink::Socket& socket, int family, const Rule& rule) {
  fib_rule_hdr header{};
  header.family = static_cast<uint8_t>(family);
  header.action = FR_ACT_TO_TBL;
  header.table = RT_TABLE_UNSPEC;  // the table goes in FRA_TABLE (it may exceed 255)
  if (rule.invert || rule.notDns) header.flags = FIB_RULE_INVERT;
  if (rule.source) header.src_len = rule.source->length;
  netlink::Message message(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, header);
  message.attributeU32(FRA_PRIORITY, rule.priority);
  message.attributeU32(FRA_TABLE, rule.table);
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
  if (auto failed = socket.request(message)) {
    return Error{"rule " + std::to_string(rule.priority) + ": " + failed->text};
  }
  return vantrelo::ok();
}

Status addDefaultRoute(netlink::Socket& socket, int family, int deviceIndex) {
  rtmsg header{};
  header.rtm_family = static_cast<uint8_t>(family);
  header.rtm_table = RT_TABLE_UNSPEC;
  header.rtm_protocol = RTPROT_STATIC;
  header.rtm_scope = RT_SCOPE_LINK;
  header.rtm_type = RTN_UNICAST;
  netlink::Message message(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, header);
  message.attributeU32(RTA_TABLE, kRouteTable);
  message.attributeU32(RTA_OIF, static_cast<uint32_t>(deviceIndex));
  if (auto failed = socket.request(message)) return Error{"default route: " + failed->text};
  return vantrelo::ok();
}

// Deletes every rule in our priority block and the default routes of our table, in both
// families; what is not there counts as removed.
Status removeAll(netlink::Socket& socket) {
  Status result;
  auto note = [&](const std::string& what, int error) {
    if (!result) result = netlink::systemError(what, error < 0 ? EIO : error);
  };
  for (int family : {AF_INET, AF_INET6}) {
    for (uint32_t priority = kRouteFirstPriority; priority <= kRouteLastPriority; ++priority) {
      // One priority may hold several rules (when someone added more by hand): repeat.
      for (int guard = 0; guard < 64; ++guard) {
        fib_rule_hdr header{};
        header.family = static_cast<uint8_t>(family);
        netlink::Message message(RTM_DELRULE, 0, header);
        message.attributeU32(FRA_PRIORITY, priority);
        int error = socket.requestErrno(message);
        if (error == 0) continue;
        // ENOENT: none left; EAFNOSUPPORT: no IPv6 in this kernel.
        if (error != ENOENT && error != EAFNOSUPPORT)
          note("remove rule " + std::to_string(priority), error);
        break;
      }
    }
    for (int guard = 0; guard < 64; ++guard) {
      rtmsg header{};
      header.rtm_family = static_cast<uint8_t>(family);
      header.rtm_scope = RT_SCOPE_NOWHERE;
      netlink::Message message(RTM_DELROUTE, 0, header);
      message.attributeU32(RTA_TABLE, kRouteTable);
      int error = socket.requestErrno(message);
      if (error == 0) continue;
      if (error != ESRCH && error != ENOENT && error != EAFNOSUPPORT) note("remove route", error);
      break;
    }
  }
  return result;
}

class LinuxRouteSetup final : public RouteSetup {
 public:
  LinuxRouteSetup(netlink::Socket socket, Logger& logger)
      : socket_(std::move(socket)), logger_(logger) {}
  ~LinuxRouteSetup() override { remove(); }

  netlink::Socket& socket() { return socket_; }

  Status remove() override {
    if (removed_) return vantrelo::ok();
    removed_ = true;
    auto failed = removeAll(socket_);
    if (failed) logger_.error("route", failed->text);
    return failed;
  }

 private:
  netlink::Socket socket_;
  Logger& logger_;
  bool removed_ = false;
};

}  // namespace

Result<std::unique_ptr<RouteSetup>> RouteSetup::install(const RouteSettings& settings,
                                                        Logger& logger) {
  auto socket = netlink::Socket::open();
  if (!socket) return Error{"route: " + socket.error().text};
  if (auto failed = removeAll(*socket)) return Error{"route: leftovers: " + failed->text};
  auto setup = std::make_unique<LinuxRouteSetup>(std::move(*socket), logger);
  netlink::Socket& s = setup->socket();
  // From here, returning an error destroys `setup`, which removes what was added.
  const std::string& device = settings.deviceName;
  if (auto failed = addDefaultRoute(s, AF_INET, settings.deviceIndex)) {
    return Error{"route: " + failed->text};
  }
  const uint32_t first = kRouteFirstPriority;
  std::vector<Rule> rules = {{first, RT_TABLE_MAIN, device},
                             {first + 1, RT_TABLE_MAIN, "", kOwnSocketMark}};
  if (!settings.strict) {
    rules.push_back({.priority = first + 2, .table = RT_TABLE_MAIN, .notDns = true});
  }
  rules.push_back({.priority = first + 3, .table = kRouteTable, .source = packet::Ipv4Prefix{}});
  rules.push_back({.priority = first + 4, .table = kRouteTable, .source = settings.devicePrefix});
  rules.push_back(
      {.priority = first + 5, .table = kRouteTable, .inputInterface = "lo", .invert = true});
  for (const auto& rule : rules) {
    if (auto failed = addRule(s, AF_INET, rule)) return Error{"route: " + failed->text};
  }
  if (settings.strict) {
    // IPv6 enters the device too, where the packet layer drops it.
    if (auto noRoute = addDefaultRoute(s, AF_INET6, settings.deviceIndex)) {
      logger.warn("route", "IPv6 is not captured: ", noRoute->text);
    } else {
      for (const auto& rule : {Rule{kRouteFirstPriority + 1, RT_TABLE_MAIN, "", kOwnSocketMark},
                               Rule{kRouteFirstPriority + 3, kRouteTable}}) {
        if (auto failed = addRule(s, AF_INET6, rule)) return Error{"route: IPv6 " + failed->text};
      }
    }
  }
  return std::unique_ptr<RouteSetup>(std::move(setup));
}

}  // namespace vantun
