// Arbitrary bytes as what arrives on either side of the tunnel helper's pipes. Reading must never
// read out of bounds or buffer more than it was fed; the outcome must not depend on how the
// bytes were split into reads; every message read must write back as exactly the bytes it was
// read from; and a Failed text must already be what cleaning makes of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "privileged/helper_protocol.h"

using namespace vantrelo::helper;

namespace {

template <class Message>
struct Reading {
  std::vector<Message> messages;
  typename ReadOutcome<Message>::Kind end{};
  std::string problem;
};

// Reads `bytes` fed in pieces of `piece` bytes (0: all at once).
template <class Message>
Reading<Message> readIn(std::span<const uint8_t> bytes, size_t piece) {
  MessageReader<Message> reader;
  Reading<Message> reading;
  size_t fed = 0;
  for (;;) {
    const size_t step = piece == 0 ? bytes.size() - fed : std::min(piece, bytes.size() - fed);
    reader.feed(bytes.subspan(fed, step));
    fed += step;
    if (reader.buffered() > fed) std::abort();
    for (;;) {
      auto outcome = reader.next();
      if (outcome.kind != ReadOutcome<Message>::Kind::kMessage) {
        reading.end = outcome.kind;
        reading.problem = outcome.problem;
        break;
      }
      reading.messages.push_back(std::move(outcome.message));
    }
    if (reading.end == ReadOutcome<Message>::Kind::kMalformed || fed == bytes.size()) {
      return reading;
    }
  }
}

template <class Message>
void check(std::span<const uint8_t> bytes, size_t piece) {
  const Reading<Message> whole = readIn<Message>(bytes, 0);
  const Reading<Message> split = readIn<Message>(bytes, piece);
  if (whole.messages != split.messages || whole.end != split.end ||
      whole.problem != split.problem) {
    std::abort();
  }
  // The messages read are a prefix of the input, frame by frame.
  std::vector<uint8_t> written;
  for (const Message& message : whole.messages) {
    const auto frame = encode(message);
    if (frame.size() > kHeaderSize + kMaxReplyPayload) std::abort();
    written.insert(written.end(), frame.begin(), frame.end());
  }
  if (written.size() > bytes.size() || !std::equal(written.begin(), written.end(), bytes.begin())) {
    std::abort();
  }
  if (whole.end == ReadOutcome<Message>::Kind::kMalformed && whole.problem.size() > 120) {
    std::abort();  // a refusal names the problem; it never quotes the input at length
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
  check<Request>(bytes, piece);
  check<Reply>(bytes, piece);

  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string clean = cleanText(text);
  if (clean.size() > kMaxReplyPayload || cleanText(clean) != clean) std::abort();
  return 0;
}
