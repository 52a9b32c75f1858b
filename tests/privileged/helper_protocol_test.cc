// The tunnel helper's frames: what reads, what waits for more, what is refused and why.
#include "privileged/helper_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrelo::helper {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Built by hand, not through encode, so a test can pair types, versions and payloads freely. The
// length is two bytes, high byte first: 258 payload bytes give 0x01, 0x02. Sizes above 65535 would
// lose their upper bits.
Bytes frameOf(std::uint8_t type, const Bytes& payload, std::uint8_t version = kProtocolVersion) {
  Bytes frame = {version, type, static_cast<std::uint8_t>(payload.size() >> 8),
                 static_cast<std::uint8_t>(payload.size() & 0xff)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Every message that `bytes` holds, fed whole, then the outcome that ended the reading.
template <class Message>
std::pair<std::vector<Message>, ReadOutcome<Message>> readAll(const Bytes& bytes) {
  MessageReader<Message> reader;
  reader.feed(bytes);
  std::vector<Message> messages;
  for (;;) {
    auto outcome = reader.next();
    // Running out of bytes and a refusal both end the loop, so callers must check the outcome's
    // kind to tell them apart.
    if (outcome.kind != ReadOutcome<Message>::Kind::kMessage) return {messages, outcome};
    messages.push_back(outcome.message);
  }
}

TEST(HelperProtocol, EveryMessageReadsBackWhateverWayItsBytesArrive) {
  const std::vector<Request> requests = {Create{0}, Create{4}, Start{}, Stop{}};
  // None of these texts needs cleaning; otherwise the message read back would differ from the one
  // encoded. The last fills the payload bound exactly.
  const std::vector<Reply> replies = {Ready{},
                                      Done{},
                                      Failed{""},
                                      Failed{"route: no such device"},
                                      Failed{"Grüße ✓ 😀"},
                                      Failed{std::string(kMaxReplyPayload, 'x')}};
  // A failed ASSERT leaves just this lambda, so the loops below go on with the next message.
  const auto check = [](const auto& message) {
    using Message = std::decay_t<decltype(message)>;
    const Bytes bytes = encode(message);
    // Split at every point: nothing before the last byte, the message with it.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      MessageReader<Message> reader;
      reader.feed(std::span(bytes).first(cut));
      auto first = reader.next();
      if (cut < bytes.size()) {
        ASSERT_EQ(first.kind, ReadOutcome<Message>::Kind::kNeedMore) << "cut " << cut;
        reader.feed(std::span(bytes).subspan(cut));
        first = reader.next();
      }
      ASSERT_EQ(first.kind, ReadOutcome<Message>::Kind::kMessage) << first.problem;
      EXPECT_EQ(first.message, message);
      // Bytes left behind would be taken for the start of the next frame.
      EXPECT_EQ(reader.buffered(), 0u);
      EXPECT_EQ(reader.next().kind, ReadOutcome<Message>::Kind::kNeedMore);
    }
  };
  for (const auto& request : requests) check(request);
  for (const auto& reply : replies) check(reply);

  // Several frames in one read come out one by one, in order.
  Bytes joined;
  for (const auto& request : requests) {
    const Bytes one = encode(request);
    joined.insert(joined.end(), one.begin(), one.end());
  }
  auto [read, end] = readAll<Request>(joined);
  EXPECT_EQ(read, requests);
  EXPECT_EQ(end.kind, ReadOutcome<Request>::Kind::kNeedMore);
}

// A row of a refusal table. The problem is compared as a whole string, so rewording one in the
// reader means changing its rows. The reply test ignores readBefore and requires that nothing was
// read.
struct Refused {
  const char* name;
  Bytes bytes;
  std::string problem;
  std::size_t readBefore = 0;  // messages that read before the refusal
};

TEST(HelperProtocol, MalformedRequestsAreRefusedAsSoonAsTheirBytesShowIt) {
  // Several rows stop at the byte that settles the matter: a lone 0 fails on its version, {1,
  // 0x7f} on its type before a length has come. In the last row Start reads first, then 'G', which
  // is 71, stands where a version belongs.
  const std::vector<Refused> cases = {
      {"wrong version", {2, 0x01, 0, 1, 0}, "version 2, expected 1"},
      {"version zero", {0}, "version 0, expected 1"},
      {"unknown type", {1, 0x7f}, "unknown request type 0x7f"},
      {"a reply's type", {1, 0x81, 0, 0}, "unknown request type 0x81"},
      // Refused from the header alone: no payload is awaited, let alone allocated.
      {"oversized frame",
       {1, 0x01, 0xff, 0xff},
       "frame of 65535 payload bytes over the bound of 1"},
      {"two-byte Create", {1, 0x01, 0, 2}, "frame of 2 payload bytes over the bound of 1"},
      {"empty Create", {1, 0x01, 0, 0}, "type 0x01 with 0 payload bytes, expected 1"},
      {"Start with a payload", {1, 0x02, 0, 1}, "type 0x02 with 1 payload bytes, expected 0"},
      {"Stop with a payload", {1, 0x03, 0, 1}, "type 0x03 with 1 payload bytes, expected 0"},
      {"variant past the last", {1, 0x01, 0, 1, 5}, "Create: variant 5 out of range (0 to 4)"},
      {"variant 255", {1, 0x01, 0, 1, 0xff}, "Create: variant 255 out of range (0 to 4)"},
      {"good frame, then junk", {1, 0x02, 0, 0, 'G', 'E', 'T'}, "version 71, expected 1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [read, end] = readAll<Request>(c.bytes);
    ASSERT_EQ(end.kind, ReadOutcome<Request>::Kind::kMalformed);
    EXPECT_EQ(end.problem, c.problem);
    EXPECT_EQ(read.size(), c.readBefore);

    // Refused for good: a valid frame after it does not read.
    RequestReader reader;
    reader.feed(c.bytes);
    // Drains the good frames and stops at the refusal: one pass for the last row, none for the
    // others.
    while (reader.next().kind == ReadOutcome<Request>::Kind::kMessage) {
    }
    reader.feed(encode(Request{Stop{}}));
    EXPECT_EQ(reader.next().kind, ReadOutcome<Request>::Kind::kMalformed);
    // Neither the refused bytes nor the Stop fed later are kept, so continuing input does not pile
    // up.
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(HelperProtocol, MalformedRepliesAreRefused) {
  // Here {0} is a payload of one zero byte, while {} is an empty one. The length 0x04, 0x01 is 4 *
  // 256 + 1 = 1025, one past the bound. The bad texts are framed by hand because encode would
  // clean them.
  const std::vector<Refused> cases = {
      {"a request's type", frameOf(0x01, {0}), "unknown reply type 0x01"},
      {"oversized Failed",
       {1, 0x83, 0x04, 0x01},
       "frame of 1025 payload bytes over the bound of 1024"},
      {"Ready with a payload", frameOf(0x81, {0}), "type 0x81 with 1 payload bytes, expected 0"},
      {"Done with a payload", frameOf(0x82, {0}), "type 0x82 with 1 payload bytes, expected 0"},
      {"Failed, invalid UTF-8", frameOf(0x83, {'a', 0xff}), "Failed: text is not printable UTF-8"},
      {"Failed, a line break", frameOf(0x83, bytesOf("a\nforged line")),
       "Failed: text is not printable UTF-8"},
      {"Failed, cut character", frameOf(0x83, {0xe2, 0x82}), "Failed: text is not printable UTF-8"},
      {"wrong version", frameOf(0x81, {}, 7), "version 7, expected 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [read, end] = readAll<Reply>(c.bytes);
    EXPECT_TRUE(read.empty());
    ASSERT_EQ(end.kind, ReadOutcome<Reply>::Kind::kMalformed);
    EXPECT_EQ(end.problem, c.problem);
  }
}

TEST(HelperProtocol, FailedTextsAreCleanedAndCutAtACharacter) {
  // A well-formed control character becomes one '?' whatever its length, so c2 85 gives one;
  // ill-formed input gives one per byte, so the surrogate's three bytes give three. At the bound,
  // 1023 letters and this 3-byte sign make 1026, over 1024, so the sign is dropped whole.
  const std::string euro = "\xe2\x82\xac";
  const struct {
    const char* name;
    std::string text;
    std::string clean;
  } cases[] = {
      {"plain", "open /dev/net/tun: Permission denied", "open /dev/net/tun: Permission denied"},
      {"control characters", "a\nb\r\tc\x7f", "a?b??c?"},
      {"C1 control", "a\xc2\x85z", "a?z"},
      {"stray bytes", "\xff\xfe ok", "?? ok"},
      {"overlong slash", "\xc0\xaf", "??"},
      {"surrogate half", "\xed\xa0\x80", "???"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "????"},
      {"cut character at the end", "x" + euro.substr(0, 2), "x??"},
      {"multibyte kept", "Grüße " + euro, "Grüße " + euro},
      {"long ASCII", std::string(5000, 'a'), std::string(kMaxReplyPayload, 'a')},
      {"a character that would cross the bound", std::string(kMaxReplyPayload - 1, 'a') + euro,
       std::string(kMaxReplyPayload - 1, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanText(c.text), c.clean);
    // Whatever the engine said, the frame carries it and the client reads it.
    const Bytes frame = encode(Reply{Failed{c.text}});
    EXPECT_LE(frame.size(), kHeaderSize + kMaxReplyPayload);
    auto [read, end] = readAll<Reply>(frame);
    ASSERT_EQ(read.size(), 1u) << end.problem;
    // The raw text went into encode, so reading the clean one back shows that encode does the
    // cleaning itself.
    EXPECT_EQ(std::get<Failed>(read[0]).text, c.clean);
  }
  std::string euros;
  for (int i = 0; i < 400; ++i) euros += euro;
  const std::string cut = cleanText(euros);
  // The 1200 bytes are cut to whole characters: 1024 / 3 rounds down to 341, and 341 * 3 is 1023,
  // leaving one byte of the bound unused.
  EXPECT_EQ(cut.size(), kMaxReplyPayload / 3 * 3);
}

}  // namespace
}  // namespace vantrelo::helper
