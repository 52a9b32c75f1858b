// tools/xudp-server as a program on loopback: its configuration from standard input, what it
// refuses, XUDP over the HTTP transport, and other VLESS requests passed on byte for byte. The
// user id never appears in what it prints.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "engine/proxy/http_transport_head.h"
#include "engine/proxy/mux_frame.h"
#include "engine/proxy/vless_header.h"
#include "tests/proxy/loopback_peers.h"
#include "tests/proxy/test_ids.h"

namespace vantun::proxy::testing {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;

// A loopback port that was free a moment ago.
uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(kLoopback);
  bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t length = sizeof at;
  getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  close(fd);
  return ntohs(at.sin_port);
}

// The program with `config` on its standard input; its output (both streams) is collected.
class Program {
 public:
  explicit Program(const std::string& config) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      execl(VANTRELO_XUDP_SERVER, "xudp-server", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    (void)!write(in[1], config.data(), config.size());
    close(in[1]);
    out_ = out[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads output until `text` shows up or 5 s pass.
  bool awaitOutput(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !readSome()) return false;
    }
    return true;
  }
  // Waits for the program to end by itself; its exit status, or -1.
  int exitStatus() {
    while (readSome()) {
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }

 private:
  bool readSome() {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 200) < 0) return false;
    if (p.revents == 0) return true;
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

std::string listenerConfig(uint16_t port, const char* userId, bool http, uint16_t backend = 0) {
  std::string config = std::string(R"({"listeners": [{"address": "127.0.0.1", "port": )") +
                       std::to_string(port) + R"(, "user_id": ")" + userId + "\"";
  if (http) config += R"(, "http_path": "/")";
  if (backend != 0) {
    config += R"(, "backend": {"address": "127.0.0.1", "port": )" + std::to_string(backend) + "}";
  }
  return config + "}]}";
}

Bytes request(bool http, const char* path, VlessCommand command, const Destination& to) {
  Bytes out;
  if (http) writeHttpRequestHead(out, path, "cdn1.front.example.test");
  writeVlessRequest(out, testUserId(), command, to);
  return out;
}

// Reads until the client's stream ends; true when it ended (rather than timing out).
bool endsWithoutAnswer(Client& client) {
  Bytes got;
  long n = 0;
  while ((n = client.receive(got)) > 0) {
  }
  return n == 0 && got.empty();
}

class XudpServerProgram : public ::testing::Test {
 protected:
  uint16_t port_ = freePort();
};

// Over the HTTP transport (true) and plain TCP (false).
class XudpServerTransports : public XudpServerProgram,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(XudpServerTransports, ServesEachPeerFromOneSocketAndNamesEachAnswersSource) {
  const bool http = GetParam();
  Program program(listenerConfig(port_, kTestUserIdText, http));
  ASSERT_TRUE(program.awaitOutput("serving 1 listeners")) << program.output();
  UdpEcho peers[2];
  Client client(port_);
  ASSERT_TRUE(client.connected());
  auto first = Destination::ipv4(kLoopback, peers[0].port());
  auto second = Destination::ipv4(kLoopback, peers[1].port());
  Bytes out = request(http, "/", VlessCommand::mux, first);
  writeXudpDatagram(out, true, first, Bytes{'a'});
  writeXudpDatagram(out, false, second, Bytes{'b'});
  // A keep frame of 4 bytes of metadata goes to the session's first peer.
  MuxFrameHead bare;
  bare.status = static_cast<uint8_t>(MuxStatus::keep);
  bare.option = kMuxOptionData;
  writeMuxFrame(out, bare, Bytes{'c'});
  ASSERT_TRUE(client.send(out));

