// Mux.Cool frames as XUDP uses them: the writer, the reader's refusals, and what a client makes of
// the server's frames.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/proxy/mux_frame.h"
#include "engine/proxy/vless_header.h"

namespace vantun::proxy {
namespace {

const Destination kFirst = Destination::ipv4(0xcb007101, 30120);  // 203.0.113.1
const Destination kSecond = Destination::name("game.test", 30121);

// Builds the head for a table row. Giving an address also sets the network to UDP; without one,
// the network keeps its default, which the reader is then expected to return as well.
MuxFrameHead head(MuxStatus status, uint8_t option, std::optional<Destination> address = {},
                  uint16_t session = 0) {
  MuxFrameHead h;
  h.sessionId = session;
  h.status = static_cast<uint8_t>(status);
  h.option = option;
  if (address) {
    h.network = MuxNetwork::udp;
    h.address = address;
  }
  return h;
}

// Bytes from hex digits; spaces separate fields for the reader.
Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    // Expects decimal digits and lower-case letters: 'b' gives 'b' - 'a' + 10 = 11.
    int digit = c <= '9' ? c - '0' : c - 'a' + 10;
    // `high` holds the first digit of a pair and is -1 between pairs: "75" gives 7 << 4 | 5 =
    // 0x75. Since spaces are skipped, they may stand anywhere.
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  return out;
}

Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }

