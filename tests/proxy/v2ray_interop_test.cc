// Our VLESS and VMess bytes against a real server: Debian's v2ray on loopback with a freedom
// outbound to echo servers of the test. What comes back is read with our own readers, so both
// directions are checked: v2ray accepts what we seal, and we open what v2ray seals.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <string>

#include "engine/proxy/http_transport_head.h"
#include "engine/proxy/mux_frame.h"
#include "engine/proxy/vless_header.h"
#include "engine/proxy/vmess_chunk.h"
#include "engine/proxy/vmess_header.h"
#include "tests/proxy/loopback_peers.h"
#include "tests/proxy/test_ids.h"
#include "tests/proxy/v2ray_server.h"

namespace vantun::proxy {
namespace {

using testing::Client;
using testing::TcpEcho;
using testing::UdpEcho;
using testing::V2rayServer;

constexpr uint32_t kLoopback = 0x7f000001;
// 65536 bytes, one more than a 16-bit length can state, so tests gather the echo in a loop instead
// of counting on a single read or chunk.
constexpr size_t kEchoSize = 64 * 1024;

// GTEST_SKIP returns from the function it stands in, so this has to be used in the test body
// itself, before any server is started. The caller's semicolon ends the message stream.
#define SKIP_WITHOUT_V2RAY() \
  if (!testing::v2rayInstalled()) GTEST_SKIP() << "no " << testing::kV2rayPath

// Random content makes a lost, repeated or swapped piece of the echo show up in the comparison,
// which a constant fill would hide.
Bytes randomBytes(size_t size) {
  Bytes bytes(size);
  RAND_bytes(bytes.data(), static_cast<int>(size));
  return bytes;
}

// What the client has received and not yet consumed.
class Inbox {
 public:
  // Keeps a reference, so the client has to outlive the inbox.
  explicit Inbox(Client& client) : client_(client) {}

  // Runs `step` on the unconsumed bytes until it reports a value, receiving more while it asks
  // for more. `step` returns a Result<optional<T>>.
  template <class Step>
  auto next(Step step) -> std::decay_t<decltype(step(std::span<uint8_t>{}).value())> {
    while (true) {
      // The span is built anew on each turn because receiving can grow `bytes_` and move its
      // storage. The step starts over from the first unconsumed byte each time and may be given an
      // empty span.
      auto result = step(std::span<uint8_t>(bytes_.data() + at_, bytes_.size() - at_));
      // A malformed answer is reported here without stopping the test, since a fatal assertion
      // can't be used in a function that returns a value. The caller's ASSERT_TRUE on the empty
      // result does the stopping.
      if (!result) {
        ADD_FAILURE() << result.error().text;
        return std::nullopt;
      }
      // Nothing is consumed here: the caller passes the size it learns from the value to
      // consume(). Without that call the next step would parse the same bytes again.
      if (result->has_value()) return std::move(result.value());
      // The inbox relies on receive() appending to `bytes_`, so a partial message is completed by
      // later reads. A closed or failed connection gives an empty result, with no failure recorded
      // here.
      if (client_.receive(bytes_) <= 0) return std::nullopt;
    }
  }
  // Only moves the offset and erases nothing, so views into the consumed bytes stay valid until
  // the next receive. `n` must not exceed pending(), or the unsigned subtractions would wrap.
  void consume(size_t n) { at_ += n; }
  size_t pending() const { return bytes_.size() - at_; }
  // The span is valid until the next receive, which may reallocate the buffer.
  std::span<uint8_t> rest() { return {bytes_.data() + at_, bytes_.size() - at_}; }
  bool receive() { return client_.receive(bytes_) > 0; }