  const std::string head = http ? "HTTP/1.1 200 OK\r\n\r\n" : "";
  Bytes in;
  std::vector<std::pair<Destination, std::string>> answers;
  size_t at = 0;
  while (answers.size() < 3 && client.receive(in) > 0) {
    if (at == 0) {
      if (in.size() < head.size() + 2) continue;
      ASSERT_EQ(std::string(in.begin(), in.begin() + head.size()), head);
      ASSERT_EQ(in[head.size()], 0);  // VLESS version, no addons
      ASSERT_EQ(in[head.size() + 1], 0);
      at = head.size() + 2;
    }
    for (;;) {
      auto frame = readMuxFrame(ByteView(in).subspan(at));
      ASSERT_TRUE(frame) << frame.error().text;
      if (!*frame) break;
      auto reply = interpretXudpReply(**frame, first);
      ASSERT_EQ(reply.kind, XudpReply::Kind::datagram);
      ASSERT_TRUE((*frame)->head.address) << "an answer without its source";
      answers.emplace_back(reply.source, std::string(reply.data.begin(), reply.data.end()));
      at += (*frame)->size;
    }
  }
  ASSERT_EQ(answers.size(), 3u);
  std::sort(answers.begin(), answers.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });  // any order
  EXPECT_EQ(answers[0].second, "echo:a");
  EXPECT_TRUE(answers[0].first == first) << answers[0].first.text();
  EXPECT_EQ(answers[1].second, "echo:b");
  EXPECT_TRUE(answers[1].first == second) << answers[1].first.text();
  EXPECT_EQ(answers[2].second, "echo:c");
  EXPECT_TRUE(answers[2].first == first) << answers[2].first.text();
  EXPECT_TRUE(program.awaitOutput(": xudp")) << program.output();
}

INSTANTIATE_TEST_SUITE_P(Transports, XudpServerTransports, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Http" : "PlainTcp"; });

TEST_F(XudpServerProgram, PassesOtherRequestsOnByteForByte) {
  TcpEcho backend;
  Program program(listenerConfig(port_, kTestUserIdText, true, backend.port()));
  ASSERT_TRUE(program.awaitOutput("serving 1 listeners")) << program.output();
  Client client(port_);
  Bytes out = request(true, "/", VlessCommand::tcp, Destination::ipv4(kLoopback, 9));
  const std::string payload = "first bytes";
  putText(out, payload);
  ASSERT_TRUE(client.send(out));
  client.shutdownWrite();
  Bytes echoed;
  while (client.receive(echoed) > 0) {
  }
  EXPECT_EQ(echoed, out);  // the backend got the HTTP head, the VLESS header and the payload
  EXPECT_TRUE(program.awaitOutput("passed on to 127.0.0.1:" + std::to_string(backend.port())))
      << program.output();
}

TEST_F(XudpServerProgram, RefusesAnotherPathAnotherUserIdAndWhatItCannotPassOn) {
  const char* otherId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  Program program(listenerConfig(port_, otherId, true));
  ASSERT_TRUE(program.awaitOutput("serving 1 listeners")) << program.output();
  auto to = Destination::ipv4(kLoopback, 9);
  struct Case {
    const char* path;
    VlessCommand command;
    const char* logged;
  } cases[] = {
      {"/other", VlessCommand::mux, "refused: wrong HTTP path"},
      {"/", VlessCommand::mux, "refused: unknown user id"},
      {"/", VlessCommand::tcp, "refused: only XUDP is served here"},
  };
  for (const Case& c : cases) {
    Client client(port_);
    Bytes out = request(true, c.path, c.command, to);
    writeXudpDatagram(out, true, to, Bytes{'x'});
    ASSERT_TRUE(client.send(out));
    EXPECT_TRUE(endsWithoutAnswer(client)) << c.logged;
    EXPECT_TRUE(program.awaitOutput(c.logged)) << program.output();
  }
  EXPECT_EQ(program.output().find(otherId), std::string::npos);
  EXPECT_EQ(program.output().find(kTestUserIdText), std::string::npos);
}

TEST(XudpServerConfiguration, RefusesWhatItCannotServeWithoutQuotingTheUserId) {
  const std::string id = kTestUserIdText;
  const std::string listener = R"({"address": "127.0.0.1", "port": 1, "user_id": ")" + id + "\"}";
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + listener;
  const std::string configs[] = {
      "",
      "not json " + id,
      R"({"listeners": []})",
      R"({"listeners": [{"address": "127.0.0.1", "port": 1, "user_id": ")" + id + "x\"}]}",
      R"({"listeners": [{"address": "localhost", "port": 1, "user_id": ")" + id + "\"}]}",
      R"({"listeners": [{"address": "127.0.0.1", "port": 0, "user_id": ")" + id + "\"}]}",
      R"({"listeners": [{"address": "127.0.0.1", "port": 1, "user_id": ")" + id +
          R"(", "http_path": "no-slash"}]})",
      R"({"listeners": [)" + seventeen + "]}",
  };
  for (const std::string& config : configs) {
    Program program(config);
    EXPECT_EQ(program.exitStatus(), 1) << program.output();
    EXPECT_EQ(program.output().find(id), std::string::npos);
    EXPECT_EQ(program.output().find("6b1f3c2a"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantun::proxy::testing
