// Windows: a Wintun adapter and one session on it. Packets pass through two rings in shared
// memory; reading waits on the ring's event, writing drops the packet when the ring is full.
// Wintun (0.14 and later) ties an adapter to the handle that created it: closing that handle,
// or the end of the process, removes the adapter and with it its addresses and routes. Closing
// a handle from WintunOpenAdapter releases the handle only. So a killed run leaves no adapter,
// and one of our name found at start belongs to a live process: another running engine.
// Sockets first: the IP Helper headers need their types.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/log/logger.h"
#include "engine/net/ip_address.h"
#include "engine/tun/tun_device.h"
#include "engine/tun/wintun_api.h"
#include "engine/win/wide_text.h"

namespace vantun {

namespace {

using vantrelo::Error;
using vantrelo::Result;
using vantrelo::Status;

// One fixed adapter id: Windows then keeps one network profile for the device across runs.
constexpr GUID kAdapterGuid = {
    0x5eb5ab13, 0xec75, 0x47f4, {0xb2, 0xe2, 0x32, 0x93, 0xc8, 0x11, 0x4c, 0xa4}};
// Each ring: a power of two between 128 KiB and 64 MiB.
constexpr DWORD kRingCapacity = 8u << 20;

Status addAddress(const NET_LUID& luid, const std::string& text, Logger& logger) {
  auto prefix = parseIpPrefix(text);
  if (!prefix) return Error{"tun: address \"" + text + "\" is not an IP prefix"};
  MIB_UNICASTIPADDRESS_ROW row;
  ::InitializeUnicastIpAddressEntry(&row);
  row.InterfaceLuid = luid;
  row.OnLinkPrefixLength = prefix->length;
  row.DadState = IpDadStatePreferred;
  if (prefix->address.v6) {
    row.Address.si_family = AF_INET6;
    row.Address.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&row.Address.Ipv6.sin6_addr, prefix->address.bytes.data(), 16);
  } else {
    row.Address.si_family = AF_INET;
    row.Address.Ipv4.sin_family = AF_INET;
    std::memcpy(&row.Address.Ipv4.sin_addr, prefix->address.bytes.data(), 4);
  }
  const DWORD status = ::CreateUnicastIpAddressEntry(&row);
  if (status != NO_ERROR && status != ERROR_OBJECT_ALREADY_EXISTS)
    return Error{win::errorText("tun: address " + text, status)};
  logger.debug("tun", "address ", text, " added");
  return vantrelo::ok();
}

Status setMtu(const NET_LUID& luid, uint32_t mtu, Logger& logger) {
  MIB_IPINTERFACE_ROW entry;
  ::InitializeIpInterfaceEntry(&entry);
  entry.Family = AF_INET;
  entry.InterfaceLuid = luid;
  if (const DWORD status = ::GetIpInterfaceEntry(&entry); status != NO_ERROR)
    return Error{win::errorText("tun: mtu", status)};
  entry.NlMtu = mtu;
  // The call refuses an IPv4 row whose site prefix length is not 0.
  entry.SitePrefixLength = 0;
  if (const DWORD status = ::SetIpInterfaceEntry(&entry); status != NO_ERROR)
    return Error{win::errorText("tun: mtu", status)};
  logger.debug("tun", "mtu ", mtu);
  return vantrelo::ok();
}

class WintunDevice final : public TunDevice {
 public:
  WintunDevice(const win::WintunApi& api, std::string name)
      : api_(api),
        name_(std::move(name)),
        interrupted_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~WintunDevice() override {
    if (session_ != nullptr) api_.endSession(session_);
    if (adapter_ != nullptr) api_.closeAdapter(adapter_);
    if (interrupted_ != nullptr) ::CloseHandle(interrupted_);
  }