// Frames as the current servers' own writers produce them (client side and server side). Our
// client and our test server share this code, so only bytes from elsewhere catch a mistake that
// both would make.
TEST(MuxFrame, WritesAndReadsTheServersKnownAnswers) {
  const Destination first = Destination::ipv4(0xcb007114, 30120);   // 203.0.113.20
  const Destination second = Destination::ipv4(0xcb007115, 30120);  // 203.0.113.21
  // An all-zero id is written out as 8 bytes like any other, yet must read back as no id, so it
  // differs from both the row without an id and the row with one.
  MuxFrameHead zeroId = head(MuxStatus::open, kMuxOptionData, first);
  zeroId.globalId = XudpGlobalId{};
  MuxFrameHead someId = head(MuxStatus::open, kMuxOptionData, first);
  someId.globalId = XudpGlobalId{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  struct Case {
    const char* what;
    MuxFrameHead head;
    std::string_view data;
    std::string_view bytes;
  };
  // A row reads: metadata length, session id, status, option, then, where an address is given,
  // network, port, address type and address, then the global id, and last the data length and
  // data. In the first row the metadata takes 2 + 1 + 1 + 1 + 2 + 1 + 4 = 12 bytes, hence 000c; a
  // global id adds 8, hence 0014. Port 30120 is 75a8.
  const Case cases[] = {
      {"new, no global id", head(MuxStatus::open, kMuxOptionData, first), "hello",
       "000c 0000 01 01 02 75a8 01 cb007114 0005 68656c6c6f"},
      {"new, all-zero global id", zeroId, "hello",
       "0014 0000 01 01 02 75a8 01 cb007114 0000000000000000 0005 68656c6c6f"},
      {"new, global id", someId, "hello",
       "0014 0000 01 01 02 75a8 01 cb007114 0123456789abcdef 0005 68656c6c6f"},
      {"keep to its own destination", head(MuxStatus::keep, kMuxOptionData, second), "world",
       "000c 0000 02 01 02 75a8 01 cb007115 0005 776f726c64"},
      {"reply naming its source", head(MuxStatus::keep, kMuxOptionData, second), "pong",
       "000c 0000 02 01 02 75a8 01 cb007115 0004 706f6e67"},
      {"reply without a source", head(MuxStatus::keep, kMuxOptionData), "pong",
       "0004 0000 02 01 0004 706f6e67"},
      {"end", head(MuxStatus::end, 0), "", "0004 0000 03 00"},
      {"end of a failed session", head(MuxStatus::end, kMuxOptionError), "", "0004 0000 03 02"},
  };
  for (const Case& c : cases) {
    const Bytes expected = hex(c.bytes);
    Bytes written;
    writeMuxFrame(written, c.head, text(c.data));
    EXPECT_EQ(written, expected) << c.what;

    // Reads the known bytes, not `written`, so that a writer and a reader sharing one mistake
    // cannot agree with each other.
    auto frame = readMuxFrame(expected);
    // Two levels: the result fails for a malformed frame, and the optional inside is empty while
    // bytes are still missing.
    ASSERT_TRUE(frame && frame->has_value()) << c.what;
    const MuxFrameHead& got = frame->value().head;
    EXPECT_EQ(frame->value().size, expected.size()) << c.what;
    EXPECT_EQ(got.sessionId, 0) << c.what;
    EXPECT_EQ(got.status, c.head.status) << c.what;
    EXPECT_EQ(got.option, c.head.option) << c.what;
    EXPECT_EQ(got.network, c.head.network) << c.what;
    EXPECT_EQ(got.address, c.head.address) << c.what;
    // All-zero means none.
    auto id = c.head.globalId == XudpGlobalId{} ? std::nullopt : c.head.globalId;
    EXPECT_EQ(got.globalId, id) << c.what;
    EXPECT_EQ(Bytes(frame->value().data.begin(), frame->value().data.end()), text(c.data))
        << c.what;
  }

  // The whole opening of a connection: VLESS command 3 (no destination), then the new frame.
  Bytes opening;
  writeVlessRequest(opening, parseUserId("b831381d-6324-4d53-ad4f-8cda48b30811").value(),
                    VlessCommand::mux, {});
  // `true` marks the first datagram of the session, written as `new`; the later ones are `keep`
  // frames and still name their own destination.
  writeXudpDatagram(opening, true, first, text("hello"));
  writeXudpDatagram(opening, false, second, text("world"));
  // Version 0, the 16 bytes of the user id, a zero addons length and command 3; the first mux
  // frame follows with no port or address in between.
  EXPECT_EQ(opening, hex("00 b831381d63244d53ad4f8cda48b30811 00 03"
                         " 000c 0000 01 01 02 75a8 01 cb007114 0005 68656c6c6f"
                         " 000c 0000 02 01 02 75a8 01 cb007115 0005 776f726c64"));
  Bytes withId;
  writeXudpDatagram(withId, true, first, text("hello"), someId.globalId);
  writeXudpDatagram(withId, false, second, text("world"), someId.globalId);  // only on `new`
  EXPECT_EQ(withId, hex("0014 0000 01 01 02 75a8 01 cb007114 0123456789abcdef 0005 68656c6c6f"
                        " 000c 0000 02 01 02 75a8 01 cb007115 0005 776f726c64"));

  // The client hears the reply from the source it names, or else from the first destination.
  for (auto [bytes, source] :
       {std::pair{"000c 0000 02 01 02 75a8 01 cb007115 0004 706f6e67", second},
        std::pair{"0004 0000 02 01 0004 706f6e67", first}}) {
    Bytes reply = hex(bytes);
    auto frame = readMuxFrame(reply);
    ASSERT_TRUE(frame && frame->has_value()) << bytes;
    // `first` is passed as the source to fall back on when the frame names none.
    XudpReply got = interpretXudpReply(frame->value(), first);
    EXPECT_EQ(got.kind, XudpReply::Kind::datagram) << bytes;
    EXPECT_EQ(got.source, source) << bytes;
    EXPECT_EQ(Bytes(got.data.begin(), got.data.end()), text("pong")) << bytes;
  }
}

TEST(MuxFrame, RoundTripsAndWaitsForMissingBytes) {
  MuxFrameHead withGlobalId = head(MuxStatus::open, kMuxOptionData, kFirst);
  withGlobalId.globalId = XudpGlobalId{1, 2, 3, 4, 5, 6, 7, 8};
  const MuxFrameHead heads[] = {
      head(MuxStatus::open, kMuxOptionData, kFirst),  withGlobalId,
      head(MuxStatus::keep, kMuxOptionData, kSecond), head(MuxStatus::keep, kMuxOptionData),
      head(MuxStatus::keepAlive, kMuxOptionData),     head(MuxStatus::end, 0),
      head(MuxStatus::end, kMuxOptionError, {}, 7),
  };
  const Bytes data = {'p', 'i', 'n', 'g'};
  for (const auto& h : heads) {
    Bytes bytes;
    writeMuxFrame(bytes, h, data);
    // Each proper prefix, the empty one included, is a frame still arriving: the reader must
    // succeed with no frame, since an error would end a connection that is merely slow.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      auto partial = readMuxFrame(ByteView(bytes).first(cut));
      ASSERT_TRUE(partial) << cut << ": " << partial.error().text;
      EXPECT_FALSE(partial->has_value()) << cut;
    }
    bytes.push_back(0xee);  // the next frame's first byte stays unread
    auto frame = readMuxFrame(bytes);
    ASSERT_TRUE(frame && frame->has_value());
    // `size` covers the length fields, metadata and data, so a caller can advance by it to the
    // next frame.
    EXPECT_EQ(frame->value().size, bytes.size() - 1);
    const MuxFrameHead& got = frame->value().head;
    EXPECT_EQ(got.sessionId, h.sessionId);
    EXPECT_EQ(got.status, h.status);
    EXPECT_EQ(got.option, h.option);
    EXPECT_EQ(got.address, h.address);
    EXPECT_EQ(got.globalId, h.globalId);
    // All heads are written with the same data, but without the data bit none of it goes into the
    // frame, so both `end` rows read back empty.
    bool hasData = h.option & kMuxOptionData;
    EXPECT_EQ(Bytes(frame->value().data.begin(), frame->value().data.end()),
              hasData ? data : Bytes{});
  }
}

