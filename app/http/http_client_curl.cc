#include "app/http/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vantrelo::http {
namespace {

// libcurl's global state and one share of DNS cache and TLS sessions for the whole process.
// Both live until the process ends.
class SharedState {
 public:
  static CURLSH* share() {
    static SharedState* state = new SharedState();
    return state->share_;
  }

 private:
  SharedState() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedState::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedState::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedState*>(self)->mutexes_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedState*>(self)->mutexes_[data].unlock();
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// What one transfer learns while it runs.
struct Transfer {
  CURL* easy = nullptr;
  bool readBody = true;
  size_t maxBody = 0;
  bool bodyTooLarge = false;
  std::string body;
  bool headerComplete = false;  // of the latest response
  bool hasLocation = false;     // the latest response names a place to go next
  bool bodySkipped = false;     // stopped on purpose after the header

  // The final response has arrived once a header other than an informational one (1xx) or a
  // redirect that libcurl will follow is complete.
  bool responseArrived() const {
    if (!headerComplete) return false;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return !(status >= 300 && status < 400 && hasLocation);
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->headerComplete = false;
    transfer->hasLocation = false;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    transfer->headerComplete = status >= 200;
  } else if (startsWithNoCase(line, "location:")) {
    transfer->hasLocation = true;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->readBody) {
    transfer->bodySkipped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  const size_t n = size * count;
  if (n > transfer->maxBody - transfer->body.size()) {
    transfer->bodyTooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Result<std::string> urlHost(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return Error{"out of memory"};
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0);
  if (rc != CURLUE_OK) return Error{curl_url_strerror(rc)};
  char* raw = nullptr;
  rc = curl_url_get(url.get(), CURLUPART_HOST, &raw, 0);
  if (rc != CURLUE_OK) return Error{curl_url_strerror(rc)};
  std::string host(raw);
  curl_free(raw);
  return host;
}

Result<Response> perform(const Request& request) {
  CURLSH* share = SharedState::share();
  // Declared before the handle, so that they outlive it.
  char errorText[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& header : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (!grown) return Error{"cannot build the request header"};
    if (!headers) headers.reset(grown);  // later appends keep the same head
  }
  Transfer transfer;

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error{"cannot create an HTTP transfer"};
  CURL* e = easy.get();
  transfer.easy = e;
  transfer.readBody = request.readBody;
  transfer.maxBody = request.maxBody;

  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Once on https, stay there: a redirect must not hand the exchange to plain text.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR,
                   startsWithNoCase(request.url, "https:") ? "https" : "http,https");
  // Refuses an announced length at once; the body callback catches one that is not announced.
  // A request that reads no body stops at its first byte whatever the length.
  if (request.readBody) {
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBody));
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  if (request.timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (!request.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, request.caFile.c_str());
  if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode code = curl_easy_perform(e);
  if (transfer.bodyTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return Error{"response body larger than " + std::to_string(request.maxBody) + " bytes"};
  }
  std::string failure;
  if (code != CURLE_OK) failure = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.bodySkipped)) {
    // A time-out ends the exchange as a whole: whatever had arrived does not count.
    if (code == CURLE_OPERATION_TIMEDOUT || !transfer.responseArrived()) return Error{failure};
  }

  Response response;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  if (code != CURLE_OK && !transfer.bodySkipped) response.readError = Error{failure};
  return response;
}

}  // namespace vantrelo::http
