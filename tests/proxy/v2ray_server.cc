/*
 * Runs /usr/bin/v2ray as a child process with a JSON config assembled from raw string pieces. A
 * test picks a port and gives the same number to an inbound builder and to the constructor; the
 * two must match, because readiness is judged by connecting to that port. The constructor forks
 * and then polls, and the destructor ends the child and removes its directory.
 */
#include "tests/proxy/v2ray_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vantun::proxy::testing {
namespace {

bool portAccepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed connect is the whole check; nothing is sent, so the server just sees a client that
  // leaves at once.
  bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return accepted;
}

std::string streamSettings(bool http) {
  if (!http) return R"({"network": "tcp"})";
  return R"({"network": "tcp", "tcpSettings": {"header": {"type": "http",
      "request": {"path": ["/"], "headers": {"Host": ["a.test", "b.test"]}}}}})";
}

}  // namespace

bool v2rayInstalled() { return access(kV2rayPath, X_OK) == 0; }

uint16_t freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back. The socket is closed before returning so that the server can bind the port.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

V2rayServer::V2rayServer(const std::string& inboundJson, uint16_t port) : port_(port) {
  char pattern[] = "/tmp/vantrelo-v2ray-XXXXXX";
  if (!mkdtemp(pattern)) return;
  directory_ = pattern;
  std::string config = directory_ + "/server.json";
  // The stream is a temporary, closed at the end of this statement, so the config is complete on
  // disk before the fork.
  std::ofstream(config) << R"({"log": {"loglevel": "warning"}, "inbounds": [)" << inboundJson
                        << R"(], "outbounds": [{"protocol": "freedom"}]})";
  std::string log = directory_ + "/log";
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    execl(kV2rayPath, kV2rayPath, "-config", config.c_str(), static_cast<char*>(nullptr));
    // Reached when execl fails; _exit skips the exit handlers and stdio buffers copied from the
    // test process.
    _exit(127);
  }
  // Up to 200 tries 25 ms apart, about 5 s in all; a failed fork leaves pid_ at -1 and skips the
  // loop.
  for (int i = 0; i < 200 && pid_ > 0; ++i) {
    if (portAccepts(port_)) {
      ready_ = true;
      break;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child has been reaped here, so its pid may be reused; -1 keeps the destructor from
      // signalling it.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

V2rayServer::~V2rayServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // SIGTERM gets 100 checks 20 ms apart, about 2 s. If the loop reaped the child, the waitpid
    // after it returns -1 rather than 0, and SIGKILL is skipped.
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

std::string vlessInbound(uint16_t port, const std::string& userId, bool http) {
  return R"({"listen": "127.0.0.1", "port": )" + std::to_string(port) +
         R"(, "protocol": "vless", "settings": {"clients": [{"id": ")" + userId +
         R"("}], "decryption": "none"}, "streamSettings": )" + streamSettings(http) + "}";
}

std::string vmessInbound(uint16_t port, const std::string& userId, bool http) {
  return R"({"listen": "127.0.0.1", "port": )" + std::to_string(port) +
         R"(, "protocol": "vmess", "settings": {"clients": [{"id": ")" + userId +
         R"(", "alterId": 0}]}, "streamSettings": )" + streamSettings(http) + "}";
}

}  // namespace vantun::proxy::testing
