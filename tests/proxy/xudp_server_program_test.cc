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
#include <memory>
#include <optional>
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
  // The port is still 0 here, which asks the kernel to choose; getsockname then tells which one it
  // took.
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
    // Close-on-exec does not carry over to the copies dup2 makes, so the program inherits just its
    // three standard streams. If it also held the write end of its own input, it would never see
    // that input end.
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
    // The parent must give up its copy of the write end, or reading the output would never reach
    // an end after the program exits.
    close(out[1]);
    (void)!write(in[1], config.data(), config.size());
    // Closing the pipe is what marks the end of the configuration for the program.
    close(in[1]);
    out_ = out[0];
  }
  ~Program() {
    // After exitStatus has reaped the program pid_ is -1, and there is nothing left to signal or
    // wait for.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads output until `text` shows up (`times` times) or 5 s pass.
  bool awaitOutput(const std::string& text, size_t times = 1) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Counts over all output since the start, so text that was printed before this call is found
    // too. `times` is therefore a total, not a number of new occurrences.
    while (count(text) < times) {
      // The deadline is looked at between reads of up to 200 ms each, so the wait can run slightly
      // past 5 s. It ends early when the output does, as no more text can come.
      if (std::chrono::steady_clock::now() > deadline || !readSome()) return false;
    }
    return true;
  }
  // Waits for the program to end by itself; its exit status, or -1.
  int exitStatus() {
    // Reads to the end of the output first: a program blocked on a full pipe would never exit, and
    // the caller wants the complete text. A silent program does not stop the loop, so this waits
    // for as long as it runs.
    while (readSome()) {
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    // Marks the program as reaped, so the destructor does not signal a pid that may by now belong
    // to another process.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }

 private:
  size_t count(const std::string& text) const {
    size_t times = 0;
    // Moves on by one character after each match, so overlapping matches would count as well.
    for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1))
      ++times;
    return times;
  }

  // One step of reading. True means "go on", also when 200 ms passed without output; false means
  // the stream ended or failed.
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

// `more`: further top-level keys, each behind a comma.
std::string listenerConfig(uint16_t port, const char* userId, bool http, uint16_t backend = 0,
                           const std::string& more = "") {
  // The listener object is left open so that the optional keys can follow, each bringing its own
  // leading comma.
  std::string config = std::string(R"({"listeners": [{"address": "127.0.0.1", "port": )") +
                       std::to_string(port) + R"(, "user_id": ")" + userId + "\"";
  if (http) config += R"(, "http_path": "/")";
  // Port 0 stands for no backend, and the key is then left out altogether.
  if (backend != 0) {
    config += R"(, "backend": {"address": "127.0.0.1", "port": )" + std::to_string(backend) + "}";
  }
  // Closes the listener and the array before adding `more`, which puts those keys beside
  // "listeners" rather than inside the listener.
  return config + "}]" + more + "}";
}

// The bytes a client sends first. They carry the test user id in each case, so a test of an
// unknown id gives the program a different one instead.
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
  // Bytes that arrived before the end make this false as well: a refusal must be a plain close,
  // without even a response header.
  return n == 0 && got.empty();
}

// An XUDP connection whose session goes to `peer`, naming `id` (none: no id on the wire), with
// `text` as its first datagram. The connection lasts as long as the client.
std::unique_ptr<Client> openSession(uint16_t port, const Destination& peer,
                                    std::optional<XudpGlobalId> id, std::string_view text) {
  auto client = std::make_unique<Client>(port);
  // The path has no effect here, since no HTTP head is written.
  Bytes out = request(false, "/", VlessCommand::mux, peer);
  // `true` marks the frame that opens the session, the place where the global id is carried; later
  // datagrams pass `false`.
  writeXudpDatagram(out, true, peer, Bytes(text.begin(), text.end()), id);
  EXPECT_TRUE(client->send(out));
  return client;
}

// The source port `peer` heard `text` from; 0 when something else or nothing came.
uint16_t heardFrom(UdpWitness& peer, std::string_view text) {
  // The port seen by the peer belongs to the server's UDP socket, so two equal results mean that
  // the same socket was used.
  auto heard = peer.next();
  if (!heard) return 0;
  EXPECT_EQ(std::string(heard->data.begin(), heard->data.end()), text);
  return heard->port;
}

