// Linux: the links come from one rtnetlink dump (RTM_GETLINK), which the kernel answers in its
// own order; addresses come from getifaddrs().
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/net_interfaces.h"

namespace vantrelo::platform {
namespace {

// Asks the kernel for the network links and their IP addresses. listInterfaces() sends one dump
// request over a netlink socket and turns each link message into an entry through readLink();
// findInterface() searches that list by exact name. interfaceAddresses() takes a separate route
// through getifaddrs() and does its own name match. Nothing is kept between calls, so two calls
// can see different interfaces, and failures of the system come back as an Error with its text.
std::string systemError(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// IP tunnels carry their local IP address where other links carry a hardware address.
bool linkAddressIsIpAddress(unsigned short type) {
  switch (type) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
      return true;
    default:
      return false;
  }
}

NetInterface readLink(const nlmsghdr* message) {
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
  NetInterface interface;
  // Counts the bytes left after the fixed header. RTA_NEXT subtracts each attribute's padded size,
  // which can take it below zero, so it has to be signed for RTA_OK to stop there.
  int length = static_cast<int>(IFLA_PAYLOAD(message));
  for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    const auto* data = static_cast<const uint8_t*>(RTA_DATA(attribute));
    size_t size = RTA_PAYLOAD(attribute);
    if (attribute->rta_type == IFLA_IFNAME) {
      // The attribute's size includes the terminating null: "eth0" arrives as 5 bytes and must
      // become 4 characters, or the comparison in findInterface() would fail.
      interface.name.assign(reinterpret_cast<const char*>(data),
                            strnlen(reinterpret_cast<const char*>(data), size));
    } else if (attribute->rta_type == IFLA_ADDRESS && !linkAddressIsIpAddress(info->ifi_type)) {
      // An all-zero address (loopback, some virtual links) is no hardware address.
      if (std::any_of(data, data + size, [](uint8_t byte) { return byte != 0; })) {
        interface.hardwareAddress.assign(data, data + size);
      }
    }
  }
  return interface;
}

// Owns the descriptor, so each return path of listInterfaces() closes it.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::vector<NetInterface>> listInterfaces() {
  Socket sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.fd() < 0) return Error{systemError("list network interfaces", errno)};

  struct {
    nlmsghdr header;
    ifinfomsg body;
  } request{};
  constexpr uint32_t kSequence = 1;
  // The length covers the netlink header and the body together; the kernel reads the request by
  // it.
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kSequence;
  request.body.ifi_family = AF_UNSPEC;
  // The port number stays zero, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(sock.fd(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return Error{systemError("list network interfaces", errno)};
  }

  std::vector<NetInterface> interfaces;
  std::vector<char> buffer(64 * 1024);  // ample for whole dump messages; heap memory is aligned
  // The dump may span several datagrams, each with several messages. Only NLMSG_DONE completes the
  // list; an error before it drops what was collected.
  for (;;) {
    ssize_t received = recv(sock.fd(), buffer.data(), buffer.size(), 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return Error{systemError("list network interfaces", errno)};
    }
    int remaining = static_cast<int>(received);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
         NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
      // Answers repeat the request's sequence number; anything else is not part of this dump.
      if (message->nlmsg_seq != kSequence) continue;
      if (message->nlmsg_type == NLMSG_DONE) return interfaces;
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        // The kernel sends the error number negated: -13 becomes 13, the EACCES that strerror()
        // expects.
        return Error{systemError("list network interfaces", -failure->error)};
      }
      if (message->nlmsg_type == RTM_NEWLINK) interfaces.push_back(readLink(message));
    }
    // An empty datagram holds no message, so without this check the loop would go on receiving.
    if (received == 0) return Error{"list network interfaces: the kernel closed the socket"};
  }
}

Result<NetInterface> findInterface(std::string_view name) {
  auto interfaces = listInterfaces();
  if (!interfaces) return interfaces.error();
  for (auto& interface : *interfaces) {
    // Moves the entry out of the local list, which is discarded anyway.
    if (interface.name == name) return std::move(interface);
  }
  return Error{"no such network interface: " + std::string(name)};
}

Result<std::vector<std::string>> interfaceAddresses(std::string_view name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error{systemError("list interface addresses", errno)};
  bool found = false;
  std::vector<std::string> addresses;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name || name != entry->ifa_name) continue;
    // Set before the address checks, so an interface without IP addresses gives an empty list,
    // while an unknown name gives an error.
    found = true;
    // An entry can come without an address or a netmask, and both are dereferenced below.
    if (!entry->ifa_addr || !entry->ifa_netmask) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int prefix = 0;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
      inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
      prefix = std::popcount(mask->sin_addr.s_addr);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
      inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
      // Sums over the 16 bytes: eight of 0xff and eight of zero give 64.
      for (uint8_t byte : mask->sin6_addr.s6_addr) prefix += std::popcount(byte);
    } else {
      continue;
    }
    addresses.push_back(std::string(text) + "/" + std::to_string(prefix));
  }
  // The texts are copies by now, so the list can be freed ahead of both returns.
  freeifaddrs(list);
  if (!found) return Error{"no such network interface: " + std::string(name)};
  return addresses;
}

}  // namespace vantrelo::platform
