// Windows: the interface of the IPv4 default route with the lowest route plus interface metric,
// and its IPv4 addresses, re-read shortly after the system reports a route or address change
// (NotifyRouteChange2, NotifyUnicastIpAddressChange).
// Sockets first: the IP Helper headers need their types.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <vector>

#include "engine/io/awaitable.h"
#include "engine/log/logger.h"
#include "engine/route/default_interface.h"
#include "engine/route/default_route_choice.h"
#include "engine/route/network_path.h"
#include "engine/win/wide_text.h"

namespace vantun {

namespace {

using vantrelo::Error;
using vantrelo::Result;

// Changes come in bursts (an adapter going down takes its routes with it): wait for quiet.
constexpr auto kSettleTime = std::chrono::milliseconds(300);

// Empty when the alias cannot be read, for instance because the interface has just gone; the
// caller still keeps its index.
std::string interfaceName(const NET_LUID& luid) {
  wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
  if (::ConvertInterfaceLuidToAlias(&luid, alias, IF_MAX_STRING_SIZE + 1) != NO_ERROR) return {};
  return win::fromWide(alias);
}

// Gathers the default routes with their interface metrics and leaves the choice to
// chooseDefaultRoute. The result has index 0 when none qualifies.
Result<NetworkInterface> findDefaultInterface(int ownIndex) {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (const DWORD status = ::GetIpForwardTable2(AF_INET, &table); status != NO_ERROR)
    return Error{win::errorText("default interface: route table", status)};
  std::vector<DefaultRouteCandidate> candidates;
  // Grows in step with `candidates`, so the chosen position is valid in both.
  std::vector<NET_LUID> luids;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0) continue;
    MIB_IPINTERFACE_ROW entry;
    ::InitializeIpInterfaceEntry(&entry);
    entry.Family = AF_INET;
    entry.InterfaceLuid = row.InterfaceLuid;
    // An interface may have gone since the table was read. Skipping it before either push keeps
    // the two lists aligned.
    if (::GetIpInterfaceEntry(&entry) != NO_ERROR) continue;
    // Both metrics are needed: route metric 0 on an interface with 25 (sum 25) beats route metric
    // 10 on one with 10 only if the sums say so, and here 20 wins.
    candidates.push_back(
        {static_cast<int>(row.InterfaceIndex), row.Metric, entry.Metric, entry.Connected != FALSE});
    luids.push_back(row.InterfaceLuid);
  }
  ::FreeMibTable(table);
  NetworkInterface found;
  if (auto best = chooseDefaultRoute(candidates, ownIndex)) {
    found = {candidates[*best].interfaceIndex, interfaceName(luids[*best])};
  }
  return found;
}

// The IPv4 addresses of one interface; index 0 gives an empty list without asking the system.
Result<std::vector<uint32_t>> addressesOf(int index) {
  std::vector<uint32_t> found;
  if (index == 0) return found;
  MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
  if (const DWORD status = ::GetUnicastIpAddressTable(AF_INET, &table); status != NO_ERROR)
    return Error{win::errorText("default interface: addresses", status)};
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
    if (static_cast<int>(row.InterfaceIndex) != index || row.Address.si_family != AF_INET) continue;
    // Converted to host order, which NetworkPath stores.
    found.push_back(ntohl(row.Address.Ipv4.sin_addr.s_addr));
  }
  ::FreeMibTable(table);
  return found;
}

// Index 0 passes through as a path with no addresses, not as an error.
Result<NetworkPath> findPath(int ownIndex) {
  auto found = findDefaultInterface(ownIndex);
  if (!found) return found.error();
  auto addresses = addressesOf(found->index);
  if (!addresses) return addresses.error();
  return NetworkPath{*found, std::move(*addresses)};
}

// System callbacks arrive on foreign threads and only post to the io thread, where State waits for
// quiet, looks again and calls the listener. Keeping that work in State lets the callbacks run
// without locks.
class WindowsDefaultInterfaceMonitor final : public DefaultInterfaceMonitor {
 public:
  // Shared, because posted functions and timer handlers hold references and may run after the
  // monitor is gone.
  struct State : std::enable_shared_from_this<State> {
    State(asio::io_context& io, int own, Logger& log, Listener l, NetworkPath now)
        : settle(io), ownIndex(own), logger(log), listener(std::move(l)), current(std::move(now)) {}
    asio::steady_timer settle;
    int ownIndex;
    Logger& logger;
    Listener listener;
    NetworkPath current;
    bool stopped = false;  // io thread only

