/*
 * Builds and parses the frames between the program and its helper: a version byte, a type byte, a
 * two-byte length with the high byte first, then the payload. The reader gathers bytes in feed(),
 * and next() hands out one message per call until it needs more. The rules that differ between
 * requests and replies sit in the Direction specializations, which next() consults. A malformed
 * frame ends the reading: its problem is kept and returned again by later calls.
 */
#include "privileged/helper_protocol.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "configs/config_pieces.h"

namespace vantrelo::helper {
namespace {

std::string hexByte(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

// The character at the start of `text`: the length of its UTF-8 sequence (0: not valid UTF-8,
// judge one byte) and whether it is printable (not a control character).
struct Character {
  std::size_t length = 0;
  bool printable = false;
};

// `text` must not be empty. A control character keeps its length with printable false, so
// cleanText() can step over it whole.
Character firstCharacter(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t first = byte(0);
  if (first < 0x80) return {1, first >= 0x20 && first < 0x7f};
  std::size_t length = 0;
  std::uint32_t code = 0;
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms.
  if (first >= 0xc2 && first <= 0xdf) {
    length = 2;
    code = first & 0x1fu;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3;
    code = first & 0x0fu;
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4;
    code = first & 0x07u;
  } else {
    return {};  // a continuation byte, or a byte UTF-8 never uses
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0u) != 0x80u) return {};
    // Six bits per continuation byte: 0xc3 0xa9 gives 3, then 3 * 64 + 41 = 233, U+00E9.
    code = (code << 6) | (byte(i) & 0x3fu);
  }
  // Indexed by length: the smallest code that needs so many bytes. 0xe0 0x80 0x80 decodes to 0,
  // below 0x800, and is refused.
  const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10ffff) return {};  // overlong or beyond Unicode
  if (code >= 0xd800 && code <= 0xdfff) return {};            // a surrogate half
  return {length, code > 0x9f};                               // U+0080 to U+009F: C1 controls
}

// The length field has 16 bits, so the payload may not exceed 65535 bytes. A length of 300 is
// written as 1, 44.
std::vector<std::uint8_t> frame(MessageType type, std::string_view payload) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kHeaderSize + payload.size());
  bytes.push_back(kProtocolVersion);
  bytes.push_back(static_cast<std::uint8_t>(type));
  bytes.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  bytes.push_back(static_cast<std::uint8_t>(payload.size() & 0xffu));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// What one direction accepts: its types, their payload sizes, their contents.
template <class Message>
struct Direction;

template <>
struct Direction<Request> {
  static constexpr std::size_t kMaxPayload = kMaxRequestPayload;
  static constexpr const char* kWhat = "request";

  // The exact payload size of `type`, or nothing for a type that is not a request.
  static std::optional<std::size_t> payloadSize(std::uint8_t type, std::size_t) {
    switch (static_cast<MessageType>(type)) {
      case MessageType::kCreate:
        return 1;
      case MessageType::kStart:
      case MessageType::kStop:
        return 0;
      default:
        return std::nullopt;
    }
  }

  // Called only after next() has checked type and size, so Create has its payload[0] and the
  // default case can only be Stop.
  static std::variant<Request, std::string> decode(std::uint8_t type,
                                                   std::span<const std::uint8_t> payload) {
    switch (static_cast<MessageType>(type)) {
      case MessageType::kCreate:
        if (payload[0] >= configs::kVariantCount) {
          return "Create: variant " + std::to_string(payload[0]) + " out of range (0 to " +
                 std::to_string(configs::kVariantCount - 1) + ")";
        }
        return Request{Create{payload[0]}};
      case MessageType::kStart:
        return Request{Start{}};
      default:
        return Request{Stop{}};
    }
  }
};

template <>
struct Direction<Reply> {
  static constexpr std::size_t kMaxPayload = kMaxReplyPayload;
  static constexpr const char* kWhat = "reply";

  // next() first passes 0 just to learn whether the type is known, then the real length, which
  // Failed accepts by returning it.
  static std::optional<std::size_t> payloadSize(std::uint8_t type, std::size_t announced) {
    switch (static_cast<MessageType>(type)) {
      case MessageType::kReady:
      case MessageType::kDone:
        return 0;
      case MessageType::kFailed:
        return announced;  // any length within the bound
      default:
        return std::nullopt;
    }
  }

  static std::variant<Reply, std::string> decode(std::uint8_t type,
                                                 std::span<const std::uint8_t> payload) {
    switch (static_cast<MessageType>(type)) {
      case MessageType::kReady:
        return Reply{Ready{}};
      case MessageType::kDone:
        return Reply{Done{}};
      default: {
        std::string text(payload.begin(), payload.end());
        // Refused rather than repaired, so that an accepted frame encodes back to the same bytes.
        if (cleanText(text) != text) {
          return std::string("Failed: text is not printable UTF-8");
        }
        return Reply{Failed{std::move(text)}};
      }
    }
  }
};

}  // namespace

