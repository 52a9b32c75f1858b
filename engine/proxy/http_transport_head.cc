/*
 * Writes the request head that opens the stream and finds where the server's response head ends.
 * The reader keeps no state: it is called again with the same bytes plus newer ones until it gives
 * a size or an error. It refuses as early as the bytes allow, first on the version prefix, then on
 * the status line, and only then looks at whether the blank line has come.
 */
#include "engine/proxy/http_transport_head.h"

#include <algorithm>

namespace vantun::proxy {
namespace {

void putToken(Bytes& out, std::string_view text) {
  for (char c : text) {
    // `char` may be signed; without the cast, bytes from 0x80 up would compare as negative and be
    // dropped.
    auto byte = static_cast<unsigned char>(c);
    // Spaces, CR and LF would end the path or the header line early. "/a b" goes out as "/ab".
    if (byte > 0x20 && byte != 0x7f) out.push_back(byte);
  }
}

// The status line quoted for an error: printable characters only, at most 64.
std::string quoted(ByteView line) {
  std::string text;
  for (uint8_t byte : line.first(std::min<size_t>(line.size(), 64))) {
    if (byte == '\r' || byte == '\n') break;
    text.push_back(byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '?');
  }
  return "\"" + text + "\"";
}

}  // namespace

void writeHttpRequestHead(Bytes& out, std::string_view path, std::string_view host) {
  putText(out, "PUT ");
  if (path.empty()) {
    putText(out, "/");
  } else {
    putToken(out, path);
  }
  putText(out, " HTTP/1.1\r\nHost: ");
  putToken(out, host);
  putText(out, "\r\n\r\n");
}

vantrelo::Result<std::optional<size_t>> readHttpResponseHead(ByteView bytes) {
  using Incomplete = std::optional<size_t>;
  ByteView window = bytes.first(std::min(bytes.size(), kHttpMaxResponseHead));
  constexpr std::string_view kEnd = "\r\n\r\n";
  auto end = std::search(window.begin(), window.end(), kEnd.begin(), kEnd.end());
  constexpr std::string_view kVersion = "HTTP/1.";
  size_t prefix = std::min(window.size(), kVersion.size());
  // Compares only what has arrived, so "HTT" may still become valid while "SSH" is refused at
  // once.
  if (!std::equal(window.begin(), window.begin() + static_cast<ptrdiff_t>(prefix),
                  kVersion.begin())) {
    return vantrelo::Error{"http: not an HTTP/1.x response: " + quoted(window)};
  }
  // The status line can be judged as soon as it is complete.
  constexpr std::string_view kLineEnd = "\r\n";
  auto lineEnd = std::search(window.begin(), window.end(), kLineEnd.begin(), kLineEnd.end());
  if (lineEnd != window.end()) {
    ByteView line = window.first(static_cast<size_t>(lineEnd - window.begin()));
    std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
    // "HTTP/1.x 200" followed by the end or a space and a reason.
    bool http1 = text.size() >= 12 && text.substr(0, 7) == "HTTP/1." && text[8] == ' ';
    if (!http1) return vantrelo::Error{"http: not an HTTP/1.x response: " + quoted(line)};
    // The byte after the code must be a space if there is one, so "HTTP/1.1 2000" is refused and a
    // bare "HTTP/1.1 200" passes.
    if (text.substr(9, 3) != "200" || (text.size() > 12 && text[12] != ' ')) {
      return vantrelo::Error{"http: server answered " + quoted(line)};
    }
  }
  if (end == window.end()) {
    // Once the window is full, more bytes cannot bring the blank line into it.
    if (bytes.size() >= kHttpMaxResponseHead) {
      return vantrelo::Error{"http: response head longer than 8192 bytes"};
    }
    return Incomplete{};
  }
  // "HTTP/1.1 200 OK" and a blank line give 15 + 4 = 19; bytes from there on belong to the proxy
  // stream.
  return Incomplete{static_cast<size_t>(end - window.begin()) + kEnd.size()};
}

}  // namespace vantun::proxy
