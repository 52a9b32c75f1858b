// The document's routing carried out by the real engine: `vantun run --log-level info` on the
// assembled test document of variant 0 (R2 198.18.0.54, N1 198.19.0.0/16, N2 198.20.0.0/16, the
// platform hosts under game.example) in the client namespace, dnsmasq as R2 in the internet
// namespace. Where a connection goes is read from the engine's connection log; "proxy" has no
// protocol in this build, so what goes there is refused after the log line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "lab.h"
#include "peers.h"
#include "tests/engine_reader/test_documents.h"
#include "tests/engine_sniff/quic_seal.h"

namespace vantun {
namespace {

using namespace std::chrono_literals;
using vantrelo::netns::kServerAddress;
using vantrelo::netns::Lab;

constexpr const char* kR2 = "198.18.0.54";
constexpr const char* kOutside = "198.18.1.10";  // in no listed network
constexpr const char* kProxyHost = "edge1.proxy.example.test";
constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
constexpr size_t kDownloadSize = 64 << 20;
// A script that holds its sockets a second must not fork after opening them: a child holds
// them too until it closes them, and the engine may name that child (renamed by its exec) as
// the owner. The one child is started first; the wait is a builtin reading from it.
const std::string kNoChildLater = "exec 5< <(sleep 1.5); ";
const std::string kHoldWithoutChildren = "read -t 1 -u 5; true";

// A TLS ClientHello handshake message naming `host`, as a client puts it in QUIC CRYPTO frames.
std::vector<uint8_t> clientHello(const std::string& host) {
  std::vector<uint8_t> sni = {0, 0};  // extension type server_name
  auto push16 = [](std::vector<uint8_t>& out, size_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
  };
  push16(sni, host.size() + 5);
  push16(sni, host.size() + 3);
  sni.push_back(0);
  push16(sni, host.size());
  sni.insert(sni.end(), host.begin(), host.end());
  std::vector<uint8_t> body = {3, 3};
  body.insert(body.end(), 32, 7);  // random
  body.push_back(0);               // no session id
  push16(body, 2);
  body.insert(body.end(), {0x13, 0x01});
  body.insert(body.end(), {1, 0});  // null compression
  push16(body, sni.size());
  body.insert(body.end(), sni.begin(), sni.end());
  std::vector<uint8_t> hello = {1, 0};
  push16(hello, body.size());
  hello.insert(hello.end(), body.begin(), body.end());
  return hello;
}

std::vector<uint8_t> quicInitial(const std::string& host) {
  auto frames = testing::cryptoFrame(0, clientHello(host));
  frames.resize(1150, 0);  // PADDING, as clients fill an Initial
  const std::vector<uint8_t> dcid = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> scid = {9, 9, 9, 9};
  return testing::sealClientInitial(1, dcid, scid, 0, frames);
}

// The resolver a program finds in its resolv.conf. The machine's own is not used: the test sends
// only to addresses of its own ranges, and the client namespace has a resolver of that range.
constexpr const char* kConfiguredResolver = "203.0.113.53";

class EngineRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantrelo::netns::canMakeNamespaces()) GTEST_SKIP() << "needs root for namespaces";
    if (access(kDnsmasq, X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
    auto created = Lab::create();
    ASSERT_TRUE(created) << created.error().text;
    lab_ = std::move(created.value());
    for (const char* address : {kR2, kOutside}) {
      auto added = lab_->exec(lab_->internet(),
                              {"ip", "addr", "add", std::string(address) + "/32", "dev", "lo"});
      ASSERT_EQ(added.status, 0) << added.output;
    }
    auto dnsmasq =
        lab_->spawn(lab_->internet(), {kDnsmasq, "--no-daemon", "--conf-file=/dev/null",
                                       "--listen-address=" + std::string(kR2), "--bind-interfaces",
                                       "--no-resolv", "--no-hosts", "--pid-file=", "--log-queries",
                                       "--log-facility=-", "--local=/test/", "--local=/example/",
                                       "--local-ttl=60", "--host-record=multi.test,198.18.3.1",
                                       "--host-record=" + std::string(kProxyHost) + ",198.18.2.2"});
    ASSERT_TRUE(dnsmasq);
    dnsmasq_ = *dnsmasq;
    std::string document =
        testing::replaced(testing::testDocument(0), "SERVER_ADDR_PLACEHOLDER", kProxyHost);
    auto engine =
        lab_->spawn(lab_->client(), {VANTUN_PATH, "run", "--log-level", "info", "-"}, document);
    ASSERT_TRUE(engine);
    engine_ = *engine;
    for (int i = 0; i < 500; ++i) {
      if (lab_->exec(lab_->client(), {"ip", "rule", "show"}).output.find("lookup") !=
              std::string::npos &&
          log().find("started") != std::string::npos)
        break;
      ASSERT_TRUE(lab_->running(engine_)) << log();
      std::this_thread::sleep_for(20ms);
    }
  }

  void TearDown() override {
    if (lab_ && engine_ > 0) {
      ::kill(engine_, SIGTERM);
      EXPECT_EQ(lab_->wait(engine_, 30s), 0) << log();
    }
    lab_.reset();
  }

  std::string log() { return engine_ > 0 ? lab_->output(engine_) : ""; }
  std::string r2Log() { return lab_->output(dnsmasq_); }

  // Waits for a connection log line matching `pattern`.
  bool logged(const std::string& pattern) {
    std::regex wanted(pattern);
    for (int i = 0; i < 100; ++i) {
      if (std::regex_search(log(), wanted)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string dig(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"dig", "+tries=1", "+time=8"};
    argv.insert(argv.end(), args.begin(), args.end());
    return lab_->exec(lab_->client(), argv).output;
  }

  // Runs a shell command in the client namespace as the program at `program`.
  void runAs(const std::string& program, const std::string& script, const std::string& argv0) {
    std::string command = "exec -a '" + argv0 + "' " + program + " -c '" + script + "'";
    lab_->exec(lab_->client(), {"bash", "-c", command});
  }

  std::unique_ptr<Lab> lab_;
  pid_t engine_ = -1;
  pid_t dnsmasq_ = -1;
};

TEST_F(EngineRouting, AnswersEveryQueryThroughR2OverUdpAndTcp) {
  std::vector<std::string> servers = {"198.18.77.77"};  // nothing listens there
  servers.push_back(kConfiguredResolver);
  for (const auto& server : servers) {
    for (const char* transport : {"+notcp", "+tcp"}) {
      SCOPED_TRACE(server + " " + transport);
      auto out = dig({"@" + server, transport, "multi.test", "A"});
      EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out << log();
      EXPECT_NE(out.find("198.18.3.1"), std::string::npos) << out;
      EXPECT_NE(out.find("SERVER: " + server + "#53"), std::string::npos) << out;
    }
  }
  EXPECT_TRUE(
      logged(R"(tcp 172\.18\.0\.\d+:\d+ -> 198\.18\.77\.77:53 \[dns\].* rule 1 => dns-out)"))
      << log();
  EXPECT_TRUE(
      logged(R"(udp 172\.18\.0\.\d+:\d+ -> 198\.18\.77\.77:53 \[dns\].* rule 1 => dns-out)"))
      << log();
  EXPECT_NE(r2Log().find("query[A] multi.test from 198.18.0.2"), std::string::npos) << r2Log();

  // The proxy server's name, as the substitution leaves it: DNS rule 1, R2 directly.
  auto out = dig({"@198.18.77.77", kProxyHost, "A"});
  EXPECT_NE(out.find("198.18.2.2"), std::string::npos) << out << log();
  EXPECT_NE(r2Log().find(std::string("query[A] ") + kProxyHost), std::string::npos) << r2Log();
}

// Sixteen resolvers at once, each opening a new socket for every query as the C library's does,
// so that every query is a new UDP flow: none may be lost (a lost one costs its program the
// resolver's time-out), and none starves.
TEST_F(EngineRouting, LosesNoQueryOfResolversThatOpenASocketPerQuery) {
  const std::string resolvers = R"(
import os, socket, struct, sys, time
server, seconds, processes = (sys.argv[1], 53), float(sys.argv[2]), int(sys.argv[3])
def resolve(worker):
    answered = lost = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ident = (answered + lost) & 0xffff
        name = b"".join(bytes([len(l)]) + l for l in [b"q%d" % (answered + lost), b"w%d" % worker, b"test"])
        query = struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + name + b"\0" + struct.pack("!HH", 1, 1)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(2)
        s.sendto(query, server)
        try:
            while True:
                reply = s.recv(512)
                if len(reply) >= 2 and struct.unpack("!H", reply[:2])[0] == ident:
                    answered += 1
                    break
        except socket.timeout:
            lost += 1
        s.close()
    return answered, lost
children = []
for worker in range(processes):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, b"%d %d" % resolve(worker))
        os._exit(0)
    os.close(w)
    children.append((pid, r))
for pid, r in children:
    print(os.read(r, 64).decode())
    os.waitpid(pid, 0)
)";
  auto run =
      lab_->exec(lab_->client(), {"/usr/bin/python3", "-c", resolvers, "198.18.77.77", "4", "16"});
  ASSERT_EQ(run.status, 0) << run.output;
  std::istringstream lines(run.output);
  int processes = 0, lost = 0, fewest = -1;
  for (int answered, missed; lines >> answered >> missed; ++processes) {
    lost += missed;
    fewest = fewest < 0 ? answered : std::min(fewest, answered);
  }
  std::printf("16 resolvers, a socket per query, 4 s: fewest answered by one %d, lost %d\n", fewest,
              lost);
  EXPECT_EQ(processes, 16) << run.output;
  EXPECT_EQ(lost, 0) << run.output;
  // Every one of them was answered all along, not only the lucky few.
  EXPECT_GE(fewest, 20) << run.output;
}

TEST_F(EngineRouting, AnswersSrvAndLanQueriesAtOnceWithoutAskingR2) {
  for (auto args : {std::vector<std::string>{"@198.18.77.77", "multi.test", "SRV"},
                    std::vector<std::string>{"@198.18.77.77", "+tcp", "printer.lan", "A"},
                    std::vector<std::string>{"@198.18.77.77", "any.test", "TYPE32"}}) {
    auto out = dig(args);
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out << log();
    EXPECT_NE(out.find("ANSWER: 0"), std::string::npos) << out;
  }
  auto seen = r2Log();
  EXPECT_EQ(seen.find("printer.lan"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("query[SRV]"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("any.test"), std::string::npos) << seen;
}

TEST_F(EngineRouting, SendsN1AndUnmatchedDirectlyAndPassesTheFirstBytesOnUnchanged) {
  // A server that speaks first: the engine waits its short bound, then relays every byte.
  vantrelo::netns::BlobServer server(*lab_, kDownloadSize);
  auto hash = vantrelo::netns::downloadHash(*lab_, lab_->client(), kServerAddress, server.port());
  ASSERT_TRUE(hash) << hash.error().text << log();
  EXPECT_EQ(*hash, vantrelo::netns::sha256Hex(vantrelo::netns::blob(kDownloadSize)));
  EXPECT_TRUE(logged(R"(tcp 172\.18\.0\.\d+:\d+ -> 198\.19\.0\.10:\d+ rule 3 => direct)")) << log();

  // A client that speaks first (HTTP) to an unmatched address: final, and the request reaches
  // the server byte for byte.
  int listener = lab_->within(lab_->internet(), [] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(8080);
    inet_pton(AF_INET, kOutside, &at.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  ASSERT_GE(listener, 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: other.example\r\nX-Check: 1\r\n\r\n";
  std::string got;
  std::thread reader([&] {
    int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    timeval timeout{10, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[512];
    ssize_t n;
    while (got.size() < request.size() && (n = ::recv(connection, buffer, sizeof buffer, 0)) > 0)
      got.append(buffer, static_cast<size_t>(n));
    ::close(connection);
  });
  lab_->exec(lab_->client(),
             {"bash", "-c",
              "exec 3<>/dev/tcp/" + std::string(kOutside) + "/8080; printf '" +
                  "GET / HTTP/1.1\\r\\nHost: other.example\\r\\nX-Check: 1\\r\\n\\r\\n" +
                  "' >&3; sleep 0.5"});
  ::shutdown(listener, SHUT_RDWR);
  reader.join();
  ::close(listener);
  EXPECT_TRUE(logged(
      R"(tcp 172\.18\.0\.\d+:\d+ -> 198\.18\.1\.10:8080 \[http other\.example\].* final => direct)"))
      << log();
  EXPECT_EQ(got, request);
}

TEST_F(EngineRouting, RefusesNetbiosAndMulticastFromUnlistedProcesses) {
  lab_->exec(lab_->client(), {"bash", "-c",
                              kNoChildLater + "exec 4>/dev/udp/" + std::string(kOutside) +
                                  "/137; echo x >&4; " + kHoldWithoutChildren});
  lab_->exec(lab_->client(), {"bash", "-c", "echo x > /dev/udp/224.0.0.251/5353"});
  lab_->exec(lab_->client(), {"bash", "-c", "echo x > /dev/udp/224.0.0.251/9999"});
  EXPECT_TRUE(logged(
      R"(udp 172\.18\.0\.\d+:\d+ -> 198\.18\.1\.10:137 process bash \(\d+\) rule 6 => block)"))
      << log();
  EXPECT_TRUE(logged(R"(udp 172\.18\.0\.\d+:\d+ -> 224\.0\.0\.251:5353 .*rule 6 => block)"))
      << log();
  EXPECT_TRUE(logged(R"(udp 172\.18\.0\.\d+:\d+ -> 224\.0\.0\.251:9999 .*rule 7 => block)"))
      << log();
  // Refusing is what the rules ask: nothing to warn about.
  EXPECT_EQ(log().find("WARN"), std::string::npos) << log();
}

TEST_F(EngineRouting, RoutesPlatformHostsToTheProxyEvenInN1) {
  // TLS server name (openssl's ClientHello), HTTP Host, QUIC server name.
  lab_->exec(lab_->client(),
             {"bash", "-c",
              "timeout 5 openssl s_client -connect 198.19.0.10:443 -servername h1.game.example "
              "</dev/null"});
  EXPECT_TRUE(logged(
      R"(tcp 172\.18\.0\.\d+:\d+ -> 198\.19\.0\.10:443 \[tls h1\.game\.example\] rule 2 => proxy)"))
      << log();
  lab_->exec(lab_->client(), {"bash", "-c",
                              "exec 3<>/dev/tcp/198.19.0.10/80; printf 'GET / HTTP/1.1\\r\\nHost: "
                              "Game.Example\\r\\n\\r\\n' >&3"});
  EXPECT_TRUE(logged(
      R"(tcp 172\.18\.0\.\d+:\d+ -> 198\.19\.0\.10:80 \[http game\.example\] rule 2 => proxy)"))
      << log();
  auto initial = quicInitial("platform.example");
  lab_->within(lab_->client(), [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(443);
    inet_pton(AF_INET, "198.19.0.10", &to.sin_addr);
    ::sendto(fd, initial.data(), initial.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    return 0;
  });
  EXPECT_TRUE(logged(
      R"(udp 172\.18\.0\.\d+:\d+ -> 198\.19\.0\.10:443 \[quic platform\.example\] rule 2 => proxy)"))
      << log();
}

TEST_F(EngineRouting, RoutesListedGameProcessesToTheProxyOverTcpAndUdp) {
  auto dir = std::filesystem::temp_directory_path() / ("vt-game-" + lab_->client());
  std::filesystem::create_directories(dir);
  auto game = dir / "FiveM_b2944_GTAProcess.exe";
  auto loader = dir / "wine64-preloader";
  std::filesystem::copy_file("/bin/bash", game);
  std::filesystem::copy_file("/bin/bash", loader);
  // Each holds its sockets open a moment, so the owner is still there when the engine looks.
  const std::string script = kNoChildLater + "exec 4>/dev/udp/" + kOutside +
                             "/135; echo x >&4; exec 3<>/dev/tcp/" + kOutside + "/9; " +
                             kHoldWithoutChildren;
  runAs(game.string(), script, "game");
  runAs(loader.string(), script, "C:\\Games\\FiveM\\FiveM_b2944_GTAProcess.exe");
  std::filesystem::remove_all(dir);
  std::regex tcp(
      R"(tcp 172\.18\.0\.\d+:\d+ -> 198\.18\.1\.10:9 process FiveM_b2944_GTAProcess\.exe \((\d+)\) rule 4 => proxy)");
  std::regex udp(
      R"(udp 172\.18\.0\.\d+:\d+ -> 198\.18\.1\.10:135 process FiveM_b2944_GTAProcess\.exe \((\d+)\) rule 4 => proxy)");
  for (const auto* wanted : {&tcp, &udp}) {
    std::set<std::string> pids;
    for (int i = 0; i < 100 && pids.size() < 2; ++i) {
      auto text = log();
      for (std::sregex_iterator it(text.begin(), text.end(), *wanted), end; it != end; ++it)
        pids.insert((*it)[1]);
      if (pids.size() < 2) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(pids.size(), 2u) << "both the copy and the Wine-style program\n" << log();
  }
}

}  // namespace
}  // namespace vantun
