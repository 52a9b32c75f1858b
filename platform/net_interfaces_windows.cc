// Windows: one GetAdaptersAddresses listing, in the system's own order, gives the names (the
// adapters' friendly names, as the network settings show them), hardware addresses and
// unicast addresses.
#include <winsock2.h>
#include <ws2tcpip.h>
// iphlpapi.h needs the socket headers first.
#include <iphlpapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/net_interfaces.h"
#include "platform/wide_text_windows.h"

namespace vantrelo::platform {
namespace {

// The listing's memory; the system says how much it needs and the list may grow between calls.
Result<std::vector<unsigned char>> adapterListing(ULONG family, ULONG flags) {
  // Goes in as the room available and comes back as the room needed: if 16,384 bytes are too few
  // and the system asks for 20,000, the next attempt resizes to that.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buffer.resize(size);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    const ULONG result = GetAdaptersAddresses(family, flags, nullptr, first, &size);
    // The adapters' links and strings point into this same memory, so they hold only while the
    // buffer lives and is not reallocated.
    if (result == ERROR_SUCCESS) return buffer;
    // Having no adapters is a success; the empty buffer tells eachAdapter() to visit nothing.
    if (result == ERROR_NO_DATA) return std::vector<unsigned char>{};
    if (result != ERROR_BUFFER_OVERFLOW) {
      return Error{"list network interfaces: " + systemErrorText(result)};
    }
  }
  return Error{"list network interfaces: the list kept growing"};
}

// Leaves out the address lists that listInterfaces() does not read. interfaceAddresses() passes
// its own flags, because it needs the unicast list.
constexpr ULONG kNamesOnly = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST |
                             GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;

// Calls `visit` on each adapter while the listing is alive; a visitor must copy what it wants to
// keep, and it cannot stop the walk.
template <class Visit>
Status eachAdapter(ULONG family, ULONG flags, Visit visit) {
  auto listing = adapterListing(family, flags);
  if (!listing) return listing.error();
  // An empty buffer has no first adapter to dereference.
  if (listing->empty()) return ok();
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(listing->data());
       adapter != nullptr; adapter = adapter->Next) {
    visit(*adapter);
  }
  return ok();
}

// The narrowed form is what listInterfaces() hands out, so names given by callers are compared in
// that form too.
std::string adapterName(const IP_ADAPTER_ADDRESSES& adapter) {
  return adapter.FriendlyName ? narrow(adapter.FriendlyName) : std::string();
}

// Builds "fe80::1/64" from the address and a prefix of 64. Other address families and failed
// conversions give an empty text, which the caller skips.
std::string addressText(const SOCKET_ADDRESS& address, UINT8 prefix) {
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* raw = address.lpSockaddr;
  const void* bytes = nullptr;
  if (raw->sa_family == AF_INET) {
    bytes = &reinterpret_cast<const sockaddr_in*>(raw)->sin_addr;
  } else if (raw->sa_family == AF_INET6) {
    bytes = &reinterpret_cast<const sockaddr_in6*>(raw)->sin6_addr;
  }
  if (bytes == nullptr || inet_ntop(raw->sa_family, bytes, text, sizeof text) == nullptr) return {};
  return std::string(text) + "/" + std::to_string(prefix);
}

}  // namespace

Result<std::vector<NetInterface>> listInterfaces() {
  std::vector<NetInterface> interfaces;
  const Status listed =
      eachAdapter(AF_UNSPEC, kNamesOnly, [&](const IP_ADAPTER_ADDRESSES& adapter) {
        NetInterface entry;
        entry.name = adapterName(adapter);
        const auto* bytes = adapter.PhysicalAddress;
        // Keeps the reads within the fixed-size PhysicalAddress array. A length of 0 finds no
        // non-zero byte, so the address stays empty.
        const size_t length =
            std::min<size_t>(adapter.PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
        // An all-zero address (loopback, some virtual adapters) is no hardware address.
        if (std::any_of(bytes, bytes + length, [](BYTE byte) { return byte != 0; })) {
          entry.hardwareAddress.assign(bytes, bytes + length);
        }
        interfaces.push_back(std::move(entry));
      });
  // A Status that tests true holds an error, the reverse of a Result.
  if (listed) return *listed;
  return interfaces;
}

Result<NetInterface> findInterface(std::string_view name) {
  auto interfaces = listInterfaces();
  if (!interfaces) return interfaces.error();
  for (auto& entry : *interfaces) {
    if (entry.name == name) return std::move(entry);
  }
  return Error{"no such network interface: " + std::string(name)};
}

Result<std::vector<std::string>> interfaceAddresses(std::string_view name) {
  // Two lists, because the system may mix the families and IPv4 has to come first.
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  bool found = false;
  const Status listed = eachAdapter(
      AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
      [&](const IP_ADAPTER_ADDRESSES& adapter) {
        // Only the first adapter of that name counts; later ones are passed over, as the walk
        // itself goes on.
        if (found || adapterName(adapter) != name) return;
        found = true;
        for (const auto* unicast = adapter.FirstUnicastAddress; unicast != nullptr;
             unicast = unicast->Next) {
          std::string text = addressText(unicast->Address, unicast->OnLinkPrefixLength);
          if (text.empty()) continue;
          (unicast->Address.lpSockaddr->sa_family == AF_INET ? v4 : v6).push_back(std::move(text));
        }
      });
  if (listed) return *listed;
  // Tested apart from the lists: an adapter without addresses is a success with an empty list.
  if (!found) return Error{"no such network interface: " + std::string(name)};
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

}  // namespace vantrelo::platform