TEST(MuxFrame, RefusesMalformedFrames) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // The first two bytes are the metadata length. 0x0201 is 513, one over the limit, and is refused
  // before any metadata has arrived. In "address past metadata" the whole IPv4 address is in the
  // buffer, but a length of 9 covers only its first byte, and the reader must not look beyond.
  const Case cases[] = {
      {"metadata over 512", {0x02, 0x01}},
      {"metadata under 4", {0x00, 0x03, 0, 0, 2}},
      {"empty metadata", {0x00, 0x00}},
      {"new without network", {0x00, 0x04, 0, 0, 1, 0}},
      {"new, unknown network", {0x00, 0x0c, 0, 0, 1, 0, 7, 0, 53, 1, 1, 2, 3, 4}},
      {"new, unknown address type", {0x00, 0x0c, 0, 0, 1, 0, 2, 0, 53, 9, 1, 2, 3, 4}},
      {"new, address past metadata", {0x00, 0x09, 0, 0, 1, 0, 2, 0, 53, 1, 1, 2, 3, 4}},
      {"keep, UDP source truncated", {0x00, 0x08, 0, 0, 2, 1, 2, 0, 53, 3, 0, 0}},
      {"new, empty domain", {0x00, 0x08, 0, 0, 1, 0, 2, 0, 53, 2, 0}},
  };
  for (const auto& c : cases) {
    // It is the result itself that must fail. An empty optional would mean "wait for more", and
    // the connection would then wait on a frame that cannot become valid.
    EXPECT_FALSE(readMuxFrame(c.bytes)) << c.what;
  }
}

TEST(MuxFrame, IgnoresPaddingAndNonUdpKeepMetadata) {
  // keep, network 1 (not a source), then noise: no address, data read as usual.
  Bytes keepTcp = {0x00, 0x08, 0, 0, 2, 1, 1, 0xff, 0xff, 0xff, 0x00, 0x01, 'x'};
  // The 8 bytes of metadata end with the third 0xff; after them come data length 1 and 'x'.
  auto frame = readMuxFrame(keepTcp);
  ASSERT_TRUE(frame && frame->has_value());
  EXPECT_FALSE(frame->value().head.address);
  EXPECT_EQ(frame->value().data.size(), 1u);
  // new frame with padding after the address: the address is read, the rest skipped.
  Bytes padded = {0x00, 0x0f, 0, 0, 1, 0, 2, 0, 53, 1, 1, 2, 3, 4, 0xaa, 0xbb, 0xcc};
  // The length is 15, of which the fields up to the address take 12; the other three are the
  // padding.
  frame = readMuxFrame(padded);
  ASSERT_TRUE(frame && frame->has_value());
  EXPECT_EQ(frame->value().head.address, Destination::ipv4(0x01020304, 53));
  EXPECT_FALSE(frame->value().head.globalId);  // option 0x01 is not set
  EXPECT_EQ(frame->value().size, padded.size());
}

