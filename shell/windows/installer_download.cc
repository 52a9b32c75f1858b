// WinHTTP with WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY (Windows 8.1 and later: the system's and the
// user's proxy settings, automatic configuration included). When that session cannot be opened
// (earlier systems) or gets no answer at all, the download is tried once more with
// WINHTTP_ACCESS_TYPE_DEFAULT_PROXY (the machine's WinHTTP proxy setting).
#include <windows.h>
// After windows.h.
#include <winhttp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/wide_text_windows.h"
#include "shell/windows/installer_download.h"

namespace vantrelo::shell::win {
namespace {

using Clock = std::chrono::steady_clock;

// Downloads a URL with a GET request into a file handle that the caller opened and keeps. The
// address is split once, then one attempt is made per proxy mode, both against the same deadline.
// Each attempt reports whether a response came, and that decides whether a second one may follow.
// WinHTTP handles sit in owners that close them in reverse order of creation: request, connection,
// session. Data is written at the handle's current position, so the caller passes a file
// positioned at its start.
struct Closer {
  void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, Closer>;

// Reads the thread's last error, so it has to be called directly after the call that failed,
// before another system call replaces that value.
Error failed(const std::string& what) {
  return Error{what + ": " + platform::systemErrorText(::GetLastError())};
}

int millisecondsLeft(Clock::time_point deadline) {
  // The lower bound is 1 because WinHTTP takes a timeout of 0 as no timeout at all. With five
  // minutes left this gives 300000; with a deadline 200 ms in the past, -200 becomes 1.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
}

struct Target {
  std::wstring host;
  std::wstring path;
  INTERNET_PORT port = 0;
  bool secure = false;
};

// One attempt through a session of `access`. `answered` tells whether a response came: before
// that, nothing was written to `file`.
Status attempt(DWORD access, const Target& target, HANDLE file, const DownloadLimits& limits,
               Clock::time_point deadline, bool& answered) {
  answered = false;
  Internet session(
      ::WinHttpOpen(L"Vantrelo", access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failed("WinHTTP");
  // The same limit goes to resolving, connecting, sending and receiving, and each phase counts by
  // itself. The sum is therefore bounded separately, by the deadline test before each read.
  const int limit = millisecondsLeft(deadline);
  ::WinHttpSetTimeouts(session.get(), limit, limit, limit, limit);
  Internet connection(::WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
  if (!connection) return failed("cannot reach " + platform::narrow(target.host));
  Internet request(::WinHttpOpenRequest(connection.get(), L"GET", target.path.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        target.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return failed("the download request");
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !::WinHttpReceiveResponse(request.get(), nullptr))
    return failed("the download");
  // Set before the status is looked at, so an answer such as 404 also counts as a response and is
  // not tried again through the other proxy mode.
  answered = true;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return failed("the download's answer");
  // WinHTTP follows permitted redirects by itself, so this is the status of the last response.
  if (status != 200) return Error{"the download address answered HTTP " + std::to_string(status)};

  std::vector<char> buffer(64 * 1024);
  size_t total = 0;
  for (;;) {
    if (Clock::now() >= deadline) return Error{"the download took too long"};
    DWORD read = 0;
    if (!::WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read))
      return failed("the download");
    // A successful read of zero bytes marks the end of the body.
    if (read == 0) return ok();
    // The size is tested before the write, so the file does not receive more than the limit. With
    // 33554432 allowed, a body of exactly that size passes, and one more byte is an error.
    total += read;
    if (total > limits.maxBytes)
      return Error{"the download is larger than " + std::to_string(limits.maxBytes) + " bytes"};
    DWORD written = 0;
    if (!::WriteFile(file, buffer.data(), read, &written, nullptr) || written != read)
      return failed("cannot write the download");
  }
}

}  // namespace

Status downloadInto(const std::string& url, HANDLE file, const DownloadLimits& limits) {
  // Taken once here, so the second attempt gets the time that the first one left.
  const auto deadline = Clock::now() + limits.timeout;
  const std::wstring wide = platform::widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks for pointers into the text instead of copies. `wide`
  // must therefore outlive `parts`, and the pieces, which are not zero-terminated, are copied by
  // their lengths.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), 0, 0, &parts)) return failed("the download address");
  Target target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The query comes separately from the path: for ".../p/?LinkId=1" the path ends in "/p/" and the
  // extra part is "?LinkId=1". Both belong in the request.
  target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  target.port = parts.nPort;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  bool answered = false;
  Status result =
      attempt(WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, target, file, limits, deadline, answered);
  // A Status is true when it holds an error. The second attempt needs an error without a response,
  // because then the file is still untouched.
  if (result && !answered) {
    const Status fallback =
        attempt(WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, target, file, limits, deadline, answered);
    // The second outcome replaces the first when it succeeded or at least got a response. If
    // neither attempt was answered, the first error is the one reported.
    if (!fallback || answered) result = fallback;
  }
  return result;
}

}  // namespace vantrelo::shell::win
