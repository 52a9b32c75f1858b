// Debian's v2ray as the far-end server of a test: a config written into a temporary directory
// of the test's own, the process started with its output kept in that directory (never
// printed: it could name the user id), and ended by its pid when the test is done.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vantun::proxy::testing {

inline constexpr char kV2rayPath[] = "/usr/bin/v2ray";

bool v2rayInstalled();

// A free TCP port on 127.0.0.1 at the time of asking.
uint16_t freeLoopbackPort();

class V2rayServer {
 public:
  // `inboundJson`: one inbound object; the outbound is "freedom" (to the test's echo servers on
  // loopback). Waits until the port accepts; ok() tells whether it came up.
  V2rayServer(const std::string& inboundJson, uint16_t port);
  ~V2rayServer();
  V2rayServer(const V2rayServer&) = delete;
  V2rayServer& operator=(const V2rayServer&) = delete;

  bool ok() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  std::string directory_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

// The inbound objects the tests use; `http` adds the TCP transport's http header with path "/"
// and the hosts "a.test" and "b.test".
std::string vlessInbound(uint16_t port, const std::string& userId, bool http);
std::string vmessInbound(uint16_t port, const std::string& userId, bool http);

}  // namespace vantun::proxy::testing