// Cleaning a second time changes nothing, which is what lets decode() compare a text with its
// cleaned form.
std::string cleanText(std::string_view text) {
  std::string clean;
  clean.reserve(std::min(text.size(), kMaxReplyPayload));
  while (!text.empty()) {
    const Character next = firstCharacter(text);
    // A byte that is not UTF-8 and a control character each become one '?'.
    const std::size_t written = next.printable ? next.length : 1;
    // Stops before a character that does not fit whole, so no sequence is cut at the bound.
    if (clean.size() + written > kMaxReplyPayload) break;
    if (next.printable) {
      clean.append(text.substr(0, next.length));
    } else {
      clean += '?';
    }
    // 0xc2 0x85, a C1 control, advances two bytes for its one '?'; a stray 0x80 advances one.
    text.remove_prefix(next.length == 0 ? 1 : next.length);
  }
  return clean;
}

std::vector<std::uint8_t> encode(const Request& request) {
  if (const auto* create = std::get_if<Create>(&request)) {
    return frame(MessageType::kCreate, std::string(1, static_cast<char>(create->variant)));
  }
  if (std::holds_alternative<Start>(request)) return frame(MessageType::kStart, {});
  return frame(MessageType::kStop, {});
}

std::vector<std::uint8_t> encode(const Reply& reply) {
  if (std::holds_alternative<Ready>(reply)) return frame(MessageType::kReady, {});
  if (std::holds_alternative<Done>(reply)) return frame(MessageType::kDone, {});
  return frame(MessageType::kFailed, cleanText(std::get<Failed>(reply).text));
}

template <class Message>
void MessageReader<Message>::feed(std::span<const std::uint8_t> bytes) {
  if (!problem_.empty()) return;
  // Delivered bytes are dropped once per feed instead of after each message, and what is left
  // moves to the front.
  if (taken_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(taken_));
    taken_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

template <class Message>
ReadOutcome<Message> MessageReader<Message>::next() {
  using Outcome = ReadOutcome<Message>;
  using Rules = Direction<Message>;
  // A non-empty problem_ is what marks the reader as failed, so the text passed here must not be
  // empty.
  const auto malformed = [this](std::string problem) {
    problem_ = std::move(problem);
    buffer_.clear();
    taken_ = 0;
    return Outcome{Outcome::Kind::kMalformed, Message{}, problem_};
  };
  if (!problem_.empty()) return Outcome{Outcome::Kind::kMalformed, Message{}, problem_};

  // A view into buffer_: it is invalid once the buffer is cleared, here or in malformed().
  const std::span<const std::uint8_t> pending = std::span(buffer_).subspan(taken_);
  // Each header byte is judged as soon as it is there, so a bad frame is refused at once.
  if (!pending.empty() && pending[0] != kProtocolVersion) {
    return malformed("version " + std::to_string(pending[0]) + ", expected " +
                     std::to_string(kProtocolVersion));
  }
  // A default Outcome asks for more bytes. Nothing is consumed, so the next call judges the frame
  // from its start again.
  if (pending.size() < 2) return Outcome{};
  const std::uint8_t type = pending[1];
  if (!Rules::payloadSize(type, 0)) {
    return malformed(std::string("unknown ") + Rules::kWhat + " type " + hexByte(type));
  }
  if (pending.size() < kHeaderSize) return Outcome{};
  const std::size_t announced = (std::size_t{pending[2]} << 8) | pending[3];
  // Judged from the header alone, before waiting for the payload.
  if (announced > Rules::kMaxPayload) {
    return malformed("frame of " + std::to_string(announced) + " payload bytes over the bound of " +
                     std::to_string(Rules::kMaxPayload));
  }
  if (const std::size_t expected = *Rules::payloadSize(type, announced); announced != expected) {
    return malformed("type " + hexByte(type) + " with " + std::to_string(announced) +
                     " payload bytes, expected " + std::to_string(expected));
  }
  if (pending.size() < kHeaderSize + announced) return Outcome{};

  auto decoded = Rules::decode(type, pending.subspan(kHeaderSize, announced));
  if (auto* problem = std::get_if<std::string>(&decoded)) return malformed(std::move(*problem));
  // With Start (4 bytes) and Create (5) buffered, taken_ goes to 4, then 9, which equals the size
  // and empties the buffer.
  taken_ += kHeaderSize + announced;
  if (taken_ == buffer_.size()) {
    buffer_.clear();
    taken_ = 0;
  }
  return Outcome{Outcome::Kind::kMessage, std::get<Message>(std::move(decoded)), {}};
}

// The templates are defined in this .cc, so users elsewhere link against these two instantiations.
template class MessageReader<Request>;
template class MessageReader<Reply>;

std::string_view messageName(const Request& request) {
  // index() picks the name, so the order must match the variant's alternatives; the reply names
  // follow the same rule.
  constexpr std::string_view names[] = {"Create", "Start", "Stop"};
  return names[request.index()];
}

std::string_view messageName(const Reply& reply) {
  constexpr std::string_view names[] = {"Ready", "Done", "Failed"};
  return names[reply.index()];
}

}  // namespace vantrelo::helper
