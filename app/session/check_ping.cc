/*
 * Probes one address in three steps: take the host out of it, look the host up, then send the
 * request and judge its status. The first step that fails ends the probe, and its error goes both
 * to the trace and into the result. Only status 200 gives a result without an error.
 */
#include "app/session/check_ping.h"

#include <memory>

#include "app/http/http_client.h"
#include "app/session/duration_text.h"
#include "app/session/host_lookup.h"
#include "app/session/trace.h"

namespace vantrelo::session {
namespace {

constexpr std::string_view kRule = "====================================";

// The host part of an absolute address, without port and without the brackets of an IPv6
// literal.
Result<std::string> hostOf(const std::string& address) {
  auto host = http::urlHost(address);
  if (!host) return host;
  // Turns "[::1]" into "::1" for the lookup. The size test comes first because front and back need
  // a text that is not empty.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    return host->substr(1, host->size() - 2);
  }
  return host;
}

std::string bracketedList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ' ';
    text += items[i];
  }
  return text + "]";
}

}  // namespace

ProbeResult checkPing(const std::string& address, const ProbeOptions& options) {
  traceLine({kRule});
  traceLine({"Pinging", address});

  auto host = hostOf(address);
  if (!host) {
    traceLine({"[ERROR] Invalid URL:", host.error().text});
    // The flag stays 0 although the probe failed, so a caller must look at `error` and not at the
    // flag alone.
    return {0, host.error()};
  }

  // Written out only: the request below resolves the name again by itself.
  auto addresses = lookupHost(*host);
  // A failed lookup ends the probe before any request is sent.
  if (!addresses) {
    traceLine({"[ERROR] DNS resolution failed for", *host, "| Error:", addresses.error().text});
    return {0, addresses.error()};
  }
  traceLine({"[INFO] Resolved IPs for", *host, "->", bracketedList(*addresses)});

  http::Request request;
  request.url = address;
  request.timeout = options.timeout;
  request.caFile = options.caFile;
  request.readBody = false;  // the body is closed unread
  request.maxBody = 0;
  // The steady clock is not moved by changes of the system time. The span covers the whole call,
  // including any redirects it follows.
  const auto started = std::chrono::steady_clock::now();
  auto response = http::perform(request);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!response) {
    traceLine({"[ERROR] HTTP request failed! Error:", response.error().text});
    return {0, response.error()};
  }

  traceLine({"[INFO] Got response", std::to_string(response->status), "in",
             shortDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))});
  // The closing rule is traced on success only. Any other status, even 204, falls through to the
  // flag 1 and an error such as "unexpected status code: 204".
  if (response->status == 200) {
    traceLine({kRule});
    return {0, std::nullopt};
  }
  return {1, Error{"unexpected status code: " + std::to_string(response->status)}};
}

}  // namespace vantrelo::session
