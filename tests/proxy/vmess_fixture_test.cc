// Known answers from a real exchange: requests that Debian's v2ray sealed as a client, and its
// answer as a server, opened with our key derivation, auth id, header and chunk code.
#include <gtest/gtest.h>

#include <string>

#include "engine/proxy/http_transport_head.h"
#include "engine/proxy/vmess_chunk.h"
#include "engine/proxy/vmess_header.h"
#include "tests/proxy/fixtures.h"
#include "tests/proxy/test_ids.h"

namespace vantun::proxy {
namespace {

using testing::readFixture;

// v2ray's request head ends at the first blank line; what follows is the VMess request.
Bytes afterHttpHead(const Bytes& captured) {
  std::string text(captured.begin(), captured.end());
  size_t end = text.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos);
  EXPECT_EQ(text.substr(0, 16), "GET / HTTP/1.1\r\n");
  return Bytes(captured.begin() + static_cast<ptrdiff_t>(end + 4), captured.end());
}

struct Capture {
  const char* file;
  VmessSecurity security;
};

class V2rayVmessRequest : public ::testing::TestWithParam<Capture> {};

TEST_P(V2rayVmessRequest, OpensWithOurKeysAndCiphers) {
  Bytes bytes = afterHttpHead(readFixture(GetParam().file));
  ASSERT_GT(bytes.size(), 42u);
  Key16 cmdKey = vmessCmdKey(testing::testUserId());

  AuthId authId{};
  std::copy(bytes.begin(), bytes.begin() + 16, authId.begin());
  auto contents = openAuthId(cmdKey, authId);
  ASSERT_TRUE(contents) << contents.error().text;
  EXPECT_GT(contents->unixTime, 1'700'000'000u);  // a time of the capture, not noise

  auto opened = openVmessRequest(cmdKey, bytes);
  ASSERT_TRUE(opened) << opened.error().text;
  ASSERT_TRUE(opened->has_value());
  const VmessRequest& request = opened->value().request;
  EXPECT_EQ(request.security, GetParam().security);
  EXPECT_EQ(request.command, VmessCommand::tcp);
  EXPECT_EQ(request.destination, Destination::ipv4(0xcb00710a, 8080));  // 203.0.113.10
  // v2ray's client asks for chunk stream, masking and global padding.
  EXPECT_EQ(request.option, kVmessClientOption | kVmessOptionGlobalPadding);

  VmessChunkOpener opener(request.security, request.bodyKey, request.bodyIv, request.option);
  Bytes body(bytes.begin() + static_cast<ptrdiff_t>(opened->value().size), bytes.end());
  auto chunk = opener.open(body);
  ASSERT_TRUE(chunk) << chunk.error().text;
  ASSERT_TRUE(chunk->has_value());
  std::string payload(chunk->value().plaintext.begin(), chunk->value().plaintext.end());
  EXPECT_EQ(payload, testing::kFixturePayload);
  EXPECT_EQ(chunk->value().size, body.size());

  // Another user's command key finds nothing in the same bytes.
  UserId other = testing::testUserId();
  other[0] ^= 1;
  EXPECT_FALSE(openAuthId(vmessCmdKey(other), authId));
}

INSTANTIATE_TEST_SUITE_P(
    Captured, V2rayVmessRequest,
    ::testing::Values(Capture{"v2ray_vmess_aes_request.bin", VmessSecurity::aes128Gcm},
                      Capture{"v2ray_vmess_chacha_request.bin", VmessSecurity::chacha20Poly1305}),
    [](const auto& param) {
      return param.param.security == VmessSecurity::aes128Gcm ? "aes" : "chacha";
    });

// v2ray as the server: its response header and the downlink chunk of the echoed payload, sealed
// under the keys of a request with fixed body key and IV.
TEST(V2rayVmessResponse, OpensWithOurKeysAndCiphers) {
  Bytes bytes = readFixture("v2ray_vmess_aes_response.bin");
  VmessRequest request = testing::fixtureResponseRequest(0);
  auto response = openVmessResponse(request.bodyKey, request.bodyIv, request.responseCheck, bytes);
  ASSERT_TRUE(response) << response.error().text;
  ASSERT_TRUE(response->has_value());
  EXPECT_EQ(response->value().option, 0);
  EXPECT_EQ(response->value().command, 0);
  EXPECT_TRUE(response->value().commandData.empty());

  VmessChunkOpener opener(request.security, responseKey(request.bodyKey),
                          responseIv(request.bodyIv));
  std::span<uint8_t> body(bytes.data() + response->value().size,
                          bytes.size() - response->value().size);
  auto chunk = opener.open(body);
  ASSERT_TRUE(chunk) << chunk.error().text;
  ASSERT_TRUE(chunk->has_value());
  EXPECT_EQ(std::string(chunk->value().plaintext.begin(), chunk->value().plaintext.end()),
            testing::kFixturePayload);
  EXPECT_EQ(chunk->value().size, body.size());

  // The same bytes under another request's V, or another body key, are refused.
  EXPECT_FALSE(openVmessResponse(request.bodyKey, request.bodyIv, 0x3d, bytes));
  request.bodyKey[0] ^= 1;
  EXPECT_FALSE(openVmessResponse(request.bodyKey, request.bodyIv, 0x3c, bytes));
}

}  // namespace
}  // namespace vantun::proxy
