// Linux: NETLINK_SOCK_DIAG gives the socket's owner uid and inode; the process is the one whose
// descriptor table holds "socket:[inode]".
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "engine/netlink/netlink_linux.h"
#include "engine/process/process_finder.h"

namespace vantun {

namespace {

using vantrelo::Error;
using vantrelo::Result;

struct SocketOwner {
  unsigned uid = 0;
  unsigned long inode = 0;
};

// Asks for one IPv4 socket and keeps two things from the reply: the inode, from which findProcess
// builds the link text to look for, and the uid, by which it skips other users' processes.
Result<SocketOwner> querySocket(Network network, const packet::Endpoint& local,
                                const packet::Endpoint& remote) {
  auto socket = netlink::Socket::open(0, NETLINK_SOCK_DIAG);
  if (!socket) return socket.error();
  inet_diag_req_v2 request{};
  request.sdiag_family = AF_INET;
  request.sdiag_protocol = network == Network::tcp ? IPPROTO_TCP : IPPROTO_UDP;
  request.idiag_states = ~0u;
  // The kernel's exact lookup takes TCP as (local, remote) and UDP as a received datagram's
  // (source = remote, destination = local).
  const packet::Endpoint& first = network == Network::tcp ? local : remote;
  // With local port 40000 and remote port 443, TCP sends sport 40000 and dport 443, and UDP sends
  // the reverse.
  const packet::Endpoint& second = network == Network::tcp ? remote : local;
  request.id.idiag_sport = htons(first.port);
  request.id.idiag_dport = htons(second.port);
  request.id.idiag_src[0] = htonl(first.address.value);
  request.id.idiag_dst[0] = htonl(second.address.value);
  // Both halves must say "no cookie", or the kernel would compare them with the socket's own
  // cookie and refuse a mismatch.
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  netlink::Message message(SOCK_DIAG_BY_FAMILY, 0, request);
  std::optional<SocketOwner> owner;
  // An exact lookup (no dump flag) answers with one message, then the acknowledgment.
  auto failed = socket->query(message, [&](const nlmsghdr* answer) {
    if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY) return;
    const auto* found = netlink::familyHeader<inet_diag_msg>(answer);
    owner = SocketOwner{found->idiag_uid, found->idiag_inode};
  });
  // A record that arrived is used whatever the query reports; the failure text matters only when
  // there is none.
  if (owner) return *owner;
  if (failed)
    return Error{"no " + std::string(networkName(network)) + " socket " + local.text() + " -> " +
                 remote.text() + ": " + failed->text};
  return Error{"no socket " + local.text() + " -> " + remote.text()};
}

// The whole name must be a number that fits an int: "812" gives 812, while "self", "8a" and an
// overflowing number give nullopt.
std::optional<int> parsePid(const char* name) {
  int pid = 0;
  const char* end = name + std::strlen(name);
  auto [p, error] = std::from_chars(name, end, pid);
  if (error != std::errc{} || p != end) return std::nullopt;
  return pid;
}

// Compares the link of each descriptor of `pid` with `target` and stops at the first match. A
// directory that cannot be opened, say because the process ended or access is denied, counts as
// not holding the socket, so the caller's search goes on.
bool holdsSocket(int pid, const std::string& target) {
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fdDir.c_str()), ::closedir);
  if (!dir) return false;
  char link[64];
  while (dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    std::string path = fdDir + '/' + entry->d_name;
    ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    // readlink writes no terminating NUL, so the length must come from n. Links over 64 bytes are
    // cut, which cannot fake a match: a target has at most 8 + 20 + 1 = 29 characters.
    if (n > 0 && std::string_view(link, static_cast<size_t>(n)) == target) return true;
  }
  return false;
}

// `uid` is passed through from the socket's record and is not read from the process, which may be
// root's while the socket is another user's.
Result<ProcessInfo> describe(int pid, unsigned uid) {
  std::string base = "/proc/" + std::to_string(pid);
  char path[4096];
  ssize_t n = ::readlink((base + "/exe").c_str(), path, sizeof path);
  if (n <= 0) return netlink::systemError("executable of process " + std::to_string(pid), errno);
  std::ifstream cmdline(base + "/cmdline", std::ios::binary);
  // A command line that cannot be read becomes an empty string, and processNameFrom then keeps the
  // executable's file name.
  std::string commandLine((std::istreambuf_iterator<char>(cmdline)), {});
  ProcessInfo info;
  info.pid = pid;
  info.uid = uid;
  info.path.assign(path, static_cast<size_t>(n));
  info.name = processNameFrom(info.path, commandLine);
  return info;
}

}  // namespace

// Walks /proc in directory order with the cheap tests first: a numeric name, then the owner, and
// only then the descriptors, which cost one readlink each. The first holder met ends the walk.
Result<ProcessInfo> findProcess(Network network, const packet::Endpoint& local,
                                const packet::Endpoint& remote) {
  auto owner = querySocket(network, local, remote);
  if (!owner) return owner.error();
  std::string target = "socket:[" + std::to_string(owner->inode) + "]";
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return netlink::systemError("open /proc", errno);
  while (dirent* entry = ::readdir(proc.get())) {
    auto pid = parsePid(entry->d_name);
    if (!pid) continue;
    struct stat info {};
    // Only the socket owner's processes can hold it (root's may hold anything).
    if (::stat(("/proc/" + std::string(entry->d_name)).c_str(), &info) != 0) continue;
    if (info.st_uid != owner->uid && info.st_uid != 0) continue;
    if (holdsSocket(*pid, target)) return describe(*pid, owner->uid);
  }
  return Error{"no process holds " + target};
}

}  // namespace vantun