class XudpServerProgram : public ::testing::Test {
 protected:
  // Chosen anew for each test, as the fixture is constructed again every time.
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
  // Goes to a different peer within the same session, so its answer must name that peer and not
  // the one in the request.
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
  // Offset of the first unread byte. It stays 0 until the response prefix has been checked, and
  // afterwards moves from frame to frame.
  size_t at = 0;
  while (answers.size() < 3 && client.receive(in) > 0) {
    if (at == 0) {
      // The prefix is the HTTP head, if there is one, and two VLESS bytes: 19 + 2 = 21 over HTTP,
      // 2 over plain TCP. Nothing is checked until it is all there.
      if (in.size() < head.size() + 2) continue;
      ASSERT_EQ(std::string(in.begin(), in.begin() + head.size()), head);
      ASSERT_EQ(in[head.size()], 0);  // VLESS version, no addons
      ASSERT_EQ(in[head.size() + 1], 0);
      at = head.size() + 2;
    }
    // One receive may bring several frames or part of one; the incomplete rest stays in `in` and
    // is read again after the next receive.
    for (;;) {
      auto frame = readMuxFrame(ByteView(in).subspan(at));
      ASSERT_TRUE(frame) << frame.error().text;
      if (!*frame) break;
      auto reply = interpretXudpReply(**frame, first);
      ASSERT_EQ(reply.kind, XudpReply::Kind::datagram);
      // Looks at the address in the frame itself, because the reply above was interpreted with
      // `first` supplied and its source alone would not show what was on the wire.
      ASSERT_TRUE((*frame)->head.address) << "an answer without its source";
      answers.emplace_back(reply.source, std::string(reply.data.begin(), reply.data.end()));
      at += (*frame)->size;
    }
  }
  ASSERT_EQ(answers.size(), 3u);
  // The answers come from two independent sockets, so they are put in order by their text before
  // being compared.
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
  // Not a mux request, so the program hands it to the backend. The destination in the header plays
  // no part in that, and the echo proves the header was left in place.
  Bytes out = request(true, "/", VlessCommand::tcp, Destination::ipv4(kLoopback, 9));
  const std::string payload = "first bytes";
  putText(out, payload);
  ASSERT_TRUE(client.send(out));
  // Ends the client's sending side so that the echo can finish too; the loop below reads until
  // that happens.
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
  // The program knows a different id from the one request() writes, and it has no backend to pass
  // anything on to.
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
  // The user id is wrong in all three cases, so the logged reasons also fix the order of the
  // checks: the path comes first, then whether the command can be served at all, and the id last.
  for (const Case& c : cases) {
    Client client(port_);
    Bytes out = request(true, c.path, c.command, to);
    writeXudpDatagram(out, true, to, Bytes{'x'});
    ASSERT_TRUE(client.send(out));
    EXPECT_TRUE(endsWithoutAnswer(client)) << c.logged;
    EXPECT_TRUE(program.awaitOutput(c.logged)) << program.output();
  }
  // Neither the configured id nor the one the client sent may show up in the output collected over
  // all three refusals.
  EXPECT_EQ(program.output().find(otherId), std::string::npos);
  EXPECT_EQ(program.output().find(kTestUserIdText), std::string::npos);
}

TEST_F(XudpServerProgram, AGlobalIdKeepsItsSocketAcrossConnectionsUntilItsTimeIsUp) {
  // Long enough for the next connection to find the socket still waiting, and short enough for the
  // test to sit out.
  constexpr int kKeepMs = 1500;
  Program program(listenerConfig(port_, kTestUserIdText, false, 0,
                                 ", \"udp_keep_ms\": " + std::to_string(kKeepMs)));
  ASSERT_TRUE(program.awaitOutput("serving 1 listeners")) << program.output();
  UdpWitness peer;
  const auto to = Destination::ipv4(kLoopback, peer.port());
  const XudpGlobalId x = {1, 2, 3, 4, 5, 6, 7, 8}, y = {8, 7, 6, 5, 4, 3, 2, 1};

  uint16_t kept = 0;
  {
    auto a = openSession(port_, to, x, "a");
    kept = heardFrom(peer, "a");
    ASSERT_NE(kept, 0);
  }  // its connection ends: the socket waits
  auto b = openSession(port_, to, x, "b");
  EXPECT_EQ(heardFrom(peer, "b"), kept) << "a later connection with the same id";
  // b is still open at this point, so this is a takeover from a live session and not the reuse of
  // a waiting socket.
  auto c = openSession(port_, to, x, "c");
  EXPECT_EQ(heardFrom(peer, "c"), kept) << "taken over from a session still running";
  // The session that lost its socket sends nothing more and ends its connection.
  Bytes late;
  writeXudpDatagram(late, false, to, Bytes{'B'});
  ASSERT_TRUE(b->send(late));
  EXPECT_TRUE(endsWithoutAnswer(*b));
  EXPECT_TRUE(program.awaitOutput("taken over by a later connection")) << program.output();
  Bytes more;
  writeXudpDatagram(more, false, to, Bytes{'C'});
  ASSERT_TRUE(c->send(more));
  // Also shows that b's late 'B' went nowhere: it was sent earlier, and the peer would have heard
  // it before this 'C'.
  EXPECT_EQ(heardFrom(peer, "C"), kept);

  // c still holds the kept socket while d, e and f connect, so its port cannot be handed out again
  // and a different port really means a different socket.
  auto d = openSession(port_, to, y, "d");
  EXPECT_NE(heardFrom(peer, "d"), kept) << "another id";
  auto e = openSession(port_, to, XudpGlobalId{}, "e");
  EXPECT_NE(heardFrom(peer, "e"), kept) << "an all-zero id";
  auto f = openSession(port_, to, std::nullopt, "f");
  EXPECT_NE(heardFrom(peer, "f"), kept) << "no id";

  c.reset();  // after a's, the second session to end by the client's close
  // The keep time starts when the program notices the close, so the test waits for the log line
  // before it begins to sleep. The total of 2 counts the line from a's session as well.
  ASSERT_TRUE(program.awaitOutput("the client closed", 2)) << program.output();
  // The keep time and a margin of the same length, 3000 ms together, so that a slow machine does
  // not fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(kKeepMs + 1500));
  auto g = openSession(port_, to, x, "g");
  uint16_t after = heardFrom(peer, "g");
  EXPECT_NE(after, 0);
  EXPECT_NE(after, kept) << "the keep time is up";
}

