// Windows: the system's WinHTTP, which verifies certificates against the system's own store and
// follows redirects itself (at most 10, never from https down to http). Calls are synchronous;
// one session handle serves every thread.
#include <windows.h>
// winhttp.h needs windows.h first.
#include <winhttp.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/http/http_client.h"
#include "platform/wide_text_windows.h"

namespace vantrelo::http {
namespace {

using Clock = std::chrono::steady_clock;

struct HandleCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// WinHTTP's own codes (12000 and up) have their texts in winhttp.dll, not in the system's table.
std::string errorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = platform::narrow(std::wstring_view(buffer, length));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (!text.empty()) return text;
  // Systems without those texts (Wine) still name the usual failures.
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out (WinHTTP error 12002)";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved (WinHTTP error 12007)";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "a connection with the server could not be established (WinHTTP error 12029)";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection with the server was reset or ended (WinHTTP error 12030)";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server response could not be parsed (WinHTTP error 12152)";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's certificate was refused (WinHTTP error 12175)";
    default:
      return platform::systemErrorText(code);
  }
}

Error lastError() { return Error{errorText(GetLastError())}; }

// Direct connections only: the program's requests must take the system's routes (the probes
// run through the tunnel's interface), never a proxy from the machine's settings.
HINTERNET session() {
  static const HINTERNET handle = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  return handle;
}

// Milliseconds left before the deadline for WinHTTP's per-step limits: 0 means no limit there,
// so a deadline that has passed gives the smallest limit instead.
int stepLimit(const Request& request, Clock::time_point deadline) {
  if (request.timeout.count() <= 0) return 0;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(1, std::min<long long>(left, 0x7fffffff)));
}

bool setLimits(HINTERNET request, int limit) {
  // With no bound of the caller's the connection attempt keeps WinHTTP's own (60 s).
  return WinHttpSetTimeouts(request, limit, limit == 0 ? 60000 : limit, limit, limit);
}

bool validHeaderLine(const std::string& line) {
  return line.find_first_of("\r\n") == std::string::npos && line.find(':') != std::string::npos;
}

Error tooLarge(const Request& request) {
  return Error{"response body larger than " + std::to_string(request.maxBody) + " bytes"};
}

// The parts of an absolute http or https address; they point into `url`.
Result<URL_COMPONENTS> crackUrl(const std::wstring& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = 1;
  parts.dwExtraInfoLength = 1;
  if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      parts.dwHostNameLength == 0) {
    return Error{"malformed URL"};
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return Error{"unsupported protocol"};
  }
  return parts;
}

}  // namespace

Result<std::string> urlHost(const std::string& address) {
  const std::wstring url = platform::widen(address);
  auto parts = crackUrl(url);
  if (!parts) return parts.error();
  return platform::narrow(std::wstring_view(parts->lpszHostName, parts->dwHostNameLength));
}

Result<Response> perform(const Request& request) {
  const Clock::time_point deadline = Clock::now() + request.timeout;
  if (!request.caFile.empty()) {
    // Trust comes from the system's store only; tests that bring their own CA run on Linux.
    return Error{"a CA file of its own is not supported with the system's HTTP client"};
  }
  const HINTERNET shared = session();
  if (shared == nullptr) return lastError();

  const std::wstring url = platform::widen(request.url);
  auto cracked = crackUrl(url);
  if (!cracked) return cracked.error();
  const URL_COMPONENTS& parts = *cracked;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  Handle connection(WinHttpConnect(shared, host.c_str(), parts.nPort, 0));
  if (!connection) return lastError();
  const std::wstring method = platform::widen(request.method);
  Handle exchange(
      WinHttpOpenRequest(connection.get(), method.c_str(), path.c_str(), nullptr,
                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                         parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!exchange) return lastError();
  if (!setLimits(exchange.get(), stepLimit(request, deadline))) return lastError();

  std::wstring headers;
  for (const auto& line : request.headers) {
    if (!validHeaderLine(line)) return Error{"cannot build the request header"};
    headers += platform::widen(line) + L"\r\n";
  }
  const bool sendBody = request.method == "POST" || !request.body.empty();
  const DWORD bodySize = static_cast<DWORD>(request.body.size());
  if (!WinHttpSendRequest(
          exchange.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
          headers.empty() ? 0 : static_cast<DWORD>(-1),
          sendBody && bodySize > 0 ? const_cast<char*>(request.body.data()) : nullptr,
          sendBody ? bodySize : 0, sendBody ? bodySize : 0, 0) ||
      !setLimits(exchange.get(), stepLimit(request, deadline)) ||
      !WinHttpReceiveResponse(exchange.get(), nullptr)) {
    return lastError();
  }
  if (request.timeout.count() > 0 && Clock::now() >= deadline) {
    return Error{errorText(ERROR_WINHTTP_TIMEOUT)};
  }

  Response response;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(exchange.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return lastError();
  }
  response.status = static_cast<long>(status);
  if (!request.readBody) return response;

  // An announced length over the bound is refused before any of the body is read.
  unsigned long long announced = 0;
  wchar_t lengthText[32] = {};
  size = sizeof lengthText;
  if (WinHttpQueryHeaders(exchange.get(), WINHTTP_QUERY_CONTENT_LENGTH,
                          WINHTTP_HEADER_NAME_BY_INDEX, lengthText, &size,
                          WINHTTP_NO_HEADER_INDEX)) {
    announced = std::wcstoull(lengthText, nullptr, 10);
    if (announced > request.maxBody) return tooLarge(request);
  }

  char chunk[16 * 1024];
  for (;;) {
    DWORD read = 0;
    if (!WinHttpReadData(exchange.get(), chunk, sizeof chunk, &read)) {
      if (request.timeout.count() > 0 && Clock::now() >= deadline) {
        return Error{errorText(ERROR_WINHTTP_TIMEOUT)};
      }
      response.readError = lastError();
      return response;
    }
    if (read == 0) break;
    if (read > request.maxBody - response.body.size()) return tooLarge(request);
    response.body.append(chunk, read);
    if (request.timeout.count() > 0 && Clock::now() >= deadline) {
      return Error{errorText(ERROR_WINHTTP_TIMEOUT)};
    }
    setLimits(exchange.get(), stepLimit(request, deadline));
  }
  return response;
}

}  // namespace vantrelo::http
