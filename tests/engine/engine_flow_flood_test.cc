// A program of another user opens new UDP flows through the engine faster than its flow table
// holds them, while a game keeps one socket that sends a datagram every 250 ms: the game's
// server must see the game from one port throughout (one client, one proxy session). The
// instance runs in this process inside a Lab's client namespace, direct outbound only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "lab.h"
#include "peers.h"

namespace vantun {
namespace {

using namespace std::chrono_literals;
using vantrelo::netns::kServerAddress;
using vantrelo::netns::Lab;

constexpr const char* kDocument = R"({
  "log": {"level": "error"},
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "Vantrelo",
                "address": ["172.18.0.1/30"], "mtu": 9000}],
  "outbounds": [{"tag": "direct", "type": "direct"}],
  "route": {"auto_detect_interface": true}
})";

TEST(EngineFlowFlood, TheGameKeepsItsPortWhileAnotherUserFloodsNewFlows) {
  if (!vantrelo::netns::canMakeNamespaces()) GTEST_SKIP() << "needs root for namespaces";
  auto created = Lab::create();
  ASSERT_TRUE(created) << created.error().text;
  auto lab = std::move(created.value());
  vantrelo::netns::UdpSenderEcho server(*lab, vantrelo::netns::UdpSenderEcho::Tells::port);
  auto options = readOptions(kDocument);
  ASSERT_TRUE(options) << options.error().text;
  auto instance = createInstance(std::move(options.value()), Context::make());
  ASSERT_TRUE(instance) << instance.error().text;
  auto failed = lab->within(lab->client(), [&] { return (*instance)->start(); });
  ASSERT_FALSE(failed) << failed->text;
  ASSERT_EQ(lab->exec(lab->client(), {"ip", "route", "add", std::string(kServerAddress) + "/32",
                                      "dev", "Vantrelo"})
                .status,
            0);

  int game =
      lab->within(lab->client(), [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(game, 0);
  // The game plays a while before the flood begins.
  std::set<std::string> before;
  for (int i = 0; i < 8; ++i) {
    before.insert(vantrelo::netns::askServer(game, server.port()));
    std::this_thread::sleep_for(250ms);
  }
  before.erase("");
  ASSERT_EQ(before.size(), 1u);

  // 8,000 new sockets a second for 5 seconds, three datagrams each, all answered.
  const std::string flood = R"(
import socket, sys, time
count, rate = 40000, 8000
server = (sys.argv[1], int(sys.argv[2]))
start = time.monotonic()
for i in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _ in range(3):
        try:
            s.sendto(b"x", server)
        except OSError:
            pass
    s.close()
    if i % 50 == 49:
        late = start + (i + 1) / rate - time.monotonic()
        if late > 0:
            time.sleep(late)
print("sent", count, "in", round(time.monotonic() - start, 1), "s")
)";
  auto flooder = lab->spawn(lab->client(), {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                            "--clear-groups", "/usr/bin/python3", "-c", flood,
                                            kServerAddress, std::to_string(server.port())});
  ASSERT_TRUE(flooder) << flooder.error().text;
  std::set<std::string> during;
  int asked = 0, lost = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (lab->running(*flooder) && std::chrono::steady_clock::now() < deadline) {
    auto seen = vantrelo::netns::askServer(game, server.port());
    ++asked;
    if (seen.empty()) {
      ++lost;
    } else {
      during.insert(seen);
    }
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(lab->wait(*flooder, 5s), 0) << lab->output(*flooder);
  std::string said = lab->output(*flooder);
  while (!said.empty() && said.back() == '\n') said.pop_back();
  std::printf("flood: %s; game datagrams: %d, unanswered: %d, ports seen: %zu\n", said.c_str(),
              asked, lost, during.size());
  // The game played all through the flood (an unanswered datagram waits for its answer's time-out,
  // so a slow build asks fewer times).
  EXPECT_GE(asked, 4);
  EXPECT_EQ(during, before) << "the game's server saw it from " << during.size() << " ports";
  ::close(game);
  (*instance)->close();
}

}  // namespace
}  // namespace vantun
