/*
 * Turns document bytes into printable ASCII for error texts. quoted and childPath both go through
 * escaped, so values and keys get the same masking and cut. childPath escapes just the new key:
 * the path is copied as it stands, so it must already come from these functions.
 */
#include "engine/config/error_text.h"

#include <cstdio>

namespace vantun::config {
namespace {

// Counted in input bytes, except that a masked id counts as 6. A byte written as \x1b takes four
// characters but counts as one, so the result can be longer than this.
constexpr size_t kMaxShown = 80;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when the 36 bytes at `text` have the 8-4-4-4-12 shape of a user id.
bool looksLikeUuid(std::string_view text) {
  if (text.size() < 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHex(text[i])) return false;
  }
  return true;
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  size_t shown = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (shown >= kMaxShown) {
      out += "...";
      break;
    }
    // Tested before the byte is copied and against the whole input, so an id starting at byte 78
    // is masked in full rather than cut into a readable part.
    if (looksLikeUuid(text.substr(i))) {
      out += "<uuid>";
      i += 35;
      shown += 6;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    }
    ++shown;
  }
  return out;
}

std::string quoted(std::string_view text) { return '"' + escaped(text) + '"'; }

std::string childPath(std::string_view path, std::string_view key) {
  std::string out(path);
  if (!out.empty()) out += '.';
  out += escaped(key);
  return out;
}

std::string itemPath(std::string_view path, size_t index) {
  return std::string(path) + '[' + std::to_string(index) + ']';
}

std::string positionText(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace vantun::config
