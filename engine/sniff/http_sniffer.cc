/*
 * Recognises an HTTP/1.x request from the first bytes of a stream and extracts its host. No state
 * is kept, so each call starts over and needs the stream from its first byte. Until the request
 * line is whole and valid, the answer is a refusal or a wait. After that the stream counts as HTTP
 * whatever follows, and only the search for the Host header goes on, up to kStreamSniffLimit.
 */
#include "engine/sniff/http_sniffer.h"

#include <string_view>

#include "engine/sniff/host_name.h"

namespace vantun::sniff {
namespace {

constexpr size_t kMaxMethodLength = 16;

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isVisible(char c) { return c >= '!' && c <= '~'; }

// The next line from `at` (without CR LF or a bare LF); false when its end has not arrived.
bool nextLine(std::string_view text, size_t& at, std::string_view& line) {
  const size_t end = text.find('\n', at);
  if (end == std::string_view::npos) return false;
  line = text.substr(at, end - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  at = end + 1;
  return true;
}

bool requestLineValid(std::string_view line) {
  const size_t firstSpace = line.find(' ');
  const size_t lastSpace = line.rfind(' ');
  // Equal positions mean a single space, so the target or the version is absent. Further spaces
  // fall inside the target and fail the check below: "GET /a b HTTP/1.1" gives the target "/a b".
  if (firstSpace == std::string_view::npos || firstSpace == lastSpace) return false;
  const std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  if (target.empty()) return false;
  for (char c : target) {
    if (!isVisible(c)) return false;
  }
  const std::string_view version = line.substr(lastSpace + 1);
  return version.size() == 8 && version.starts_with("HTTP/1.") && version[7] >= '0' &&
         version[7] <= '9';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isHostHeader(std::string_view name) {
  if (name.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    const char c = name[i];
    // Setting bit 0x20 folds capitals to lower case: 'H' (0x48) becomes 'h' (0x68).
    if ((c | 0x20) != "host"[i]) return false;
  }
  return true;
}

// "example.com:8080" -> "example.com"; "[2001:db8::1]:443" -> "2001:db8::1".
std::string_view withoutPort(std::string_view value) {
  // Brackets come first, as an IPv6 address would otherwise be cut at its own first colon; without
  // a closing bracket the result is empty.
  if (value.starts_with('[')) {
    const size_t close = value.find(']');
    return close == std::string_view::npos ? std::string_view{} : value.substr(1, close - 1);
  }
  const size_t colon = value.find(':');
  return colon == std::string_view::npos ? value : value.substr(0, colon);
}

}  // namespace

SniffOutcome sniffHttp(std::span<const uint8_t> stream) {
  const std::string_view text(reinterpret_cast<const char*>(stream.data()), stream.size());
  // The method: capital letters, then a space. Cheap to refuse anything else at once.
  size_t at = 0;
  while (at < text.size() && at <= kMaxMethodLength && isUpper(text[at])) ++at;
  // The bytes so far are all capitals, or there are none yet. The loop can run to 17, which marks
  // a method over the limit of 16.
  if (at == text.size())
    return at <= kMaxMethodLength ? SniffOutcome::needMore() : SniffOutcome::notRecognised();
  if (at == 0 || at > kMaxMethodLength || text[at] != ' ') return SniffOutcome::notRecognised();

  at = 0;
  std::string_view line;
  if (!nextLine(text, at, line)) {
    // The request line has not ended: refuse early once it cannot be one.
    for (size_t i = 0; i < text.size(); ++i) {
      // A carriage return is let through because the line feed after it may not have arrived.
      if (!isVisible(text[i]) && text[i] != ' ' && text[i] != '\r') {
        return SniffOutcome::notRecognised();
      }
    }
    return text.size() >= kStreamSniffLimit ? SniffOutcome::notRecognised()
                                            : SniffOutcome::needMore();
  }
  if (!requestLineValid(line)) return SniffOutcome::notRecognised();

  while (nextLine(text, at, line)) {
    if (line.empty()) return SniffOutcome::recognised("http", {});  // headers ended, no Host
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return SniffOutcome::recognised("http", {});
    if (isHostHeader(line.substr(0, colon))) {
      // A value that cleanHostName refuses gives an empty host, yet the stream is still recognised
      // as HTTP.
      return SniffOutcome::recognised("http",
                                      cleanHostName(withoutPort(trim(line.substr(colon + 1)))));
    }
  }
  // At the limit the valid request line is enough for a result without a host.
  return text.size() >= kStreamSniffLimit ? SniffOutcome::recognised("http", {})
                                          : SniffOutcome::needMore();
}

}  // namespace vantun::sniff
