// The program's one HTTP client (libcurl on Linux, the system's WinHTTP on Windows). Every request
// of the program goes through it, so that they all share the same defaults: the connection attempt
// is bounded by libcurl's own default, redirects are followed (http and https only, and never from
// https down to http), server certificates are verified, and a response body may not grow past a
// bound.
//
// Thread-safe: any task may call perform() at any time; calls run side by side.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"

namespace vantrelo::http {

struct Request {
  std::string method = "GET";
  std::string url;
  // Extra header lines, "Name: value". The client's own default headers are sent as well.
  std::vector<std::string> headers;
  // Sent as the request body (with its length) when not empty or when the method is POST.
  std::string body;
  // Bound on the whole exchange, redirects included; zero leaves it unbounded. An exchange that
  // runs past it ends without a response, even when the response had begun to arrive.
  std::chrono::milliseconds timeout{0};
  // When set, the certificates in this PEM file are trusted instead of the system's.
  std::string caFile;
  // False: stop as soon as the final response's header has arrived; the body is not read.
  bool readBody = true;
  // The most body bytes kept. A longer body (announced or arriving) ends the exchange without a
  // response: what the other side sends is not trusted to be small.
  size_t maxBody = kDefaultMaxBody;
  static constexpr size_t kDefaultMaxBody = 1u << 20;
};

struct Response {
  long status = 0;
  std::string body;
  // Set when the response arrived but its body could not be read to its end; `body` then holds
  // what was read.
  Status readError;
};

// Sends the request and waits for the response. An error means no response arrived (name not
// resolved, connection refused or reset, certificate rejected, exchange failed or timed out
// before the final response's header, body over `maxBody`); its text is libcurl's own, or
// "response body larger than <n> bytes".
Result<Response> perform(const Request& request);

// The host part of an absolute address as the client reads it (an IPv6 literal keeps its
// brackets), or the parser's error text.
Result<std::string> urlHost(const std::string& url);

}  // namespace vantrelo::http