 private:
  Client& client_;
  Bytes bytes_;
  size_t at_ = 0;
};

// Reads the HTTP transport's response head when `http`.
bool readHttpHead(Inbox& inbox, bool http) {
  // A plain connection has no head, so this counts as success and callers can assert the result
  // for both transports.
  if (!http) return true;
  auto size = inbox.next([](std::span<uint8_t> b) { return readHttpResponseHead(b); });
  if (!size) return false;
  // Consumes the head only: proxy bytes that came in the same read stay in the inbox for the next
  // step.
  inbox.consume(*size);
  return true;
}

// Has to be called before the proxy header is written, because the head is appended to `out` and
// must come first on the wire.
void writeHead(Bytes& out, bool http, const char* host = "a.test") {
  if (http) writeHttpRequestHead(out, "", host);
}

struct Transport {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  bool http;
  const char* host;  // the server lists "a.test" and "b.test"
};

class VlessTcp : public ::testing::TestWithParam<Transport> {};

TEST_P(VlessTcp, EchoesThroughV2ray) {
  SKIP_WITHOUT_V2RAY();
  const bool http = GetParam().http;
  TcpEcho echo;
  // Picked before the server starts, because both the configuration and the server object need it.
  uint16_t port = testing::freeLoopbackPort();
  V2rayServer server(testing::vlessInbound(port, testing::kTestUserIdText, http), port);
  ASSERT_TRUE(server.ok());

  Client client(port);
  ASSERT_TRUE(client.connected());
  Bytes payload = randomBytes(kEchoSize);
  Bytes out;
  writeHead(out, http, GetParam().host);
  writeVlessRequest(out, testing::testUserId(), VlessCommand::tcp,
                    Destination::ipv4(kLoopback, echo.port()));
  putBytes(out, payload);  // the payload goes with the header, without waiting
  ASSERT_TRUE(client.send(out));

  Inbox inbox(client);
  ASSERT_TRUE(readHttpHead(inbox, http));
  auto header = inbox.next([](std::span<uint8_t> b) { return readVlessResponse(b); });
  ASSERT_TRUE(header);
  inbox.consume(*header);
  // After the header the VLESS body is the bare stream, so bytes are counted rather than parsed.
  // The loop ends when enough have come or when the connection gives no more.
  while (inbox.pending() < payload.size() && inbox.receive()) {
  }
  // Fails on missing and on surplus bytes, and has to be fatal: the comparison below reads
  // payload.size() bytes from the inbox without a bound of its own.
  ASSERT_EQ(inbox.pending(), payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), inbox.rest().begin()));
}

// v2ray checks the request's path only: a Host outside its list is served as well.
INSTANTIATE_TEST_SUITE_P(Transports, VlessTcp,
                         ::testing::Values(Transport{"plain", false, ""},
                                           Transport{"http", true, "b.test"},
                                           Transport{"http_unlisted_host", true, "c.test"}),
                         [](const auto& param) { return param.param.name; });

class VmessTcp : public ::testing::TestWithParam<VmessSecurity> {};

TEST_P(VmessTcp, EchoesThroughV2rayOverHttp) {
  SKIP_WITHOUT_V2RAY();
  TcpEcho echo;
  uint16_t port = testing::freeLoopbackPort();
  V2rayServer server(testing::vmessInbound(port, testing::kTestUserIdText, true), port);
  ASSERT_TRUE(server.ok());

  Client client(port);
  ASSERT_TRUE(client.connected());
  Bytes payload = randomBytes(kEchoSize);
  Bytes out;
  writeHead(out, true);
  Key16 cmdKey = vmessCmdKey(testing::testUserId());
  // Keep the returned request: its keys, security and response check are needed to seal the body
  // and to open the answer.
  VmessRequest request = sealNewVmessRequest(out, cmdKey, VmessCommand::tcp,
                                             Destination::ipv4(kLoopback, echo.port()), GetParam());
  VmessChunkSealer sealer(request.security, request.bodyKey, request.bodyIv);
  sealer.seal(payload, out);
  ASSERT_TRUE(client.send(out));

  Inbox inbox(client);
  ASSERT_TRUE(readHttpHead(inbox, true));
  auto response = inbox.next([&](std::span<uint8_t> b) {
    return openVmessResponse(request.bodyKey, request.bodyIv, request.responseCheck, b);
  });
  ASSERT_TRUE(response);
  inbox.consume(response->size);
  // The answer's body has its own key and IV, both derived from the request's. One opener serves
  // the whole stream, as chunks have to be opened in the order they were sealed.
  VmessChunkOpener opener(request.security, responseKey(request.bodyKey),
                          responseIv(request.bodyIv));
  Bytes echoed;
  // v2ray may cut the echo into chunks at other places than our sealer did, so only the joined
  // bytes are compared.
  while (echoed.size() < payload.size()) {
    auto chunk = inbox.next([&](std::span<uint8_t> b) { return opener.open(b); });
    ASSERT_TRUE(chunk);
    // An end chunk before the full echo has come means the stream was cut short.
    ASSERT_FALSE(chunk->end);
    echoed.insert(echoed.end(), chunk->plaintext.begin(), chunk->plaintext.end());
    inbox.consume(chunk->size);
  }
  // Compared as a bool so that a mismatch doesn't print both 64 KiB buffers.
  EXPECT_TRUE(echoed == payload);

  // Our end chunk closes the echo's connection; v2ray ends its stream with an end chunk too.
  out.clear();
  // Uses the sealer that sealed the payload, since the end chunk continues the same chunk
  // sequence. `out` was emptied first, or the whole request would be sent again.
  sealer.sealEnd(out);
  ASSERT_TRUE(client.send(out));
  // v2ray 4.34 then closes the connection without an end chunk of its own: an end of stream
  // after a whole chunk is the end too.
  Bytes tail;
  EXPECT_EQ(client.receive(tail), 0);
  EXPECT_TRUE(tail.empty());
}

