// Linux: the interface of the main table's default route with the lowest metric, and its IPv4
// addresses, re-read over rtnetlink shortly after any route, link or address change.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <limits>
#include <optional>

#include "engine/io/awaitable.h"
#include "engine/log/logger.h"
#include "engine/netlink/netlink_linux.h"
#include "engine/route/default_interface.h"
#include "engine/route/network_path.h"

namespace vantun {

namespace {

using vantrelo::Error;
using vantrelo::Result;

// Changes come in bursts (a link going down takes its routes with it): wait for quiet.
constexpr auto kSettleTime = std::chrono::milliseconds(300);

// Dumps the IPv4 routes and keeps the best default route seen so far; of equal metrics the first
// reported wins. Finding none is not an error: the result then has index 0.
Result<NetworkInterface> findDefaultInterface(int ownIndex) {
  auto socket = netlink::Socket::open();
  if (!socket) return socket.error();
  rtmsg header{};
  header.rtm_family = AF_INET;
  netlink::Message message(RTM_GETROUTE, 0, header);
  int bestIndex = 0;
  uint32_t bestMetric = std::numeric_limits<uint32_t>::max();
  auto failed = socket->dump(message, [&](const nlmsghdr* answer) {
    if (answer->nlmsg_type != RTM_NEWROUTE) return;
    const auto* route = netlink::familyHeader<rtmsg>(answer);
    // Prefix length 0 marks a default route. The type test drops unreachable and blackhole
    // defaults, which lead to no interface.
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
    // The header field is one byte wide; RTA_TABLE, when present, carries the full number and
    // replaces it.
    uint32_t table = route->rtm_table;
    // A route without RTA_PRIORITY keeps metric 0 and so beats one with metric 100.
    uint32_t metric = 0;
    int index = 0;
    for (const auto& attribute : netlink::attributes(answer, sizeof(rtmsg))) {
      if (attribute.type == RTA_TABLE) table = attribute.u32();
      if (attribute.type == RTA_PRIORITY) metric = attribute.u32();
      if (attribute.type == RTA_OIF) index = static_cast<int>(attribute.u32());
      // A multipath route names its interfaces in its next hops instead of RTA_OIF; the first hop
      // stands for the whole route.
      if (attribute.type == RTA_MULTIPATH && index == 0 &&
          attribute.data.size() >= sizeof(rtnexthop)) {
        index = reinterpret_cast<const rtnexthop*>(attribute.data.data())->rtnh_ifindex;
      }
    }
    if (table != RT_TABLE_MAIN || index == 0 || index == ownIndex) return;
    if (metric < bestMetric) {
      bestMetric = metric;
      bestIndex = index;
    }
  });
  if (failed) return Error{"default interface: " + failed->text};
  NetworkInterface found;
  char name[IF_NAMESIZE] = {};
  // The interface can vanish between the dump and this lookup; it then counts as none found.
  if (bestIndex != 0 && ::if_indextoname(static_cast<unsigned>(bestIndex), name) != nullptr) {
    found = {bestIndex, name};
  }
  return found;
}

// The IPv4 addresses of one interface in host order; index 0 gives an empty list without asking
// the kernel.
Result<std::vector<uint32_t>> addressesOf(int index) {
  std::vector<uint32_t> found;
  if (index == 0) return found;
  auto socket = netlink::Socket::open();
  if (!socket) return socket.error();
  ifaddrmsg header{};
  header.ifa_family = AF_INET;
  netlink::Message message(RTM_GETADDR, 0, header);
  auto failed = socket->dump(message, [&](const nlmsghdr* answer) {
    if (answer->nlmsg_type != RTM_NEWADDR) return;
    const auto* address = netlink::familyHeader<ifaddrmsg>(answer);
    // The request names no interface, so the answers cover all of them and are filtered here.
    if (address->ifa_family != AF_INET || static_cast<int>(address->ifa_index) != index) return;
    std::optional<uint32_t> local, peer;
    for (const auto& attribute : netlink::attributes(answer, sizeof(ifaddrmsg))) {
      if (attribute.data.size() != 4) continue;
      if (attribute.type == IFA_LOCAL) local = ntohl(attribute.u32());
      if (attribute.type == IFA_ADDRESS) peer = ntohl(attribute.u32());
    }
    // On a point-to-point link IFA_ADDRESS is the far end and IFA_LOCAL our own address, so
    // IFA_LOCAL is preferred.
    if (local || peer) found.push_back(local ? *local : *peer);
  });
  if (failed) return Error{"default interface addresses: " + failed->text};
  return found;
}

// The two lookups are not one snapshot. A change between them also reaches the subscribed event
// socket, which brings another look.
Result<NetworkPath> findPath(int ownIndex) {
  auto found = findDefaultInterface(ownIndex);
  if (!found) return found.error();
  auto addresses = addressesOf(found->index);
  if (!addresses) return addresses.error();
  return NetworkPath{*found, std::move(*addresses)};
}

// The monitor and its watch coroutine share State, so the coroutine can still finish after the
// monitor is destroyed.
class LinuxDefaultInterfaceMonitor final : public DefaultInterfaceMonitor {
 public:
  LinuxDefaultInterfaceMonitor(asio::io_context& io, int fd, int ownIndex, Logger& logger,
                               Listener listener, NetworkPath current)
      : state_(std::make_shared<State>(io, fd, ownIndex, logger, std::move(listener), current)) {
    asio::co_spawn(io, watch(state_), asio::detached);
  }
  ~LinuxDefaultInterfaceMonitor() override {
    std::error_code ignored;
    // The flag covers a wait that has completed but whose coroutine has not resumed yet; the close
    // and the cancel end a wait still pending.
    state_->stopped = true;
    state_->events.close(ignored);
    state_->settle.cancel();
  }