  Status open(const TunSettings& settings, Logger& logger) {
    if (interrupted_ == nullptr) return Error{win::errorText("tun: event", ::GetLastError())};
    const std::wstring name = win::toWide(settings.name);
    if (name.empty() || name.size() >= 128)
      return Error{"tun: interface name \"" + settings.name + "\" must have 1 to 127 characters"};
    // Another engine's adapter: it goes only when that engine ends, and creating ours with the
    // same name and fixed GUID would fail with a system error that says nothing of the cause.
    if (heldElsewhere(name)) return Error{inUseText(settings.name)};
    adapter_ = api_.createAdapter(name.c_str(), L"Vantrelo", &kAdapterGuid);
    if (adapter_ == nullptr) {
      const DWORD error = ::GetLastError();
      // Another engine may have taken the name just now.
      if (heldElsewhere(name)) return Error{inUseText(settings.name)};
      return Error{win::errorText("tun: create adapter", error)};
    }
    api_.getAdapterLuid(adapter_, &luid_);
    NET_IFINDEX index = 0;
    if (const DWORD status = ::ConvertInterfaceLuidToIndex(&luid_, &index); status != NO_ERROR)
      return Error{win::errorText("tun: interface index", status)};
    index_ = static_cast<int>(index);
    const DWORD version = api_.getRunningDriverVersion();
    logger.debug("tun", "device ", settings.name, " created (index ", index_, ", Wintun driver ",
                 (version >> 16) & 0xffff, ".", version & 0xffff, ")");
    for (const auto& address : settings.addresses) {
      if (auto failed = addAddress(luid_, address, logger)) return failed;
    }
    if (auto failed = setMtu(luid_, settings.mtu, logger)) return failed;
    session_ = api_.startSession(adapter_, kRingCapacity);
    if (session_ == nullptr) return Error{win::errorText("tun: start session", ::GetLastError())};
    readable_ = api_.getReadWaitEvent(session_);
    return vantrelo::ok();
  }

  const std::string& name() const override { return name_; }

  static std::string inUseText(const std::string& name) {
    return "tun: the network adapter \"" + name +
           "\" is held by another running engine (another Vantrelo window or vantun run); "
           "end it, then connect again";
  }
  int index() const override { return index_; }

  Result<size_t> read(std::span<uint8_t> buffer, PacketOffload& offload) override {
    offload = {};
    for (;;) {
      if (stopped_.load(std::memory_order_acquire)) return size_t{0};
      DWORD size = 0;
      if (BYTE* packet = api_.receivePacket(session_, &size)) {
        const size_t copied = std::min<size_t>(size, buffer.size());
        std::memcpy(buffer.data(), packet, copied);
        api_.releaseReceivePacket(session_, packet);
        if (copied == 0) continue;
        return copied;
      }
      const DWORD error = ::GetLastError();
      if (error != ERROR_NO_MORE_ITEMS) return Error{win::errorText("tun: read", error)};
      const HANDLE waitFor[2] = {readable_, interrupted_};
      const DWORD woke = ::WaitForMultipleObjects(2, waitFor, FALSE, INFINITE);
      if (woke == WAIT_OBJECT_0 + 1) return size_t{0};
      if (woke != WAIT_OBJECT_0) return Error{win::errorText("tun: wait", ::GetLastError())};
    }
  }

  Status write(std::span<const uint8_t> packet, const PacketOffload&) override {
    if (packet.empty() || packet.size() > 0xffff) return Error{"tun: write: bad packet size"};
    BYTE* slot = api_.allocateSendPacket(session_, static_cast<DWORD>(packet.size()));
    if (slot == nullptr) {
      const DWORD error = ::GetLastError();
      // The ring is full: dropped, as a router would.
      if (error == ERROR_BUFFER_OVERFLOW) return vantrelo::ok();
      return Error{win::errorText("tun: write", error)};
    }
    std::memcpy(slot, packet.data(), packet.size());
    api_.sendPacket(session_, slot);
    return vantrelo::ok();
  }

  void interrupt() override {
    stopped_.store(true, std::memory_order_release);
    ::SetEvent(interrupted_);
  }

 private:
  // True when an adapter of this name exists; the handle opened to ask is closed at once (which
  // leaves the adapter to its owner).
  bool heldElsewhere(const std::wstring& name) const {
    win::WintunAdapter other = api_.openAdapter(name.c_str());
    if (other == nullptr) return false;
    api_.closeAdapter(other);
    return true;
  }

  const win::WintunApi& api_;
  std::string name_;
  HANDLE interrupted_;  // manual reset: every later wait returns at once
  win::WintunAdapter adapter_ = nullptr;
  win::WintunSession session_ = nullptr;
  HANDLE readable_ = nullptr;  // the session's, not closed by us
  NET_LUID luid_{};
  int index_ = 0;
  std::atomic<bool> stopped_ = false;
};

}  // namespace

Result<std::unique_ptr<TunDevice>> TunDevice::open(const TunSettings& settings, Logger& logger) {
  auto api = win::loadWintun();
  if (!api) return api.error();
  auto device = std::make_unique<WintunDevice>(**api, settings.name);
  if (auto failed = device->open(settings, logger)) return *failed;
  return std::unique_ptr<TunDevice>(std::move(device));
}

}  // namespace vantun