INSTANTIATE_TEST_SUITE_P(Securities, VmessTcp,
                         ::testing::Values(VmessSecurity::aes128Gcm,
                                           VmessSecurity::chacha20Poly1305, VmessSecurity::none),
                         [](const auto& param) {
                           // Test names must differ within the suite, so a newly added security
                           // needs its own case here rather than the default.
                           switch (param.param) {
                             case VmessSecurity::aes128Gcm:
                               return "aes";
                             case VmessSecurity::chacha20Poly1305:
                               return "chacha";
                             default:
                               return "none";
                           }
                         });

TEST(VmessUdp, OneDatagramPerChunk) {
  SKIP_WITHOUT_V2RAY();
  UdpEcho echo;
  uint16_t port = testing::freeLoopbackPort();
  V2rayServer server(testing::vmessInbound(port, testing::kTestUserIdText, false), port);
  ASSERT_TRUE(server.ok());
  Client client(port);
  ASSERT_TRUE(client.connected());
  Bytes out;
  VmessRequest request =
      sealNewVmessRequest(out, vmessCmdKey(testing::testUserId()), VmessCommand::udp,
                          Destination::ipv4(kLoopback, echo.port()), VmessSecurity::aes128Gcm);
  VmessChunkSealer sealer(request.security, request.bodyKey, request.bodyIv);
  // The last one is larger than a usual 1500-byte Ethernet packet, so a large datagram is shown to
  // stay whole too.
  const std::string datagrams[] = {"first", "second", std::string(2000, 'u')};
  // One seal() call per datagram, because the chunk's bounds are the datagram's bounds: sealing
  // "first" and "second" together would make a single datagram of them.
  for (const auto& d : datagrams) sealer.seal(label(d), out);
  ASSERT_TRUE(client.send(out));

  Inbox inbox(client);
  auto response = inbox.next([&](std::span<uint8_t> b) {
    return openVmessResponse(request.bodyKey, request.bodyIv, request.responseCheck, b);
  });
  ASSERT_TRUE(response);
  inbox.consume(response->size);
  VmessChunkOpener opener(request.security, responseKey(request.bodyKey),
                          responseIv(request.bodyIv));
  for (const auto& d : datagrams) {
    auto chunk = inbox.next([&](std::span<uint8_t> b) { return opener.open(b); });
    ASSERT_TRUE(chunk);
    // The exact match also catches merged or split datagrams: "first" has to come back as
    // "echo:first", and the 2000-byte one as 2005 bytes.
    EXPECT_EQ(std::string(chunk->plaintext.begin(), chunk->plaintext.end()), "echo:" + d);
    inbox.consume(chunk->size);
  }
}

TEST(VlessUdp, LengthPrefixedDatagrams) {
  SKIP_WITHOUT_V2RAY();
  UdpEcho echo;
  uint16_t port = testing::freeLoopbackPort();
  V2rayServer server(testing::vlessInbound(port, testing::kTestUserIdText, false), port);
  ASSERT_TRUE(server.ok());
  Client client(port);
  ASSERT_TRUE(client.connected());
  Bytes out;
  writeVlessRequest(out, testing::testUserId(), VlessCommand::udp,
                    Destination::ipv4(kLoopback, echo.port()));
  const std::string datagrams[] = {"first", "second", std::string(2000, 'u')};
  // In VLESS the body has no chunks, so each datagram carries its own length, and this is what
  // keeps neighbours in the same send apart.
  for (const auto& d : datagrams) writeVlessDatagram(out, label(d));
  ASSERT_TRUE(client.send(out));

  Inbox inbox(client);
  auto header = inbox.next([](std::span<uint8_t> b) { return readVlessResponse(b); });
  ASSERT_TRUE(header);
  inbox.consume(*header);
  for (const auto& d : datagrams) {
    auto datagram = inbox.next([](std::span<uint8_t> b) {
      // Wrapped so that the step has the Result type next() needs; an incomplete datagram is still
      // an empty optional and makes it receive more.
      return vantrelo::Result<std::optional<VlessDatagram>>(readVlessDatagram(b));
    });
    ASSERT_TRUE(datagram);
    EXPECT_EQ(std::string(datagram->data.begin(), datagram->data.end()), "echo:" + d);
    inbox.consume(datagram->size);
  }
}

