// The shared HTTP client's own rules, where the service calls do not show them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/http/http_client.h"
#include "local_service.h"

namespace vantrelo::http {
namespace {

using vantrelo::testing::Answer;
using vantrelo::testing::LocalService;

TEST(HttpClient, StatusWithoutReadingTheBody) {
  // The body would end early; unread, that is no failure.
  LocalService service;
  service.answer("/probe", {.status = 200, .body = "partial", .kind = Answer::Kind::Truncated});

  auto response = perform({.url = service.baseUrl() + "/probe", .readBody = false});

  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->status, 200);
  EXPECT_FALSE(response->readError.has_value());
}

TEST(HttpClient, RedirectWithoutPlaceToGoIsTheResponse) {
  LocalService service;
  service.answer("/moved", {.status = 302, .body = "nowhere"});

  auto response = perform({.url = service.baseUrl() + "/moved"});

  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->body, "nowhere");
}

TEST(HttpClient, RedirectToNowhereIsNoResponse) {
  LocalService service;
  service.answer("/moved", {.status = 301, .location = testing::unreachableBaseUrl() + "/x"});

  auto response = perform({.url = service.baseUrl() + "/moved"});

  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().text, "");
}

// The process's peak resident size so far, in bytes (VmHWM).
size_t peakResident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// A service that answers with 100 MB, announced or not: the request fails once the bound is
// passed, the transfer stops there and memory stays flat.
TEST(HttpClient, BodyPastTheBoundIsAFailedRequest) {
  constexpr size_t kFlood = 100u << 20;
  for (const auto kind : {Answer::Kind::Flood, Answer::Kind::FloodSized}) {
    SCOPED_TRACE(kind == Answer::Kind::Flood ? "chunked" : "announced");
    LocalService service;
    service.answer("/api/servers", {.status = 200, .kind = kind, .floodBytes = kFlood});
    const size_t peakBefore = peakResident();

    auto response = perform({.url = service.baseUrl() + "/api/servers"});

    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().text, "response body larger than 1048576 bytes");
    EXPECT_LT(service.floodBytesSent(), kFlood / 4);
    // Far below the flood; generous because the sanitizers' allocator keeps freed blocks (the
    // service's send buffers among them) for a while.
    EXPECT_LT(peakResident(), peakBefore + kFlood / 2);
  }
}

TEST(HttpClient, BodyUpToTheBoundIsKept) {
  LocalService service;
  service.answer("/small", {.status = 200, .kind = Answer::Kind::Flood, .floodBytes = 4096});
  auto response = perform({.url = service.baseUrl() + "/small", .maxBody = 4096});
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->body, std::string(4096, '['));
  response = perform({.url = service.baseUrl() + "/small", .maxBody = 4095});
  EXPECT_FALSE(response.ok());
}

TEST(HttpClient, OnlyWebAddresses) { EXPECT_FALSE(perform({.url = "file:///etc/hostname"}).ok()); }

}  // namespace
}  // namespace vantrelo::http
