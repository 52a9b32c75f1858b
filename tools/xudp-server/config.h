// The server's configuration, read from standard input as one JSON object (it holds user ids,
// which are secrets: they never come from a file or the command line, and no error quotes one):
//
//   {"listeners": [{"address": "198.18.10.1", "port": 1001, "user_id": "<uuid>",
//                   "http_path": "/", "backend": {"address": "127.0.0.1", "port": 21001}}],
//    "udp_keep_ms": 60000, "udp_keep_max": 256}
//
// "http_path": the listener speaks the HTTP transport and takes requests for this path only;
// absent: plain TCP. "backend": where a VLESS request other than XUDP is passed on unchanged
// (HTTP head included), for a full VLESS server to answer; absent: such requests are refused.
// "udp_keep_ms" (1 to 3600000, default one minute, as current servers) and "udp_keep_max" (1 to
// 4096, default 256): how long the UDP socket of a session that named a global id waits for the
// id's next session after its connection ended, and how many wait at most (kept_sockets.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/proxy/user_id.h"

namespace xudpserver {

struct Endpoint {
  std::string address;  // IPv4, dotted
  uint16_t port = 0;
};

struct Listener {
  Endpoint at;
  vantun::proxy::UserId userId{};
  std::optional<std::string> httpPath;
  std::optional<Endpoint> backend;
};

struct Config {
  std::vector<Listener> listeners;
  std::chrono::milliseconds udpKeep{60000};
  size_t udpKeepMax = 256;
};

inline constexpr size_t kMaxConfigSize = 64 * 1024;
inline constexpr size_t kMaxListeners = 16;

vantrelo::Result<Config> readConfig(std::string_view text);

}  // namespace xudpserver