// v2ray 4.34 takes command 3 with XUDP's frames, but answers every datagram from the session's
// first destination with 4-byte keep frames: only the framing can be checked against it.
TEST(VlessXudp, FramesRoundTripThroughV2ray) {
  SKIP_WITHOUT_V2RAY();
  UdpEcho echo;
  uint16_t port = testing::freeLoopbackPort();
  V2rayServer server(testing::vlessInbound(port, testing::kTestUserIdText, false), port);
  ASSERT_TRUE(server.ok());
  Client client(port);
  ASSERT_TRUE(client.connected());
  const Destination first = Destination::ipv4(kLoopback, echo.port());
  Bytes out;
  writeVlessRequest(out, testing::testUserId(), VlessCommand::mux, first);
  // The flag is set for the first datagram only; the second goes on in the same session.
  writeXudpDatagram(out, true, first, label("one"));
  writeXudpDatagram(out, false, first, label("two"));
  ASSERT_TRUE(client.send(out));

  Inbox inbox(client);
  auto header = inbox.next([](std::span<uint8_t> b) { return readVlessResponse(b); });
  ASSERT_TRUE(header);
  inbox.consume(*header);
  std::vector<std::string> replies;
  // Counts datagrams, not frames, so frames that carry no datagram are passed over without ending
  // the loop early.
  while (replies.size() < 2) {
    auto frame = inbox.next([](std::span<uint8_t> b) { return readMuxFrame(b); });
    ASSERT_TRUE(frame);
    inbox.consume(frame->size);
    // `first` is passed in because a reply frame may name no source of its own; the reply then
    // takes this destination as its source.
    XudpReply reply = interpretXudpReply(*frame, first);
    ASSERT_NE(reply.kind, XudpReply::Kind::end);
    if (reply.kind == XudpReply::Kind::datagram) {
      EXPECT_FALSE(frame->head.address);  // 4-byte metadata: "from the first destination"
      EXPECT_EQ(reply.source, first);
      replies.emplace_back(reply.data.begin(), reply.data.end());
    }
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"echo:one", "echo:two"}));
}

// A request v2ray refuses gets no answer: the connection is closed or left silent.
void expectNoAnswer(Client& client) {
  Bytes received;
  // Ends on a close or when receive gives up. A server that stays silent is noticed only by the
  // latter.
  while (client.receive(received) > 0) {
  }
  EXPECT_TRUE(received.empty()) << received.size() << " bytes";
}

TEST(V2rayRefuses, WrongUserIdAndWrongPath) {
  SKIP_WITHOUT_V2RAY();
  TcpEcho echo;
  UserId other = testing::testUserId();
  // Flipping one bit gives an id that differs from the configured one whatever the test id is,
  // while its length stays right.
  other[5] ^= 0x40;
  const Destination target = Destination::ipv4(kLoopback, echo.port());
  {
    uint16_t port = testing::freeLoopbackPort();
    V2rayServer server(testing::vmessInbound(port, testing::kTestUserIdText, false), port);
    ASSERT_TRUE(server.ok());
    Client client(port, 3000);
    Bytes out;
    // The returned request is dropped, as there is no answer to open with it.
    sealNewVmessRequest(out, vmessCmdKey(other), VmessCommand::tcp, target,
                        VmessSecurity::aes128Gcm);
    ASSERT_TRUE(client.send(out));
    expectNoAnswer(client);
  }
  {
    uint16_t port = testing::freeLoopbackPort();
    V2rayServer server(testing::vlessInbound(port, testing::kTestUserIdText, false), port);
    ASSERT_TRUE(server.ok());
    Client client(port, 3000);
    Bytes out;
    writeVlessRequest(out, other, VlessCommand::tcp, target);
    // Gives the server something to echo, so a request that was wrongly accepted would produce an
    // answer.
    putText(out, "hello");
    ASSERT_TRUE(client.send(out));
    expectNoAnswer(client);
  }
  {
    uint16_t port = testing::freeLoopbackPort();
    V2rayServer server(testing::vlessInbound(port, testing::kTestUserIdText, true), port);
    ASSERT_TRUE(server.ok());
    Client client(port, 2000);
    Bytes out;
    // The user id and the Host are both ones the server knows, which leaves the path as the only
    // reason for a refusal.
    writeHttpRequestHead(out, "/other", "a.test");
    writeVlessRequest(out, testing::testUserId(), VlessCommand::tcp, target);
    putText(out, "hello");
    ASSERT_TRUE(client.send(out));
    expectNoAnswer(client);
  }
}

}  // namespace
}  // namespace vantun::proxy
