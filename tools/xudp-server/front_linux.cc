#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "engine/proxy/vless_header.h"
#include "tools/xudp-server/front.h"
#include "tools/xudp-server/xudp_session.h"

namespace xudpserver {

using vantun::proxy::Bytes;
using vantun::proxy::ByteView;

namespace {

constexpr size_t kMaxHttpHead = 8192;
constexpr size_t kMaxVlessHeader = 1 + 16 + 1 + 255 + 1 + 2 + 1 + 256;
constexpr int kMaxConnections = 256;
constexpr int kHeadTimeoutMs = 10000;
constexpr int kRelayIdleMs = 600000;

std::atomic<int> connections{0};

std::string endpointText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

sockaddr_in toSockaddr(const Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, endpoint.address.c_str(), &address.sin_addr);
  address.sin_port = htons(endpoint.port);
  return address;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Reads more of the connection into `in`, within the head's deadline; false on end or timeout.
bool readMore(int fd, Bytes& in, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd p{fd, POLLIN, 0};
  if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  uint8_t buffer[4096];
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  in.insert(in.end(), buffer, buffer + n);
  return true;
}

// The request head's size once complete; 0 while incomplete; an error when it is not a request
// for `path` (query ignored) or too long.
vantrelo::Result<size_t> httpHeadSize(ByteView in, const std::string& path) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  ByteView window = in.first(std::min(in.size(), kMaxHttpHead));
  auto end = std::search(window.begin(), window.end(), kEnd.begin(), kEnd.end());
  if (end == window.end()) {
    if (in.size() >= kMaxHttpHead) return vantrelo::Error{"HTTP head too long"};
    return size_t{0};
  }
  std::string_view head(reinterpret_cast<const char*>(window.data()),
                        static_cast<size_t>(end - window.begin()));
  std::string_view line = head.substr(0, head.find("\r\n"));
  size_t first = line.find(' ');
  size_t second = first == line.npos ? line.npos : line.find(' ', first + 1);
  if (second == line.npos || line.substr(second + 1, 7) != "HTTP/1.") {
    return vantrelo::Error{"not an HTTP/1.x request"};
  }
  std::string_view target = line.substr(first + 1, second - first - 1);
  if (target.substr(0, target.find('?')) != path) return vantrelo::Error{"wrong HTTP path"};
  return static_cast<size_t>(end - window.begin()) + kEnd.size();
}

// Copies both ways until both directions have ended, or nothing moves for kRelayIdleMs.
void relay(int a, int b) {
  int fds[2] = {a, b};
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    pollfd polls[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0},
                       {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
    int ready = poll(polls, 2, kRelayIdleMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || polls[i].revents == 0) continue;
      uint8_t buffer[65536];
      ssize_t n = recv(fds[i], buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) {
        shutdown(fds[1 - i], SHUT_WR);
        open[i] = false;
        continue;
      }
      if (!writeFully(fds[1 - i], {buffer, static_cast<size_t>(n)})) return;
    }
  }
}

void passOn(int fd, const Listener& listener, ByteView read, const std::string& name) {
  if (!listener.backend) {
    say(name + " refused: only XUDP is served here");
    return;
  }
  int backend = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = toSockaddr(*listener.backend);
  if (backend < 0 || connect(backend, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    say(name + " refused: backend " + endpointText(to) + ": " + std::strerror(errno));
    if (backend >= 0) close(backend);
    return;
  }
  say(name + " passed on to " + endpointText(to));
  if (writeFully(backend, read)) relay(fd, backend);
  close(backend);
}

void handle(int fd, const Listener& listener, KeptSockets& kept, const std::string& name) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadTimeoutMs);
  Bytes in;
  size_t headSize = 0;
  if (listener.httpPath) {
    for (;;) {
      auto size = httpHeadSize(in, *listener.httpPath);
      if (!size) {
        say(name + " refused: " + size.error().text);
        return;
      }
      if (*size != 0) {
        headSize = *size;
        break;
      }
      if (!readMore(fd, in, deadline)) return;
    }
  }
  for (;;) {
    auto request = vantun::proxy::readVlessRequest(ByteView(in).subspan(headSize));
    if (!request) {
      say(name + " refused: " + request.error().text);
      return;
    }
    if (*request) {
      if ((*request)->command != vantun::proxy::VlessCommand::mux) {
        passOn(fd, listener, in, name);
        return;
      }
      if ((*request)->id != listener.userId) {
        say(name + " refused: unknown user id");
        return;
      }
      XudpSessionOptions options;
      options.kept = &kept;
      options.responsePrefix.clear();
      if (listener.httpPath) {
        vantun::proxy::putText(options.responsePrefix, "HTTP/1.1 200 OK\r\n\r\n");
      }
      vantun::proxy::putU8(options.responsePrefix, vantun::proxy::kVlessVersion);
      vantun::proxy::putU8(options.responsePrefix, 0);
      say(name + " xudp");
      auto counts =
          serveXudpSession(fd, ByteView(in).subspan(headSize + (*request)->size), options);
      say(name + " xudp ended: " + counts.end + "; " + std::to_string(counts.datagramsOut) +
          " datagrams out, " + std::to_string(counts.datagramsIn) + " in, " +
          std::to_string(counts.dropped) + " not IPv4" + (counts.globalId ? ", global id" : ""));
      return;
    }
    if (in.size() - headSize > kMaxVlessHeader) {
      say(name + " refused: VLESS header too long");
      return;
    }
    if (!readMore(fd, in, deadline)) return;
  }
}

}  // namespace

int serve(const Config& config) {
  const std::vector<Listener>& listeners = config.listeners;
  // Lives as long as the process, like the detached connection threads that use it.
  static KeptSockets kept({config.udpKeep, config.udpKeepMax});
  std::vector<int> fds;
  for (const Listener& listener : listeners) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in at = toSockaddr(listener.at);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 128) != 0) {
      std::fprintf(stderr, "xudp-server: cannot listen on %s: %s\n", endpointText(at).c_str(),
                   std::strerror(errno));
      return 1;
    }
    fds.push_back(fd);
  }
  say("xudp-server: serving " + std::to_string(fds.size()) + " listeners");
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  for (;;) {
    // Once a second at least, the kept sockets whose time is up are closed.
    int ready = poll(polls.data(), polls.size(), 1000);
    kept.dropExpired();
    if (ready <= 0) continue;
    for (size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].revents == 0) continue;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int fd = accept4(fds[i], reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string name = "from " + endpointText(peer) + " on " + listeners[i].at.address + ":" +
                         std::to_string(listeners[i].at.port) + ":";
      if (connections.fetch_add(1) >= kMaxConnections) {
        connections.fetch_sub(1);
        say(name + " refused: too many connections");
        close(fd);
        continue;
      }
      std::thread([fd, &listener = listeners[i], name] {
        handle(fd, listener, kept, name);
        close(fd);
        connections.fetch_sub(1);
      }).detach();
    }
  }
}

}  // namespace xudpserver
