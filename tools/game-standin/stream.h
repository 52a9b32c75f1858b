// The game client as a game plays: one numbered datagram every interval from one socket, for a
// while, telling when the answers stop and start again and which addresses the server saw.
//
//   stream: playing to A:P every 20 ms
//   seen-from A:P                          each time the server's view of us changes
//   gap 1840 ms, answers again at EPOCH-MS whenever answers stopped longer than the gap bound
//   mark: first answer to a datagram sent after it came 1310 ms later   (after SIGUSR1)
//   stream sent N answered M lost K longest-gap-ms G addresses X
#pragma once

#include <chrono>

#include "tools/game-standin/endpoint.h"

namespace gamestandin {

struct StreamOptions {
  Endpoint server;
  std::chrono::milliseconds interval{20};
  std::chrono::seconds length{60};
  std::chrono::milliseconds gap{200};  // silences longer than this are reported
};

inline constexpr auto kMinInterval = std::chrono::milliseconds(5);
inline constexpr auto kMaxLength = std::chrono::seconds(3600);

// 0 when at least one answer came and no more than one address was seen.
int stream(const StreamOptions& options);

}  // namespace gamestandin
