/*
 * Recursive descent over one view of the text: parseValue looks at the byte at at_ and hands over
 * to the parser for that kind, and lists and objects call parseValue again for their contents.
 * They share at_, which moves past what was read and steps back only to place an error, and
 * error_, which fail fills. A false return means error_ is set and goes straight up until run
 * wraps it in the Result. Each value is parsed into a fresh JsonValue, since the parsers rely on
 * its default fields and empty text.
 */
#include "engine/config/json_parser.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "engine/config/error_text.h"

namespace vantun::config {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  vantrelo::Result<JsonValue> run() {
    JsonValue root;
    skipSpace();
    // Text that held nothing but comments arrives as whitespace and gets this message too, not the
    // one parseValue gives at the end of the text.
    if (at_ == text_.size()) return vantrelo::Error{"the document is empty"};
    if (!parseValue(root, 0)) return vantrelo::Error{std::move(error_)};
    skipSpace();
    if (at_ != text_.size()) {
      fail("unexpected " + describeByte() + " after the end of the document");
      return vantrelo::Error{std::move(error_)};
    }
    return root;
  }

 private:
  // Takes the position from at_, so a caller that wants the error to point at an earlier byte
  // moves at_ back first or uses failAt.
  bool fail(const std::string& what) { return failAt(at_, what); }

  bool failAt(size_t offset, const std::string& what) {
    error_ = positionText(text_, offset) + ": " + what;
    return false;
  }

  std::string describeByte() const {
    if (at_ >= text_.size()) return "end of the document";
    const auto c = static_cast<unsigned char>(text_[at_]);
    char buffer[24];
    if (c > 0x20 && c < 0x7f) {
      std::snprintf(buffer, sizeof buffer, "'%c'", c);
    } else {
      std::snprintf(buffer, sizeof buffer, "byte 0x%02x", c);
    }
    return buffer;
  }