TEST_F(XudpServerProgram, KeepsAtMostTheBoundOfSocketsOldestGoingFirst) {
  Program program(listenerConfig(port_, kTestUserIdText, false, 0, R"(, "udp_keep_max": 2)"));
  ASSERT_TRUE(program.awaitOutput("serving 1 listeners")) << program.output();
  UdpWitness peer;
  const auto to = Destination::ipv4(kLoopback, peer.port());
  uint16_t ports[3] = {};
  // Opens and closes three sessions under three ids with room for two kept sockets, so keeping the
  // third pushes out the first.
  for (uint8_t i = 0; i < 3; ++i) {
    std::string text(1, static_cast<char>('a' + i));
    auto client = openSession(port_, to, XudpGlobalId{1, i}, text);
    ports[i] = heardFrom(peer, text);
    client.reset();
    // Waiting for closing number i + 1 before the next round makes the order in which the sockets
    // are kept certain; without it, "oldest" would depend on timing.
    ASSERT_TRUE(program.awaitOutput("the client closed", i + 1u)) << program.output();
  }
  // The last socket kept must have survived, which shows that the bound removes from the old end.
  auto newest = openSession(port_, to, XudpGlobalId{1, 2}, "c");
  EXPECT_EQ(heardFrom(peer, "c"), ports[2]);
  auto oldest = openSession(port_, to, XudpGlobalId{1, 0}, "a");
  EXPECT_NE(heardFrom(peer, "a"), ports[0]) << "the oldest kept socket was closed";
}

TEST_F(XudpServerProgram, EndsTheConnectionOnAFrameOfMoreThan8192Bytes) {
  Program program(listenerConfig(port_, kTestUserIdText, false));
  ASSERT_TRUE(program.awaitOutput("serving 1 listeners")) << program.output();
  UdpWitness peer;
  const auto to = Destination::ipv4(kLoopback, peer.port());
  // Opens the session and waits for its datagram, so the frames below meet a session that is known
  // to work.
  auto client = openSession(port_, to, std::nullopt, "first");
  ASSERT_NE(heardFrom(peer, "first"), 0);
  Bytes out;
  // Exactly at the limit, and it must arrive whole; one byte more, further down, ends the
  // connection.
  writeXudpDatagram(out, false, to, Bytes(8192, 'x'));
  ASSERT_TRUE(client->send(out));
  auto heard = peer.next();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->data.size(), 8192u);
  out.clear();
  writeXudpDatagram(out, false, to, Bytes(8193, 'y'));
  // Sent together with the overlong frame, this small one must not be delivered: the program has
  // to stop at the bad frame, not skip it and carry on.
  writeXudpDatagram(out, false, to, Bytes{'z'});
  ASSERT_TRUE(client->send(out));
  EXPECT_TRUE(endsWithoutAnswer(*client));
  EXPECT_FALSE(peer.next(300)) << "nothing after the frame that was too long";
  EXPECT_TRUE(program.awaitOutput("more than 8192 bytes")) << program.output();
}

TEST(XudpServerConfiguration, RefusesWhatItCannotServeWithoutQuotingTheUserId) {
  const std::string id = kTestUserIdText;
  const std::string listener = R"({"address": "127.0.0.1", "port": 1, "user_id": ")" + id + "\"}";
  std::string seventeen;
  // A comma goes before each copy but the first, so the array remains valid JSON and the refusal
  // is not one of syntax.
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + listener;
  // Most entries contain the user id, which gives the program something to leak in its message.
  // Among them are an id one character too long, a host name in place of an address, port 0, a
  // path without its slash, a keep time of 0 and a bound that is not a number.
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
      R"({"listeners": [)" + listener + R"(], "udp_keep_ms": 0})",
      R"({"listeners": [)" + listener + R"(], "udp_keep_max": "many"})",
  };
  for (const std::string& config : configs) {
    Program program(config);
    // Status 1 is the program's own refusal; a failed exec would give 127 and death by a signal
    // -1. The call also reads the output to its end, so the checks below see all of it.
    EXPECT_EQ(program.exitStatus(), 1) << program.output();
    EXPECT_EQ(program.output().find(id), std::string::npos);
    // The first group of the id on its own, which catches a message that quotes only part of it.
    EXPECT_EQ(program.output().find("6b1f3c2a"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantun::proxy::testing
