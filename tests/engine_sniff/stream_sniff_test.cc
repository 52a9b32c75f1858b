// Sniffing TCP streams and DNS datagrams: a live ClientHello from openssl s_client, HTTP
// requests, DNS queries from dig, and what must not be taken for any of them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "engine/dns/dns_message.h"
#include "engine/sniff/sniff.h"
#include "engine/sniff/tls_sniffer.h"
#include "tests/engine_dns/child_process.h"
#include "tests/engine_dns/hex_bytes.h"

namespace vantun::sniff {
namespace {

using vantun::testing::ChildProcess;
using vantun::testing::fromHex;
using vantun::testing::hexFile;

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// An empty host in these two helpers means the protocol was recognised but gave no usable name.
SniffOutcome tls(std::string host) { return SniffOutcome::recognised("tls", std::move(host)); }
SniffOutcome http(std::string host) { return SniffOutcome::recognised("http", std::move(host)); }

// What openssl s_client sends first, read through a real loopback connection and sniffed as it
// arrives; nullopt when openssl is missing or nothing came.
struct Captured {
  std::vector<uint8_t> bytes;
  SniffOutcome outcome;
};
std::optional<Captured> captureClientHello(const std::vector<std::string>& extraArguments) {
  if (!vantun::testing::onPath("openssl")) return std::nullopt;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero here, so the kernel picks a free one; getsockname reads it back for the
  // client's -connect argument.
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<std::string> argv = {"openssl", "s_client", "-quiet", "-connect",
                                   "127.0.0.1:" + std::to_string(ntohs(address.sin_port))};
  argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
  // Started only once the socket listens, so the client's connection attempt cannot come too
  // early.
  ChildProcess client(argv);

  std::optional<Captured> captured;
  pollfd waiting{listener, POLLIN, 0};
  // Waits up to ten seconds for the client to connect. If it does not start or connect, the result
  // stays empty.
  if (client.started() && poll(&waiting, 1, 10000) == 1) {
    const int connection = accept(listener, nullptr, nullptr);
    // Starting from needMore lets the loop below run before any byte has been judged.
    Captured got{{}, SniffOutcome::needMore()};
    uint8_t chunk[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.outcome.status == SniffStatus::needMore &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd readable{connection, POLLIN, 0};
      // The one-second wait brings control back to the deadline check even when the client sends
      // nothing.
      if (poll(&readable, 1, 1000) != 1) continue;
      const ssize_t read = recv(connection, chunk, sizeof chunk, 0);
      // End of stream or an error keeps the bytes and the last outcome, normally needMore.
      if (read <= 0) break;
      got.bytes.insert(got.bytes.end(), chunk, chunk + read);
      // The sniffer gets the whole stream from its first byte each time, not just the new chunk.
      // Nothing is ever sent back to the client, so the loop depends on its first flight alone.
      got.outcome = sniffStream(got.bytes);
    }
    close(connection);
    // Handed back even when undecided, so that a client that connected but was not recognised
    // fails the caller's check and is not taken for a missing openssl.
    captured = std::move(got);
  }
  close(listener);
  return captured;
}

TEST(TlsSniff, ReadsTheServerNameOfARealClientHello) {
  // The mixed case is deliberate: the sniffed name must come back in lower case.
  auto captured = captureClientHello({"-servername", "Game.Example.Test"});
  if (!captured) GTEST_SKIP() << "openssl s_client is not available";
  EXPECT_EQ(captured->outcome, tls("game.example.test"));

  // Arriving a byte at a time, it waits until the hello is whole, and never guesses.
  const auto& hello = captured->bytes;
  for (size_t size = 0; size < hello.size(); ++size) {
    ASSERT_EQ(sniffStream(std::span(hello).first(size)).status, SniffStatus::needMore) << size;
  }

  // The same hello cut into many small records, as a client may send it.
  std::vector<uint8_t> split;
  // Starting at 5 drops the original record header. Each piece of up to seven bytes then gets a
  // header of its own, so the sniffer has to join handshake data across records, with even the
  // four-byte handshake header sharing a record with the body.
  for (size_t at = 5; at < hello.size(); at += 7) {
    const size_t piece = std::min<size_t>(7, hello.size() - at);
    split.insert(split.end(), {0x16, 0x03, 0x01, 0x00, static_cast<uint8_t>(piece)});
    split.insert(split.end(), hello.begin() + at, hello.begin() + at + piece);
  }
  EXPECT_EQ(sniffStream(split), tls("game.example.test"));

  auto nameless = captureClientHello({"-noservername"});
  // No skip here: the first capture has shown that openssl works, so an empty result is a failure.
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->outcome, tls(""));
}

// A ClientHello record around the given extensions block (hex, without its length).
std::vector<uint8_t> helloWith(const std::string& extensions, uint8_t handshakeType = 1) {
  // Version, 32 random bytes of 0x11, an empty session id, one cipher suite and one compression
  // method: 41 bytes before the extensions length.
  std::vector<uint8_t> body = fromHex("0303" + std::string(64, '1') + "00 0002 1301 0100");
  const auto ext = fromHex(extensions);
  body.push_back(static_cast<uint8_t>(ext.size() >> 8));
  body.push_back(static_cast<uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  // The top byte of the 24-bit handshake length is fixed at zero, so the body must stay below 64
  // KiB.
  std::vector<uint8_t> handshake = {handshakeType, 0, static_cast<uint8_t>(body.size() >> 8),
                                    static_cast<uint8_t>(body.size())};
  handshake.insert(handshake.end(), body.begin(), body.end());
  // The record length includes the four-byte handshake header. With no extensions the body is 43
  // bytes, the handshake 47 and the whole record 52.
  std::vector<uint8_t> record = {0x16, 0x03, 0x01, static_cast<uint8_t>(handshake.size() >> 8),
                                 static_cast<uint8_t>(handshake.size())};
  record.insert(record.end(), handshake.begin(), handshake.end());
  return record;
}

// server_name extension holding one host_name entry.
std::string sni(const std::string& hexName) {
  char lengths[64];
  // Two digits make a byte, so hexName must not contain spaces.
  const size_t n = hexName.size() / 2;
  // Three nested lengths: the entry adds a type byte and a two-byte length to the name, and the
  // list adds two more for its own length. For the 11 bytes of example.com that is 0010, 000e and
  // 000b.
  std::snprintf(lengths, sizeof lengths, "0000 %04zx %04zx 00 %04zx ", n + 5, n + 3, n);
  return lengths + hexName;
}

TEST(TlsSniff, TellsClientHellosFromOtherBytes) {
  const std::string example = "6578616d706c652e636f6d";  // example.com
  std::vector<uint8_t> wrongVersion = helloWith(sni(example));
  wrongVersion[1] = 0x02;
  std::vector<uint8_t> appData = helloWith(sni(example));
  appData[0] = 0x17;
  // Each case breaks one thing. The overlong extension announces 16 bytes where five follow, and
  // its lengths are those sni() would write for an 11-byte name that is not there.
  const std::pair<const char*, std::vector<uint8_t>> notTls[] = {
      {"a ServerHello", helloWith(sni(example), 2)},
      {"record version 2.x", wrongVersion},
      {"application data", appData},
      {"an empty record", fromHex("1603010000")},
      {"extensions longer than the hello", helloWith("0000 0010 000e 00 000b")},
      {"server_name twice", helloWith(sni(example) + sni(example))},
      {"an empty host_name", helloWith("0000 0005 0003 00 0000")},
      {"a first byte that is not a record", fromHex("17")},
  };
  for (const auto& [what, bytes] : notTls) {
    // Asks the TLS sniffer directly, because with the shortest inputs sniffStream may still be
    // waiting on another protocol.
    EXPECT_EQ(sniffTls(bytes).status, SniffStatus::notRecognised) << what;
    // Long enough for the other sniffers to turn it away too.
    if (bytes.size() >= 14) {
      EXPECT_EQ(sniffStream(bytes).status, SniffStatus::notRecognised) << what;
    }
  }

  // Broken structure above means not TLS at all; from here on the hello is well formed, so an
  // absent or unusable name still yields TLS with an empty host.
  EXPECT_EQ(sniffStream(helloWith(sni(example))), tls("example.com"));
  EXPECT_EQ(sniffStream(helloWith("")), tls(""));               // no server_name
  EXPECT_EQ(sniffStream(helloWith(sni("6578016d"))), tls(""));  // a control byte in the name
  // Another extension stands before server_name and has to be stepped over by its length.
  EXPECT_EQ(sniffStream(helloWith("ff01 0001 00" + sni(example))), tls("example.com"));
  // A hello announcing more than we wait for is TLS without a name.
  EXPECT_EQ(sniffStream(fromHex("1603010004 01 010000")), tls(""));
  // One or two bytes that fit the start of a handshake record are not enough to decide, unlike the
  // lone 0x17 above, which is refused at once.
  EXPECT_EQ(sniffStream(fromHex("16")).status, SniffStatus::needMore);
  EXPECT_EQ(sniffStream(fromHex("1603")).status, SniffStatus::needMore);
}

TEST(TlsSniff, DecidesByTheStreamLimit) {
  // A 16 KiB hello in 100-byte records needs more than the limit: TLS, no name, at the limit.
  std::vector<uint8_t> handshake = {1, 0, 0x40, 0x00};
  // The header announces 0x4000 bytes and exactly that many zeros follow. Their content does not
  // matter, as the limit is reached before the hello is complete.
  handshake.resize(4 + 0x4000, 0);
  std::vector<uint8_t> stream;
  // The 16388 handshake bytes make 164 records, the last of 88 bytes; their headers add 820,
  // giving a stream of 17208 bytes.
  for (size_t at = 0; at < handshake.size(); at += 100) {
    const size_t piece = std::min<size_t>(100, handshake.size() - at);
    stream.insert(stream.end(), {0x16, 0x03, 0x03, 0x00, static_cast<uint8_t>(piece)});
    stream.insert(stream.end(), handshake.begin() + at, handshake.begin() + at + piece);
  }
  // Guards the first() calls below, which must not ask for more bytes than the span has.
  ASSERT_GT(stream.size(), kStreamSniffLimit);
  // With the next check this fixes the boundary: one byte below the limit still waits, and the
  // limit itself forces the answer.
  EXPECT_EQ(sniffStream(std::span(stream).first(kStreamSniffLimit - 1)).status,
            SniffStatus::needMore);
  EXPECT_EQ(sniffStream(std::span(stream).first(kStreamSniffLimit)), tls(""));
  EXPECT_EQ(sniffStream(stream), tls(""));
}

TEST(HttpSniff, ReadsTheHostOfHttp1Requests) {
  // Host values lose port, brackets and upper case, and a complete Host line decides without
  // waiting for the blank line. A header line without a colon ends the search, so late.test is not
  // picked up. In the "\x01" literals the next character must not be a hex digit, or the compiler
  // would read it as part of the escape.
  const std::pair<std::string, SniffOutcome> cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.COM\r\n\r\n", http("example.com")},
      {"POST /api HTTP/1.1\r\nUser-Agent: t\r\nhOsT:  game.test:8080 \r\n", http("game.test")},
      {"GET / HTTP/1.1\nHost: lf.test\n\n", http("lf.test")},
      {"PUT /x HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n", http("2001:db8::1")},
      {"HEAD / HTTP/1.0\r\n\r\n", http("")},
      {"GET / HTTP/1.1\r\nHost: bad\x01name\r\n\r\n", http("")},
      {"GET / HTTP/1.1\r\nX-Broken\r\nHost: late.test\r\n\r\n", http("")},
      {"CONNECT game.test:443 HTTP/1.1\r\nHost: game.test:443\r\n\r\n", http("game.test")},
      // Not yet decided.
      {"", SniffOutcome::needMore()},
      {"GE", SniffOutcome::needMore()},
      {"GET /index.html HTT", SniffOutcome::needMore()},
      {"GET / HTTP/1.1\r\nUser-Agent: t\r\n", SniffOutcome::needMore()},
      // Not HTTP/1.x.
      {"get / HTTP/1.1\r\n", SniffOutcome::notRecognised()},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", SniffOutcome::notRecognised()},
      {"GET /\r\n", SniffOutcome::notRecognised()},
      {"GET  HTTP/1.1\r\n", SniffOutcome::notRecognised()},
      {"GET /\x01 HTTP/1.1", SniffOutcome::notRecognised()},
      {"SSH-2.0-OpenSSH_9.2\r\n", SniffOutcome::notRecognised()},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ / HTTP/1.1\r\n", SniffOutcome::notRecognised()},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", SniffOutcome::notRecognised()},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(sniffStream(bytesOf(text)), expected) << text;
  }
  // Headers that never end: HTTP without a host once the limit is reached.
  std::string endless = "GET / HTTP/1.1\r\n";
  while (endless.size() < kStreamSniffLimit) endless += "X-Filler: 0123456789\r\n";
  EXPECT_EQ(sniffStream(bytesOf(endless)), http(""));
  // The same text cut to 1000 bytes still waits, so it is the size that settles the case above,
  // not the filler headers.
  EXPECT_EQ(sniffStream(bytesOf(endless.substr(0, 1000))).status, SniffStatus::needMore);
}