  void skipSpace() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++at_;
    }
  }

  // Moves at_ only on a full match. Near the end substr yields a shorter piece, which differs from
  // the word, so no bounds check is needed; at_ may equal the size but must not exceed it, or
  // substr throws.
  bool consume(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool parseValue(JsonValue& out, int depth) {
    if (at_ >= text_.size()) return fail("expected a value, found the end of the document");
    switch (text_[at_]) {
      case '{':
        return parseObject(out, depth + 1);
      case '[':
        return parseArray(out, depth + 1);
      case '"':
        out.kind = JsonKind::kString;
        return parseString(out.text);
      case 't':
      case 'f':
      case 'n':
        return parseWord(out);
      default:
        if (text_[at_] == '-' || (text_[at_] >= '0' && text_[at_] <= '9')) return parseNumber(out);
        if (text_[at_] == '\'') return fail("text in single quotes; JSON text needs double quotes");
        return fail("expected a value, found " + describeByte());
    }
  }

  // Does not look at what follows the word: for truex the caller finds the x where a comma, a
  // bracket or the end should be.
  bool parseWord(JsonValue& out) {
    if (consume("true")) {
      out.kind = JsonKind::kBool;
      out.boolean = true;
    } else if (consume("false")) {
      out.kind = JsonKind::kBool;
    } else if (consume("null")) {
      out.kind = JsonKind::kNull;
    } else {
      return fail("expected a value, found " + describeByte());
    }
    return true;
  }

  bool digitAt(size_t i) const { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool parseNumber(JsonValue& out) {
    const size_t start = at_;
    if (text_[at_] == '-') ++at_;
    if (!digitAt(at_)) return failAt(start, "malformed number");
    // digitAt has just shown that this byte exists. A leading 0 ends the integer part, so 0.5 goes
    // on and 05 is refused.
    if (text_[at_] == '0') {
      ++at_;
      if (digitAt(at_)) return failAt(start, "malformed number (leading zero)");
    } else {
      while (digitAt(at_)) ++at_;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digitAt(at_)) return failAt(start, "malformed number");
      while (digitAt(at_)) ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digitAt(at_)) return failAt(start, "malformed number");
      while (digitAt(at_)) ++at_;
    }
    out.kind = JsonKind::kNumber;
    // Kept as written, without conversion, so no precision is lost and 1e999 passes; range is left
    // to whoever reads the tree.
    out.text = std::string(text_.substr(start, at_ - start));
    return true;
  }

  // For U+20AC the three-byte branch gives 0xe2, 0x82, 0xac. The code must not be a surrogate,
  // which would be encoded here like any other value.
  static void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }

  bool parseHex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      if (at_ >= text_.size()) return fail("malformed \\u escape");
      const char c = text_[at_];
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return fail("malformed \\u escape");
      }
      out = out * 16 + digit;
    }
    return true;
  }

  // After the backslash and 'u'.
  bool parseUnicodeEscape(std::string& out) {
    // The position of the backslash, two bytes back; the surrogate errors point there and not at
    // the byte where reading stopped.
    const size_t escape = at_ - 2;
    uint32_t code;
    if (!parseHex4(code)) return false;
    if (code >= 0xdc00 && code <= 0xdfff) {
      at_ = escape;
      return fail("lone low surrogate in \\u escape");
    }
    if (code >= 0xd800 && code <= 0xdbff) {
      uint32_t low;
      if (!consume("\\u") || !parseHex4(low) || low < 0xdc00 || low > 0xdfff) {
        at_ = escape;
        return fail("high surrogate in \\u escape without its low half");
      }
      code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
    }
    appendUtf8(out, code);
    return true;
  }

  // One UTF-8 sequence of two or more bytes starting at at_, copied to `out`.
  bool copyUtf8Sequence(std::string& out) {
    const auto lead = static_cast<unsigned char>(text_[at_]);
    size_t length;
    uint32_t code;
    uint32_t minimum;
    // 0xc0 and 0xc1 could only start overlong forms, and bytes above 0xf4 only codes past
    // 0x10ffff, so they are refused along with stray continuation bytes.
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2, code = lead & 0x1f, minimum = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3, code = lead & 0x0f, minimum = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
      return fail("text is not valid UTF-8");
    }
    if (at_ + length > text_.size()) return fail("text is not valid UTF-8");
    for (size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text_[at_ + i]);
      if ((next & 0xc0) != 0x80) return fail("text is not valid UTF-8");
      code = (code << 6) | (next & 0x3f);
    }
    // Catches what the lead byte alone cannot: e0 80 80 decodes to 0, below the minimum of 0x800;
    // ed a0 80 is the surrogate 0xd800; f4 90 80 80 is 0x110000.
    if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return fail("text is not valid UTF-8");
    }
    out.append(text_.substr(at_, length));
    at_ += length;
    return true;
  }

  // At the opening quote.
  bool parseString(std::string& out) {
    const size_t open = at_;
    ++at_;
    while (true) {
      if (at_ >= text_.size()) {
        // Points the error at the opening quote, since the end of the document would not show
        // which text was left open.
        at_ = open;
        return fail("text in quotes is never closed");
      }
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return fail("control character in text; write it as an escape");
      if (c >= 0x80) {
        if (!copyUtf8Sequence(out)) return false;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++at_;
        continue;
      }
      ++at_;
      if (at_ >= text_.size()) continue;  // reported as unclosed above
      const char e = text_[at_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          if (!parseUnicodeEscape(out)) return false;
          break;
        default:
          at_ -= 2;
          return fail("unknown escape in text");
      }
    }
  }

  bool parseArray(JsonValue& out, int depth) {
    // The outermost list or object has depth 1, so 32 levels pass and the 33rd is refused. This
    // bounds the recursion, and with it the stack that deep input can use.
    if (depth > kMaxNesting) return fail("lists and objects nested too deeply");
    out.kind = JsonKind::kArray;
    ++at_;  // '['
    skipSpace();
    if (consume("]")) return true;
    while (true) {
      out.items.emplace_back();
      // The reference stays valid during the call: deeper levels grow their own vectors, and this
      // one grows again only after the call returns.
      if (!parseValue(out.items.back(), depth)) return false;
      skipSpace();
      if (consume("]")) return true;
      if (!consume(",")) return fail("expected ',' or ']', found " + describeByte());
      skipSpace();
      // Looked for only after an item and its comma, so [1,] gives one item and the flag, while
      // [,] and [1,,] fail in parseValue at the extra comma.
      if (consume("]")) {
        out.trailing_comma = true;
        return true;
      }
    }
  }

  bool parseObject(JsonValue& out, int depth) {
    if (depth > kMaxNesting) return fail("lists and objects nested too deeply");
    out.kind = JsonKind::kObject;
    ++at_;  // '{'
    skipSpace();
    if (consume("}")) return true;
    while (true) {
      // Also reached after a comma, so {,} and a doubled comma stop here with the key error.
      if (at_ >= text_.size() || text_[at_] != '"') {
        return fail("expected a key in double quotes, found " + describeByte());
      }
      out.members.emplace_back();
      JsonMember& member = out.members.back();
      if (!parseString(member.key)) return false;
      skipSpace();
      if (!consume(":")) return fail("expected ':' after a key, found " + describeByte());
      skipSpace();
      if (!parseValue(member.value, depth)) return false;
      skipSpace();
      if (consume("}")) return true;
      if (!consume(",")) return fail("expected ',' or '}', found " + describeByte());
      skipSpace();
      if (consume("}")) {
        out.trailing_comma = true;
        return true;
      }
    }
  }

  // A view of the caller's text, which must outlive the parser. The tree holds its own copies and
  // may outlive the text.
  std::string_view text_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace

vantrelo::Result<JsonValue> parseJson(std::string_view text) { return Parser(text).run(); }

}  // namespace vantun::config
