// Windows: no policy rules; the capture routes (route/capture_routes.h) go on the device's
// interface, which gets the lowest interface metric so that its routes win every tie. The
// engine's own sockets leave by the physical interface (IP_UNICAST_IF), which ignores routes of
// other interfaces. Routes die with the device's interface; the ones a killed run left on an
// interface that survived it carry the device's name and are removed at the next start.
// Sockets first: the IP Helper headers need their types.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <vector>

#include "engine/log/logger.h"
#include "engine/route/capture_routes.h"
#include "engine/route/route_setup.h"
#include "engine/win/wide_text.h"

namespace vantun {

namespace {

using vantrelo::Error;
using vantrelo::Result;
using vantrelo::Status;

IpPrefix prefixOf(const IP_ADDRESS_PREFIX& prefix) {
  IpPrefix out;
  out.length = prefix.PrefixLength;
  if (prefix.Prefix.si_family == AF_INET6) {
    out.address.v6 = true;
    std::memcpy(out.address.bytes.data(), &prefix.Prefix.Ipv6.sin6_addr, 16);
  } else {
    std::memcpy(out.address.bytes.data(), &prefix.Prefix.Ipv4.sin_addr, 4);
  }
  return out;
}

void setPrefix(IP_ADDRESS_PREFIX& out, const IpPrefix& prefix) {
  out.PrefixLength = prefix.length;
  if (prefix.address.v6) {
    out.Prefix.si_family = AF_INET6;
    out.Prefix.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&out.Prefix.Ipv6.sin6_addr, prefix.address.bytes.data(), 16);
  } else {
    out.Prefix.si_family = AF_INET;
    out.Prefix.Ipv4.sin_family = AF_INET;
    std::memcpy(&out.Prefix.Ipv4.sin_addr, prefix.address.bytes.data(), 4);
  }
}

std::string prefixText(const IpPrefix& prefix) {
  return ipAddressText(prefix.address) + "/" + std::to_string(prefix.length);
}

std::string aliasOf(const NET_LUID& luid) {
  wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
  if (::ConvertInterfaceLuidToAlias(&luid, alias, IF_MAX_STRING_SIZE + 1) != NO_ERROR) return {};
  return win::fromWide(alias);
}

// Deletes the capture routes on interfaces named `deviceName` (a killed run's).
void removeLeftovers(const std::string& deviceName, Logger& logger) {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (const DWORD status = ::GetIpForwardTable2(AF_UNSPEC, &table); status != NO_ERROR) {
    logger.warn("route", win::errorText("list routes", status));
    return;
  }
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    MIB_IPFORWARD_ROW2& row = table->Table[i];
    const IpPrefix destination = prefixOf(row.DestinationPrefix);
    const std::string alias = aliasOf(row.InterfaceLuid);
    if (!isCaptureRouteOf({destination, alias}, deviceName)) continue;
    const DWORD status = ::DeleteIpForwardEntry2(&row);
    if (status == NO_ERROR) {
      logger.debug("route", "removed leftover route ", prefixText(destination), " dev ", alias);
    } else {
      logger.warn("route",
                  win::errorText("remove leftover route " + prefixText(destination), status));
    }
  }
  ::FreeMibTable(table);
}

// The device's interface metric for one family: 0 is the lowest the system takes.
Status lowestMetric(const NET_LUID& luid, ADDRESS_FAMILY family) {
  MIB_IPINTERFACE_ROW entry;
  ::InitializeIpInterfaceEntry(&entry);
  entry.Family = family;
  entry.InterfaceLuid = luid;
  if (const DWORD status = ::GetIpInterfaceEntry(&entry); status != NO_ERROR)
    return Error{win::errorText("interface metric", status)};
  entry.UseAutomaticMetric = FALSE;
  entry.Metric = 0;
  // The call refuses an IPv4 row whose site prefix length is not 0.
  if (family == AF_INET) entry.SitePrefixLength = 0;
  if (const DWORD status = ::SetIpInterfaceEntry(&entry); status != NO_ERROR)
    return Error{win::errorText("interface metric", status)};
  return vantrelo::ok();
}

class WindowsRouteSetup final : public RouteSetup {
 public:
  explicit WindowsRouteSetup(Logger& logger) : logger_(logger) {}
  ~WindowsRouteSetup() override { remove(); }

  Status add(const NET_LUID& luid, const IpPrefix& destination) {
    MIB_IPFORWARD_ROW2 row;
    ::InitializeIpForwardEntry(&row);
    row.InterfaceLuid = luid;
    setPrefix(row.DestinationPrefix, destination);
    // Next hop unspecified: on-link through the device, which delivers every packet to us.
    row.NextHop.si_family = destination.address.v6 ? AF_INET6 : AF_INET;
    row.Metric = 0;
    row.Protocol = RouteProtocolNetMgmt;
    const DWORD status = ::CreateIpForwardEntry2(&row);
    if (status != NO_ERROR && status != ERROR_OBJECT_ALREADY_EXISTS)
      return Error{win::errorText("add route " + prefixText(destination), status)};
    installed_.push_back(row);
    logger_.debug("route", "added route ", prefixText(destination));
    return vantrelo::ok();
  }

  Status remove() override {
    Status first;
    for (auto& row : installed_) {
      const DWORD status = ::DeleteIpForwardEntry2(&row);
      // Gone already when the device went first.
      if (status == NO_ERROR || status == ERROR_NOT_FOUND || status == ERROR_FILE_NOT_FOUND)
        continue;
      if (!first) first = Error{win::errorText("remove route", status)};
    }
    installed_.clear();
    return first;
  }

  // No private table on Windows.
  uint32_t table() const override { return 0; }

 private:
  Logger& logger_;
  std::vector<MIB_IPFORWARD_ROW2> installed_;
};

}  // namespace

Result<std::unique_ptr<RouteSetup>> RouteSetup::install(const RouteSettings& settings,
                                                        Logger& logger) {
  removeLeftovers(settings.deviceName, logger);
  NET_LUID luid{};
  if (const DWORD status =
          ::ConvertInterfaceIndexToLuid(static_cast<NET_IFINDEX>(settings.deviceIndex), &luid);
      status != NO_ERROR)
    return Error{win::errorText("route: device " + settings.deviceName, status)};
  if (auto failed = lowestMetric(luid, AF_INET)) return Error{"route: " + failed->text};
  auto setup = std::make_unique<WindowsRouteSetup>(logger);
  for (const auto& destination : captureRoutes(settings.strict)) {
    if (destination.address.v6) {
      // The device carries IPv4; IPv6 sent into it is dropped there, which is the point. An
      // interface without IPv6 takes no IPv6 route: then IPv6 is not captured.
      if (auto failed = setup->add(luid, destination)) {
        logger.warn("route", "IPv6 is not captured: ", failed->text);
        break;
      }
      continue;
    }
    if (auto failed = setup->add(luid, destination)) return Error{"route: " + failed->text};
  }
  return std::unique_ptr<RouteSetup>(std::move(setup));
}

}  // namespace vantun
