// The shared HTTP client's own rules, where the service calls do not show them.
#include <gtest/gtest.h>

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

TEST(HttpClient, OnlyWebAddresses) { EXPECT_FALSE(perform({.url = "file:///etc/hostname"}).ok()); }

}  // namespace
}  // namespace vantrelo::http