 private:
  struct State {
    State(asio::io_context& io, int fd, int own, Logger& log, Listener l, NetworkPath now)
        : events(io, fd),
          settle(io),
          ownIndex(own),
          logger(log),
          listener(std::move(l)),
          current(std::move(now)) {}
    // Owns the descriptor passed in and closes it.
    asio::posix::stream_descriptor events;
    asio::steady_timer settle;
    int ownIndex;
    // Only referenced, so the logger must outlive the coroutine.
    Logger& logger;
    Listener listener;
    NetworkPath current;
    bool stopped = false;
  };

  static Task<void> watch(std::shared_ptr<State> state) {
    std::vector<uint8_t> drain(8192);
    while (!state->stopped) {
      auto [error] =
          co_await state->events.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow);
      if (error || state->stopped) co_return;
      // The content does not matter: any change means "look again".
      while (::recv(state->events.native_handle(), drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
      }
      // The socket was drained before this pause, so a change during it stays queued and starts
      // another round: changes at 0 and 200 ms give looks at about 300 and 600 ms.
      state->settle.expires_after(kSettleTime);
      auto [timerError] = co_await state->settle.async_wait(kNoThrow);
      if (timerError || state->stopped) co_return;
      auto found = findPath(state->ownIndex);
      if (!found) {
        // `current` stays untouched, so the next successful look is still compared with the last
        // known path.
        state->logger.warn("route", found.error().text);
        continue;
      }
      // Compared before `current` is overwritten. An added address updates `current` without a
      // call to the listener, so that its later removal is noticed.
      bool left = pathLeft(state->current, *found);
      state->current = std::move(*found);
      if (left) state->listener(state->current.link);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace

Result<std::unique_ptr<DefaultInterfaceMonitor>> DefaultInterfaceMonitor::start(
    asio::io_context& io, int ownIndex, Logger& logger, Listener listener) {
  // Subscribed before the first look, so that a change during it is queued for the coroutine and
  // not lost.
  auto events = netlink::Socket::open(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR);
  if (!events) return Error{"default interface: " + events.error().text};
  auto found = findPath(ownIndex);
  if (!found) return found.error();
  if (found->link.index == 0) {
    logger.warn("route", "no default interface");
  } else {
    logger.info("route", "default interface: ", found->link.name, " (index ", found->link.index,
                ")");
  }
  // Runs on the caller's thread, before the monitor exists; start can still fail after this call.
  listener(found->link);
  // The duplicate refers to the same subscribed socket, including events already queued, and gives
  // State a descriptor of its own to close.
  int fd = ::fcntl(events->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return netlink::systemError("default interface: dup", errno);
  return std::unique_ptr<DefaultInterfaceMonitor>(std::make_unique<LinuxDefaultInterfaceMonitor>(
      io, fd, ownIndex, logger, std::move(listener), *found));
}

}  // namespace vantun