TEST(Xudp, EveryDatagramNamesItsDestination) {
  Bytes stream;
  writeXudpDatagram(stream, true, kFirst, Bytes{1});
  writeXudpDatagram(stream, false, kSecond, Bytes{2, 2});
  ByteView rest = stream;
  auto first = readMuxFrame(rest);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(first->value().head.status, static_cast<uint8_t>(MuxStatus::open));
  EXPECT_EQ(first->value().head.address, kFirst);
  // Frames stand back to back with no separator, so the size of one is the only way to find the
  // next.
  rest = rest.subspan(first->value().size);
  auto second = readMuxFrame(rest);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(second->value().head.status, static_cast<uint8_t>(MuxStatus::keep));
  EXPECT_EQ(second->value().head.network, MuxNetwork::udp);
  EXPECT_EQ(second->value().head.address, kSecond);
  // The second frame uses up the rest exactly: nothing is written after it.
  EXPECT_EQ(second->value().size, rest.size());
}

TEST(Xudp, ClientReadsRepliesBySourceAndStatus) {
  using Kind = XudpReply::Kind;
  struct Case {
    const char* what;
    MuxFrameHead head;
    Kind kind;
    // Where a datagram came from; none for the rows that deliver nothing. (A pointer keeps
    // strings out of the table: GCC's -O3 takes empty ones there for uninitialised.)
    const Destination* source = nullptr;
    // One byte unless a row says otherwise, which is what the size check below counts on for the
    // rows that deliver.
    Bytes data = {'r'};
  };
  // The client's own session is 0, so the end of session 3 is skipped, while a `new` frame coming
  // from the server ends the session. A `keep` with no data, or with a data length of 0, delivers
  // nothing but leaves the session open.
  const Case cases[] = {
      {"keep naming its source", head(MuxStatus::keep, kMuxOptionData, kSecond), Kind::datagram,
       &kSecond},
      {"keep of 4 bytes: the first destination", head(MuxStatus::keep, kMuxOptionData),
       Kind::datagram, &kFirst},
      {"keep without data", head(MuxStatus::keep, 0), Kind::skip},
      {"keep with empty data",
       head(MuxStatus::keep, kMuxOptionData, kSecond),
       Kind::skip,
       nullptr,
       {}},
      {"keep-alive with data", head(MuxStatus::keepAlive, kMuxOptionData), Kind::skip},
      {"another session, even its end", head(MuxStatus::end, 0, {}, 3), Kind::skip},
      {"end", head(MuxStatus::end, 0), Kind::end},
      {"new from the server", head(MuxStatus::open, kMuxOptionData, kSecond), Kind::end},
  };
  for (const auto& c : cases) {
    Bytes bytes;
    writeMuxFrame(bytes, c.head, c.data);
    auto frame = readMuxFrame(bytes);
    ASSERT_TRUE(frame && frame->has_value()) << c.what;
    XudpReply reply = interpretXudpReply(frame->value(), kFirst);
    EXPECT_EQ(reply.kind, c.kind) << c.what;
    if (c.kind == Kind::datagram) {
      // Stops the test before the next line dereferences a null pointer, should a datagram row
      // lack its source.
      ASSERT_NE(c.source, nullptr) << c.what;
      EXPECT_EQ(reply.source, *c.source) << c.what;
      EXPECT_EQ(reply.data.size(), 1u) << c.what;
    }
  }
  // An unknown status ends the session too.
  Bytes unknown = {0x00, 0x04, 0, 0, 9, 0};
  auto frame = readMuxFrame(unknown);
  // The reader passes status 9 on as a complete frame; it is interpretXudpReply that turns it into
  // an end.
  ASSERT_TRUE(frame && frame->has_value());
  EXPECT_EQ(interpretXudpReply(frame->value(), kFirst).kind, Kind::end);
}

}  // namespace
}  // namespace vantun::proxy
