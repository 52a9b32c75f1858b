// Windows: the interface of the IPv4 default route with the lowest route plus interface metric,
// re-read shortly after the system reports a route change (NotifyRouteChange2).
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
#include "engine/win/wide_text.h"

namespace vantun {

namespace {

using vantrelo::Error;
using vantrelo::Result;

// Changes come in bursts (an adapter going down takes its routes with it): wait for quiet.
constexpr auto kSettleTime = std::chrono::milliseconds(300);

std::string interfaceName(const NET_LUID& luid) {
  wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
  if (::ConvertInterfaceLuidToAlias(&luid, alias, IF_MAX_STRING_SIZE + 1) != NO_ERROR) return {};
  return win::fromWide(alias);
}

Result<NetworkInterface> findDefaultInterface(int ownIndex) {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (const DWORD status = ::GetIpForwardTable2(AF_INET, &table); status != NO_ERROR)
    return Error{win::errorText("default interface: route table", status)};
  std::vector<DefaultRouteCandidate> candidates;
  std::vector<NET_LUID> luids;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0) continue;
    MIB_IPINTERFACE_ROW entry;
    ::InitializeIpInterfaceEntry(&entry);
    entry.Family = AF_INET;
    entry.InterfaceLuid = row.InterfaceLuid;
    if (::GetIpInterfaceEntry(&entry) != NO_ERROR) continue;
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

class WindowsDefaultInterfaceMonitor final : public DefaultInterfaceMonitor {
 public:
  struct State : std::enable_shared_from_this<State> {
    State(asio::io_context& io, int own, Logger& log, Listener l, NetworkInterface now)
        : settle(io), ownIndex(own), logger(log), listener(std::move(l)), current(std::move(now)) {}
    asio::steady_timer settle;
    int ownIndex;
    Logger& logger;
    Listener listener;
    NetworkInterface current;
    bool stopped = false;  // io thread only

    // On the io thread: any change restarts the wait for quiet.
    void changed() {
      if (stopped) return;
      settle.expires_after(kSettleTime);
      settle.async_wait([self = shared_from_this()](const std::error_code& error) {
        if (!error && !self->stopped) self->lookAgain();
      });
    }
    void lookAgain() {
      auto found = findDefaultInterface(ownIndex);
      if (!found) {
        logger.warn("route", found.error().text);
        return;
      }
      if (*found == current) return;
      current = *found;
      if (found->index == 0) {
        logger.warn("route", "no default interface");
      } else {
        logger.info("route", "default interface: ", found->name, " (index ", found->index, ")");
      }
      listener(current);
    }
  };

  explicit WindowsDefaultInterfaceMonitor(std::shared_ptr<State> state)
      : state_(std::move(state)) {}

  vantrelo::Status watch() {
    const DWORD status = ::NotifyRouteChange2(AF_UNSPEC, &WindowsDefaultInterfaceMonitor::onChange,
                                              this, FALSE, &notification_);
    if (status != NO_ERROR) {
      notification_ = nullptr;
      return Error{win::errorText("default interface: route notifications", status)};
    }
    return vantrelo::ok();
  }

  ~WindowsDefaultInterfaceMonitor() override {
    // Returns once no callback runs any more; none starts after it.
    if (notification_ != nullptr) ::CancelMibChangeNotify2(notification_);
    state_->stopped = true;
    state_->settle.cancel();
  }

 private:
  // On a thread of the system's.
  static void NETIOAPI_API_ onChange(void* context, MIB_IPFORWARD_ROW2*, MIB_NOTIFICATION_TYPE) {
    auto* self = static_cast<WindowsDefaultInterfaceMonitor*>(context);
    std::shared_ptr<State> state = self->state_;
    asio::post(state->settle.get_executor(), [state] { state->changed(); });
  }

  std::shared_ptr<State> state_;
  HANDLE notification_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<DefaultInterfaceMonitor>> DefaultInterfaceMonitor::start(
    asio::io_context& io, int ownIndex, Logger& logger, Listener listener) {
  auto found = findDefaultInterface(ownIndex);
  if (!found) return found.error();
  if (found->index == 0) {
    logger.warn("route", "no default interface");
  } else {
    logger.info("route", "default interface: ", found->name, " (index ", found->index, ")");
  }
  listener(*found);
  auto state = std::make_shared<WindowsDefaultInterfaceMonitor::State>(io, ownIndex, logger,
                                                                       std::move(listener), *found);
  auto monitor = std::make_unique<WindowsDefaultInterfaceMonitor>(std::move(state));
  if (auto failed = monitor->watch()) return *failed;
  return std::unique_ptr<DefaultInterfaceMonitor>(std::move(monitor));
}

}  // namespace vantun
