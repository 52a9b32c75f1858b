// Mux.Cool frames as XUDP uses them: the writer, the reader's refusals, and what a client makes of
// the server's frames.
#include <gtest/gtest.h>

#include <string>

#include "engine/proxy/mux_frame.h"

namespace vantun::proxy {
namespace {

const Destination kFirst = Destination::ipv4(0xcb007101, 30120);  // 203.0.113.1
const Destination kSecond = Destination::name("game.test", 30121);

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
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      auto partial = readMuxFrame(ByteView(bytes).first(cut));
      ASSERT_TRUE(partial) << cut << ": " << partial.error().text;
      EXPECT_FALSE(partial->has_value()) << cut;
    }
    bytes.push_back(0xee);  // the next frame's first byte stays unread
    auto frame = readMuxFrame(bytes);
    ASSERT_TRUE(frame && frame->has_value());
    EXPECT_EQ(frame->value().size, bytes.size() - 1);
    const MuxFrameHead& got = frame->value().head;
    EXPECT_EQ(got.sessionId, h.sessionId);
    EXPECT_EQ(got.status, h.status);
    EXPECT_EQ(got.option, h.option);
    EXPECT_EQ(got.address, h.address);
    EXPECT_EQ(got.globalId, h.globalId);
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
    EXPECT_FALSE(readMuxFrame(c.bytes)) << c.what;
  }
}

TEST(MuxFrame, IgnoresPaddingAndNonUdpKeepMetadata) {
  // keep, network 1 (not a source), then noise: no address, data read as usual.
  Bytes keepTcp = {0x00, 0x08, 0, 0, 2, 1, 1, 0xff, 0xff, 0xff, 0x00, 0x01, 'x'};
  auto frame = readMuxFrame(keepTcp);
  ASSERT_TRUE(frame && frame->has_value());
  EXPECT_FALSE(frame->value().head.address);
  EXPECT_EQ(frame->value().data.size(), 1u);
  // new frame with padding after the address: the address is read, the rest skipped.
  Bytes padded = {0x00, 0x0f, 0, 0, 1, 0, 2, 0, 53, 1, 1, 2, 3, 4, 0xaa, 0xbb, 0xcc};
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
  rest = rest.subspan(first->value().size);
  auto second = readMuxFrame(rest);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(second->value().head.status, static_cast<uint8_t>(MuxStatus::keep));
  EXPECT_EQ(second->value().head.network, MuxNetwork::udp);
  EXPECT_EQ(second->value().head.address, kSecond);
  EXPECT_EQ(second->value().size, rest.size());
}

TEST(Xudp, ClientReadsRepliesBySourceAndStatus) {
  using Kind = XudpReply::Kind;
  struct Case {
    const char* what;
    MuxFrameHead head;
    Kind kind;
    Destination source;
  };
  const Case cases[] = {
      {"keep naming its source", head(MuxStatus::keep, kMuxOptionData, kSecond), Kind::datagram,
       kSecond},
      {"keep of 4 bytes: the first destination", head(MuxStatus::keep, kMuxOptionData),
       Kind::datagram, kFirst},
      {"keep without data", head(MuxStatus::keep, 0), Kind::skip, {}},
      {"keep-alive with data", head(MuxStatus::keepAlive, kMuxOptionData), Kind::skip, {}},
      {"another session, even its end", head(MuxStatus::end, 0, {}, 3), Kind::skip, {}},
      {"end", head(MuxStatus::end, 0), Kind::end, {}},
      {"new from the server", head(MuxStatus::open, kMuxOptionData, kSecond), Kind::end, {}},
  };
  for (const auto& c : cases) {
    Bytes bytes;
    writeMuxFrame(bytes, c.head, Bytes{'r'});
    auto frame = readMuxFrame(bytes);
    ASSERT_TRUE(frame && frame->has_value()) << c.what;
    XudpReply reply = interpretXudpReply(frame->value(), kFirst);
    EXPECT_EQ(reply.kind, c.kind) << c.what;
    if (c.kind == Kind::datagram) {
      EXPECT_EQ(reply.source, c.source) << c.what;
      EXPECT_EQ(reply.data.size(), 1u) << c.what;
    }
  }
  // An unknown status ends the session too.
  Bytes unknown = {0x00, 0x04, 0, 0, 9, 0};
  auto frame = readMuxFrame(unknown);
  ASSERT_TRUE(frame && frame->has_value());
  EXPECT_EQ(interpretXudpReply(frame->value(), kFirst).kind, Kind::end);
}

}  // namespace
}  // namespace vantun::proxy