TEST(DnsSniff, RecognisesQueriesOverUdpAndTcp) {
  const auto query = hexFile(std::string(VANTRELO_DNS_TESTDATA) + "/dig_query_a.hex");
  const auto reply = hexFile(std::string(VANTRELO_DNS_TESTDATA) + "/dnsmasq_cname_a.hex");
  const auto dns = SniffOutcome::recognised("dns", "");

  EXPECT_EQ(sniffDatagram(query), dns);
  EXPECT_EQ(sniffDatagram(reply).status, SniffStatus::notRecognised);
  // A datagram has no later bytes to wait for, so two bytes are refused outright, while a stream
  // that short can still be undecided.
  EXPECT_EQ(sniffDatagram(fromHex("0102")).status, SniffStatus::notRecognised);

  const auto framed = dns::frameForTcp(query);
  EXPECT_EQ(sniffStream(framed), dns);
  // The cuts fall inside the two-byte length prefix, right after it, inside the 12-byte DNS
  // header, and one byte before the end.
  for (size_t size : {size_t{1}, size_t{2}, size_t{12}, framed.size() - 1}) {
    EXPECT_EQ(sniffStream(std::span(framed).first(size)).status, SniffStatus::needMore) << size;
  }
  auto framedReply = dns::frameForTcp(reply);
  EXPECT_EQ(sniffStream(framedReply).status, SniffStatus::notRecognised);
  // Six bytes hold the length, the id and the flags. The flags already mark a response, so a reply
  // is turned away without waiting for the rest.
  EXPECT_EQ(sniffStream(std::span(framedReply).first(6)).status, SniffStatus::notRecognised);
  // The prefix alone decides: 000b announces 11 bytes, one fewer than a DNS header, and 7fff
  // announces 32767.
  EXPECT_EQ(sniffStream(fromHex("000b 1234")).status, SniffStatus::notRecognised);  // too short
  EXPECT_EQ(sniffStream(fromHex("7fff 1234")).status, SniffStatus::notRecognised);  // too long
}

}  // namespace
}  // namespace vantun::sniff
