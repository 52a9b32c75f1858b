// WinHTTP with WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY (Windows 8.1 and later: the system's and the
// user's proxy settings, automatic configuration included); earlier systems refuse that type and
// take WINHTTP_ACCESS_TYPE_DEFAULT_PROXY (the machine's WinHTTP proxy setting).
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

struct Closer {
  void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, Closer>;

Error failed(const std::string& what) {
  return Error{what + ": " + platform::systemErrorText(::GetLastError())};
}

HINTERNET openSession() {
  HINTERNET session = ::WinHttpOpen(L"Vantrelo", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr && ::GetLastError() == ERROR_INVALID_PARAMETER)
    session = ::WinHttpOpen(L"Vantrelo", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  return session;
}

int millisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
}

}  // namespace

Status downloadInto(const std::string& url, HANDLE file, const DownloadLimits& limits) {
  const auto deadline = Clock::now() + limits.timeout;
  const std::wstring wide = platform::widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), 0, 0, &parts)) return failed("the download address");
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  Internet session(openSession());
  if (!session) return failed("WinHTTP");
  const int limit = millisecondsLeft(deadline);
  ::WinHttpSetTimeouts(session.get(), limit, limit, limit, limit);
  Internet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return failed("cannot reach " + platform::narrow(host));
  const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  Internet request(::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure));
  if (!request) return failed("the download request");
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !::WinHttpReceiveResponse(request.get(), nullptr))
    return failed("the download");
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return failed("the download's answer");
  if (status != 200) return Error{"the download address answered HTTP " + std::to_string(status)};

  std::vector<char> buffer(64 * 1024);
  size_t total = 0;
  for (;;) {
    if (Clock::now() >= deadline) return Error{"the download took too long"};
    DWORD read = 0;
    if (!::WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read))
      return failed("the download");
    if (read == 0) break;
    total += read;
    if (total > limits.maxBytes)
      return Error{"the download is larger than " + std::to_string(limits.maxBytes) + " bytes"};
    DWORD written = 0;
    if (!::WriteFile(file, buffer.data(), read, &written, nullptr) || written != read)
      return failed("cannot write the download");
  }
  return ok();
}

}  // namespace vantrelo::shell::win