    // On the io thread: any change restarts the wait for quiet.
    void changed() {
      if (stopped) return;
      // A new expiry cancels the pending wait, whose handler then gets an error and does nothing:
      // changes at 0 and 200 ms give a single look at about 500 ms.
      settle.expires_after(kSettleTime);
      settle.async_wait([self = shared_from_this()](const std::error_code& error) {
        if (!error && !self->stopped) self->lookAgain();
      });
    }
    void lookAgain() {
      auto found = findPath(ownIndex);
      if (!found) {
        // `current` is kept, so the next successful look is compared with the last known path.
        logger.warn("route", found.error().text);
        return;
      }
      // Compared before `current` is replaced; a path that only gained an address is stored
      // without calling the listener.
      bool left = pathLeft(current, *found);
      current = std::move(*found);
      if (left) listener(current.link);
    }
  };

  explicit WindowsDefaultInterfaceMonitor(std::shared_ptr<State> state)
      : state_(std::move(state)) {}

  // Registers `this` as the callback context, so the monitor must stay at one address until its
  // destructor has cancelled. FALSE asks for no initial notification.
  vantrelo::Status watch() {
    DWORD status = ::NotifyRouteChange2(AF_UNSPEC, &WindowsDefaultInterfaceMonitor::onRoute, this,
                                        FALSE, &routes_);
    if (status != NO_ERROR) {
      // A null handle tells the destructor that there is nothing to cancel.
      routes_ = nullptr;
      return Error{win::errorText("default interface: route notifications", status)};
    }
    status = ::NotifyUnicastIpAddressChange(AF_INET, &WindowsDefaultInterfaceMonitor::onAddress,
                                            this, FALSE, &addresses_);
    if (status != NO_ERROR) {
      addresses_ = nullptr;
      // The route registration is still active here; the destructor cancels it.
      return Error{win::errorText("default interface: address notifications", status)};
    }
    return vantrelo::ok();
  }

  ~WindowsDefaultInterfaceMonitor() override {
    // Each returns once no callback runs any more; none starts after it.
    if (routes_ != nullptr) ::CancelMibChangeNotify2(routes_);
    if (addresses_ != nullptr) ::CancelMibChangeNotify2(addresses_);
    // Comes after the cancellations, when no callback can post any more. Functions already queued
    // on the io thread see the flag and return.
    state_->stopped = true;
    state_->settle.cancel();
  }

 private:
  // On a thread of the system's.
  static void NETIOAPI_API_ onRoute(void* context, MIB_IPFORWARD_ROW2*, MIB_NOTIFICATION_TYPE) {
    static_cast<WindowsDefaultInterfaceMonitor*>(context)->post();
  }
  static void NETIOAPI_API_ onAddress(void* context, MIB_UNICASTIPADDRESS_ROW*,
                                      MIB_NOTIFICATION_TYPE) {
    static_cast<WindowsDefaultInterfaceMonitor*>(context)->post();
  }
  void post() {
    // The posted function carries its own reference, so it never touches the monitor itself.
    std::shared_ptr<State> state = state_;
    asio::post(state->settle.get_executor(), [state] { state->changed(); });
  }

  std::shared_ptr<State> state_;
  HANDLE routes_ = nullptr;
  HANDLE addresses_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<DefaultInterfaceMonitor>> DefaultInterfaceMonitor::start(
    asio::io_context& io, int ownIndex, Logger& logger, Listener listener) {
  auto found = findPath(ownIndex);
  if (!found) return found.error();
  if (found->link.index == 0) {
    logger.warn("route", "no default interface");
  } else {
    logger.info("route", "default interface: ", found->link.name, " (index ", found->link.index,
                ")");
  }
  // Called before the listener is moved into State, on the caller's thread; start can still fail
  // after this call.
  listener(found->link);
  auto state = std::make_shared<WindowsDefaultInterfaceMonitor::State>(io, ownIndex, logger,
                                                                       std::move(listener), *found);
  auto monitor = std::make_unique<WindowsDefaultInterfaceMonitor>(std::move(state));
  // Returning here destroys the monitor, which cancels whichever registration succeeded.
  if (auto failed = monitor->watch()) return *failed;
  return std::unique_ptr<DefaultInterfaceMonitor>(std::move(monitor));
}

}  // namespace vantun
