// The messages between the program (running as the user) and the tunnel helper (running as
// root), as pure functions over bytes. Every message is one frame:
//
//   [u8 version = 1][u8 type][u16 payload length, big-endian][payload]
//
// Requests (program to helper) carry at most one byte, replies at most kMaxReplyPayload; a frame
// whose header announces more is refused before any of its payload is awaited. Both sides read
// with MessageReader, which refuses everything that is not exactly one of the messages below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantrelo::helper {

inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kMaxRequestPayload = 1;
// A Failed reply's text is cut to this many bytes (at a character's start).
inline constexpr std::size_t kMaxReplyPayload = 1024;

enum class MessageType : std::uint8_t {
  kCreate = 0x01,
  kStart = 0x02,
  kStop = 0x03,
  kReady = 0x81,
  kDone = 0x82,
  kFailed = 0x83,
};

// Requests. Create builds, reads and checks variant `variant`'s document and makes an engine
// instance from it (nothing on the system changes); Start starts that instance; Stop closes it,
// if there is one.
struct Create {
  std::uint8_t variant = 0;
  bool operator==(const Create&) const = default;
};
struct Start {
  bool operator==(const Start&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
using Request = std::variant<Create, Start, Stop>;

// Replies. Ready is the helper's first message: it runs with the rights it was started for.
// Done and Failed answer one request each.
struct Ready {
  bool operator==(const Ready&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
struct Failed {
  std::string text;  // valid UTF-8 without control characters, at most kMaxReplyPayload bytes
  bool operator==(const Failed&) const = default;
};
using Reply = std::variant<Ready, Done, Failed>;

std::vector<std::uint8_t> encode(const Request& request);
// A Failed text is cleaned (cleanText) before it is written.
std::vector<std::uint8_t> encode(const Reply& reply);

// `text` as a Failed reply carries it: invalid UTF-8 and control characters each become '?', and
// the result is cut at a character's start so that it fits kMaxReplyPayload bytes.
std::string cleanText(std::string_view text);

// What reading the bytes received so far gives.
template <class Message>
struct ReadOutcome {
  enum class Kind { kNeedMore, kMessage, kMalformed };
  Kind kind = Kind::kNeedMore;
  Message message{};
  std::string problem;  // for kMalformed: what was wrong, quoting no more than a byte or two
};

// An incremental reader of one direction's messages: bytes in as they arrive, whole messages
// out. Once it has found a malformed frame it stays malformed: there is no way to find the next
// frame's start. It buffers at most the bytes fed and not yet taken; the owner feeds no more than
// it reads at once.
template <class Message>
class MessageReader {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next message, kNeedMore when the bytes end inside a frame, or kMalformed.
  ReadOutcome<Message> next();
  // Bytes fed and not yet taken as messages.
  std::size_t buffered() const { return buffer_.size() - taken_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t taken_ = 0;
  std::string problem_;  // set once malformed
};

using RequestReader = MessageReader<Request>;
using ReplyReader = MessageReader<Reply>;

extern template class MessageReader<Request>;
extern template class MessageReader<Reply>;

// A message's name for log lines and error texts: "Create", "Failed", ...
std::string_view messageName(const Request& request);
std::string_view messageName(const Reply& reply);

}  // namespace vantrelo::helper
