// VMess round trips of our own sealing and opening, and every reader's refusals.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/config/check_options.h"
#include "engine/proxy/vmess_chunk.h"
#include "engine/proxy/vmess_header.h"
#include "engine/proxy/vmess_security.h"
#include "tests/proxy/test_ids.h"

namespace vantun::proxy {
namespace {

Key16 key16(uint8_t first) {
  Key16 k{};
  // Bytes count up from `first`, so key16(0x10) is 0x10 to 0x1f; different starting values give
  // different keys, and no test depends on chance.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

// A request with fixed values, so that a test compares whole structs and changes just the field it
// is about. `option` keeps the struct's own default.
VmessRequest fixedRequest() {
  VmessRequest r;
  r.bodyKey = key16(0x10);
  r.bodyIv = key16(0x40);
  r.responseCheck = 0x5a;
  r.security = VmessSecurity::chacha20Poly1305;
  r.command = VmessCommand::udp;
  r.destination = Destination::name("server.test", 30120);
  r.padding = Bytes(15, 0xab);
  return r;
}

TEST(VmessAuthId, OpensWhatItSealed) {
  Key16 cmdKey = vmessCmdKey(testing::testUserId());
  AuthId id = sealAuthId(cmdKey, 1'800'000'000, 0xdeadbeef);
  auto opened = openAuthId(cmdKey, id);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->unixTime, 1'800'000'000u);
  EXPECT_EQ(opened->random, 0xdeadbeefu);
  // The id carries a checksum inside its encrypted block. After a one-bit change the decrypted
  // checksum no longer agrees, which is also how a wrong key is noticed.
  id[15] ^= 1;
  EXPECT_FALSE(openAuthId(cmdKey, id));
}

TEST(VmessAuthId, Crc32IsIeee) {
  EXPECT_EQ(crc32(label("123456789")), 0xcbf43926u);  // the standard check value
  EXPECT_EQ(fnv1a32(label("")), 0x811c9dc5u);
  // One letter takes the hash through its xor and its multiplication once.
  EXPECT_EQ(fnv1a32(label("a")), 0xe40c292cu);
}

TEST(VmessRequestHeader, RoundTripsAndWaitsForMissingBytes) {
  Key16 cmdKey = vmessCmdKey(testing::testUserId());
  // The shortest and the longest header the fields allow, and one between.
  VmessRequest shortest = fixedRequest();
  shortest.destination = Destination::name("a", 1);
  // No padding and a one-letter name give the short end. The long end below keeps fixedRequest's
  // 15 bytes of padding and has a name of 255 letters.
  shortest.padding.clear();
  VmessRequest longest = fixedRequest();
  longest.destination = Destination::name(std::string(255, 'z'), 65535);
  for (const VmessRequest& edge : {shortest, longest}) {
    Bytes sealed;
    sealVmessRequest(sealed, cmdKey, edge, sealAuthId(cmdKey, 1, 1), VmessNonce{});
    auto opened = openVmessRequest(cmdKey, sealed);
    // The error text is asked for only when opening failed; a result that holds a value has no
    // error to read.
    ASSERT_TRUE(opened && opened->has_value()) << (opened ? "" : opened.error().text);
    EXPECT_EQ(opened->value().request, edge);
  }
  VmessRequest request = fixedRequest();
  Bytes bytes;
  sealVmessRequest(bytes, cmdKey, request, sealAuthId(cmdKey, 1'800'000'000, 7),
                   VmessNonce{1, 2, 3, 4, 5, 6, 7, 8});
  // Cuts fall inside the auth id, the sealed length, the nonce and the sealed header alike. Each
  // must yield "no value yet" rather than an error, since a reader on a socket cannot know how
  // much will arrive at once.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    auto partial = openVmessRequest(cmdKey, ByteView(bytes).first(cut));
    ASSERT_TRUE(partial) << cut << ": " << partial.error().text;
    EXPECT_FALSE(partial->has_value()) << cut;
  }
  auto opened = openVmessRequest(cmdKey, bytes);
  ASSERT_TRUE(opened && opened->has_value());
  EXPECT_EQ(opened->value().request, request);
  // The size tells the caller where the body starts; with nothing after the header it is the whole
  // buffer.
  EXPECT_EQ(opened->value().size, bytes.size());
  EXPECT_EQ(opened->value().authId.unixTime, 1'800'000'000u);
}

// Flips one bit in each byte in turn. Both an error and a result still waiting for bytes count as
// refusal here; what must not happen is that a request is opened.
TEST(VmessRequestHeader, AnyChangedByteIsRefused) {
  Key16 cmdKey = vmessCmdKey(testing::testUserId());
  Bytes bytes;
  sealVmessRequest(bytes, cmdKey, fixedRequest(), sealAuthId(cmdKey, 1'800'000'000, 7),
                   VmessNonce{});
  for (size_t at = 0; at < bytes.size(); ++at) {
    Bytes bad = bytes;
    bad[at] ^= 0x01;
    auto opened = openVmessRequest(cmdKey, bad);
    EXPECT_FALSE(opened && opened->has_value()) << at;
  }
}

TEST(VmessRequestHeader, FreshRequestsDifferEachTime) {
  Key16 cmdKey = vmessCmdKey(testing::testUserId());
  Bytes a, b;
  // The function makes up the body key itself and returns the request it sealed, since the sender
  // needs those values to seal the body and to open the response. Reopening the bytes must
  // therefore give exactly the returned struct.
  VmessRequest ra = sealNewVmessRequest(a, cmdKey, VmessCommand::tcp,
                                        Destination::ipv4(0xc6120001, 80), VmessSecurity::none);
  VmessRequest rb = sealNewVmessRequest(b, cmdKey, VmessCommand::tcp,
                                        Destination::ipv4(0xc6120001, 80), VmessSecurity::none);
  EXPECT_NE(a, b);
  EXPECT_NE(ra.bodyKey, rb.bodyKey);
  auto opened = openVmessRequest(cmdKey, a);
  ASSERT_TRUE(opened && opened->has_value());
  EXPECT_EQ(opened->value().request, ra);
  EXPECT_EQ(ra.option, kVmessClientOption);
}

TEST(VmessResponseHeader, RoundTripsAndChecksV) {
  VmessResponse response;
  response.responseCheck = 0x5a;
  response.option = 1;
  response.command = 0;
  Bytes bytes;
  Key16 key = key16(1), iv = key16(2);
  sealVmessResponse(bytes, key, iv, response);
  bytes.push_back('d');  // the first chunk follows
  // The bound leaves out the 'd': for a sealed response of N bytes the buffer has N + 1, and the
  // cuts run from 0 to N - 1. A cut at N would be a whole response and would open.
  for (size_t cut = 0; cut + 1 < bytes.size(); ++cut) {
    auto partial = openVmessResponse(key, iv, 0x5a, ByteView(bytes).first(cut));
    ASSERT_TRUE(partial) << cut;
    EXPECT_FALSE(partial->has_value()) << cut;
  }
  auto opened = openVmessResponse(key, iv, 0x5a, bytes);
  ASSERT_TRUE(opened && opened->has_value());
  // The 'd' belongs to the body, so the reported size must stop just before it.
  EXPECT_EQ(opened->value().size, bytes.size() - 1);
  EXPECT_EQ(opened->value().option, 1);

  EXPECT_FALSE(openVmessResponse(key, iv, 0x5b, bytes));       // another request's V
  EXPECT_FALSE(openVmessResponse(key16(9), iv, 0x5a, bytes));  // another body key
  // The 'd' is not changed, as the header does not cover it. Unlike the request test, this one
  // demands an error: a damaged length must not leave the client waiting for bytes that never
  // come.
  for (size_t at = 0; at + 1 < bytes.size(); ++at) {
    Bytes bad = bytes;
    bad[at] ^= 0x80;
    EXPECT_FALSE(openVmessResponse(key, iv, 0x5a, bad)) << at;
  }
}

TEST(VmessResponseHeader, CommandDataMustFillTheHeader) {
  VmessResponse response;
  response.responseCheck = 1;
  // 255 bytes is the most a one-byte length can state, so this is the fullest command data a
  // response can carry.
  response.commandData = Bytes(255, 3);
  Bytes bytes;
  sealVmessResponse(bytes, key16(1), key16(2), response);
  auto opened = openVmessResponse(key16(1), key16(2), 1, bytes);
  ASSERT_TRUE(opened && opened->has_value());
  EXPECT_EQ(opened->value().commandData.size(), 255u);
}

// One run of the chunk tests: the cipher, and the option bits that both sealer and opener must be
// given alike.
struct ChunkCase {
  VmessSecurity security;
  uint8_t option;
};

class VmessChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(VmessChunks, RoundTripInPiecesOfAnySize) {
  const auto [security, option] = GetParam();
  VmessChunkSealer sealer(security, key16(3), key16(4), option);
  // The sizes stand around the limit of one chunk: well below it, exactly full, and one byte over,
  // which needs a second chunk. 40000 bytes spread over at least three, as a chunk length stays
  // within 2^14.
  const size_t sizes[] = {1, 100, sealer.maxPlaintext(), sealer.maxPlaintext() + 1, 40000};
  Bytes stream;
  Bytes sent;
  for (size_t size : sizes) {
    Bytes plain(size);
    // The pattern depends on both position and size, so lost, repeated or swapped chunks show up
    // in the final comparison. The cast keeps the low byte: i = 40 in the 100-byte piece gives
    // 380, stored as 124.
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 7 + size);
    size_t before = stream.size();
    sealer.seal(plain, stream);
    // Global padding adds a varying number of bytes to each chunk, so an exact size can be
    // predicted only without it.
    if (!(option & kVmessOptionGlobalPadding)) {
      EXPECT_EQ(stream.size() - before, sealer.sealedSize(size));
    }
    sent.insert(sent.end(), plain.begin(), plain.end());
  }
  sealer.sealEnd(stream);

  // Feed the opener growing windows, as a socket would.
  VmessChunkOpener opener(security, key16(3), key16(4), option);
  Bytes received;
  bool ended = false;
  // `consumed` counts the bytes of chunks already opened and `window` marks how much of the stream
  // has arrived. What lies between them is handed to the opener again with each growth.
  size_t consumed = 0;
  size_t window = 0;
  while (!ended) {
    // Growing by 997 bytes (997, 1994, 2991 and so on) puts the cuts at shifting places within
    // chunks, lengths included; the minimum stops the window at the end of the stream.
    window = std::min(stream.size(), window + 997);
    std::span<uint8_t> input(stream.data() + consumed, window - consumed);
    while (true) {
      auto chunk = opener.open(input);
      ASSERT_TRUE(chunk) << chunk.error().text;
      // The chunk is incomplete. The same bytes come again with more behind them, so the opener
      // must not have moved on to the next chunk.
      if (!chunk->has_value()) break;
      received.insert(received.end(), chunk->value().plaintext.begin(),
                      chunk->value().plaintext.end());
      consumed += chunk->value().size;
      input = input.subspan(chunk->value().size);
      if (chunk->value().end) {
        ended = true;
        break;
      }
    }
    // Without this check, an opener that never reported the end would keep the loop running once
    // the whole stream had been shown.
    ASSERT_TRUE(ended || window < stream.size());
  }
  // The end chunk has a size too, so its bytes must be counted for the totals to meet.
  EXPECT_EQ(consumed, stream.size());
  EXPECT_TRUE(received == sent);
  // Nothing is read after the end.
  Bytes more = {0, 0};
  EXPECT_FALSE(opener.open(more));
}

INSTANTIATE_TEST_SUITE_P(
    Securities, VmessChunks,
    ::testing::Values(ChunkCase{VmessSecurity::aes128Gcm, kVmessClientOption},
                      ChunkCase{VmessSecurity::chacha20Poly1305, kVmessClientOption},
                      ChunkCase{VmessSecurity::none, kVmessClientOption},
                      ChunkCase{VmessSecurity::aes128Gcm, 0x0d},
                      ChunkCase{VmessSecurity::chacha20Poly1305, 0x0d}),
    [](const auto& param) {
      // The names must be unique and may hold only letters, digits and underscores; the suffix
      // keeps the padded runs apart from those with the same cipher.
      std::string name = param.param.security == VmessSecurity::aes128Gcm          ? "aes"
                         : param.param.security == VmessSecurity::chacha20Poly1305 ? "chacha"
                                                                                   : "none";
      return name + (param.param.option & kVmessOptionGlobalPadding ? "_padded" : "");
    });

TEST(VmessChunks, RefusesForgedOrOversizedChunks) {
  // "hello" becomes 2 length bytes, 5 of ciphertext and a 16-byte tag, 23 in all, and the length
  // field says 21. Offset 0 holds the high length byte, where 0x80 adds 32768; offset 2 + 5 + 15 =
  // 22 is the last byte of the tag.
  struct Case {
    const char* what;
    size_t at;
    uint8_t flip;
  };
  const Case cases[] = {
      {"length over 2^14", 0, 0x80},
      {"length under a tag", 1, 0x15 ^ 0x05},  // 21 becomes 5
      {"ciphertext", 2, 0x01},
      {"tag", 2 + 5 + 15, 0x01},
  };
  for (const auto& c : cases) {
    // Sealer and opener are made anew for each case, because both count chunks and a used pair
    // would be out of step.
    VmessChunkSealer sealer(VmessSecurity::aes128Gcm, key16(3), key16(4));
    Bytes stream;
    sealer.seal(label("hello"), stream);
    stream[c.at] ^= c.flip;
    VmessChunkOpener opener(VmessSecurity::aes128Gcm, key16(3), key16(4));
    EXPECT_FALSE(opener.open(stream)) << c.what;
  }
}

// The cipher needs 32 bytes and the body key has 16. The first half is the MD5 of the key, and the
// second is the MD5 of that first half, not of the key again.
TEST(VmessChunks, ChachaKeyIsTwoMd5s) {
  auto key = vmessChachaKey(key16(0));
  Key16 first = md5(key16(0));
  EXPECT_TRUE(std::equal(first.begin(), first.end(), key.begin()));
  Key16 second = md5(first);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), key.begin() + 16));
}

// The document reader accepts exactly the names the outbound speaks, and says which field is wrong.
TEST(VmessSecurityName, ReaderAndOutboundAgreeOnEveryName) {
  // What "auto" means depends on the processor, so the expected value is worked out at run time
  // and the test holds on machines with and without AES instructions.
  const VmessSecurity automatic =
      processorHasAes() ? VmessSecurity::aes128Gcm : VmessSecurity::chacha20Poly1305;
  struct Case {
    const char* name;
    std::optional<VmessSecurity> security;  // none: refused
  };
  const Case cases[] = {
      {"", automatic},
      {"auto", automatic},
      {"aes-128-gcm", VmessSecurity::aes128Gcm},
      {"chacha20-poly1305", VmessSecurity::chacha20Poly1305},
      {"none", VmessSecurity::none},
      {"zero", std::nullopt},  // not a security the servers know
      {"legacy", std::nullopt},
      {"aes-128-cfb", std::nullopt},
      {"AUTO", std::nullopt},
      {"aes", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each name goes through two separate checks, the lookup the outbound uses and the check of
    // the options. A name added to one and not to the other fails here.
    auto security = vmessSecurityFromName(c.name);
    EXPECT_EQ(security.ok(), c.security.has_value()) << c.name;
    // Both must hold a value before they are compared; a disagreement has already been reported by
    // the line above.
    if (security && c.security) {
      EXPECT_EQ(*security, *c.security) << c.name;
    }

    // The outbound is otherwise complete, so the security name is the one thing left to complain
    // about.
    Options options;
    OutboundOptions& vmess = options.outbounds.emplace_back();
    vmess.type = "vmess";
    vmess.tag = "proxy";
    vmess.server = "203.0.113.1";
    vmess.server_port = 2082;
    vmess.uuid = testing::kTestUserIdText;
    vmess.security = c.name;
    auto refused = checkOptions(options);
    // checkOptions returns the refusal, so an empty result means that the options were accepted.
    EXPECT_EQ(!refused, c.security.has_value())
        << c.name << ": " << (refused ? refused->text : "accepted");
    if (refused) {
      EXPECT_EQ(refused->text,
                "outbounds[0].security: unknown VMess security \"" + std::string(c.name) + "\"");
    }
  }
}

}  // namespace
}  // namespace vantun::proxy
