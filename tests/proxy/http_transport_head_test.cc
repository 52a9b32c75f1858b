// The HTTP transport's request head and the reader of the server's response head.
#include <gtest/gtest.h>

#include <string>

#include "engine/proxy/http_transport_head.h"
#include "engine/proxy/vmess_kdf.h"
#include "tests/proxy/fixtures.h"

namespace vantun::proxy {
namespace {

std::string headText(std::string_view path, std::string_view host) {
  Bytes out;
  writeHttpRequestHead(out, path, host);
  return {out.begin(), out.end()};
}

TEST(HttpRequestHead, IsAPutWithTheHeadV2raysClientSends) {
  // v2ray's own client says GET; past the method its head is ours byte for byte.
  Bytes captured = testing::readFixture("v2ray_vless_request.bin");
  std::string ours = headText("", "fixture.test");
  std::string theirs(captured.begin(), captured.begin() + static_cast<ptrdiff_t>(ours.size()));
  EXPECT_EQ(theirs.substr(theirs.find(' ')), ours.substr(ours.find(' ')));
  EXPECT_EQ(ours, "PUT / HTTP/1.1\r\nHost: fixture.test\r\n\r\n");
  EXPECT_EQ(headText("/game", "a.test"), "PUT /game HTTP/1.1\r\nHost: a.test\r\n\r\n");
  // Nothing can end the head early or add a header.
  EXPECT_EQ(headText("/a b\r\nX: y", "h\r\n.test"), "PUT /abX:y HTTP/1.1\r\nHost: h.test\r\n\r\n");
}

TEST(HttpResponseHead, NeedsStatus200AndBoundsItsSize) {
  struct Case {
    std::string bytes;
    bool ok;
    std::optional<size_t> size;
  };
  const std::string ok200 = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"", true, std::nullopt},
      {"HTTP/1.1 20", true, std::nullopt},
      {"HTTP/1.1 200 OK\r\nConnection: keep", true, std::nullopt},
      {ok200, true, ok200.size()},
      {ok200 + "\x01proxy bytes", true, ok200.size()},
      {"HTTP/1.0 200\r\n\r\n", true, 16},
      {"HTTP/1.1 404 Not Found\r\n", false, std::nullopt},
      {"HTTP/1.1 2000 OK\r\n\r\n", false, std::nullopt},
      {"HTTP/1.1 201 Created\r\n\r\n", false, std::nullopt},
      {"HTTP/2 200\r\n\r\n", false, std::nullopt},
      {std::string(2, '\0'), false, std::nullopt},
      {"garbage", false, std::nullopt},
      {"HTTP/1.1 200 OK\r\n" + std::string(9000, 'x'), false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = readHttpResponseHead(label(c.bytes));
    ASSERT_EQ(read.ok(), c.ok) << c.bytes.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(*read, c.size) << c.bytes.substr(0, 40);
    }
  }
  // The refusal quotes the status line, never what follows it.
  auto refused = readHttpResponseHead(label("HTTP/1.1 404 Not Found\r\nSecret: x\r\n\r\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "http: server answered \"HTTP/1.1 404 Not Found\"");
}

}  // namespace
}  // namespace vantun::proxy
