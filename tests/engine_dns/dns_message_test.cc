// DNS messages: real queries and replies (dig, dnsmasq) read and written back, malformed
// messages refused, and the replies the engine makes itself.
#include "engine/dns/dns_message.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine_dns/hex_bytes.h"

namespace vantun::dns {
namespace {

using vantun::testing::fromHex;
using vantun::testing::hexFile;
using vantun::testing::toHex;

std::vector<uint8_t> fixture(const std::string& name) {
  return hexFile(std::string(VANTRELO_DNS_TESTDATA) + "/" + name);
}

// A message from its section counts and the hex of everything after the header.
std::vector<uint8_t> message(int qd, int an, int ns, int ar, const std::string& body) {
  char header[32];
  // The id is 0x1234 and the flags 0x0100 set only RD. The text takes 29 characters plus its
  // terminator, so it fits as long as each count is at most 0xffff; %04x is a minimum width, and a
  // larger count would add a digit and shift the fields after it.
  std::snprintf(header, sizeof header, "1234 0100 %04x %04x %04x %04x", qd, an, ns, ar);
  return fromHex(std::string(header) + body);
}

// A failed write is recorded without stopping the test, and the empty vector returned then makes a
// later comparison fail instead of calling value() on an error.
std::vector<uint8_t> written(const Message& m) {
  auto bytes = writeMessage(m);
  EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().text);
  return bytes.ok() ? bytes.value() : std::vector<uint8_t>{};
}

TEST(DnsMessage, ReadsDigQueryAndWritesItBackByteForByte) {
  const auto bytes = fixture("dig_query_a.hex");
  auto query = parseMessage(bytes);
  ASSERT_TRUE(query.ok()) << query.error().text;
  EXPECT_TRUE(isQuery(query.value()));
  ASSERT_EQ(query->questions.size(), 1u);
  EXPECT_EQ(query->questions[0], (Question{"Game.Example.TEST", kTypeA, kClassIn}));
  auto edns = ednsOf(query.value());
  ASSERT_TRUE(edns);
  EXPECT_EQ(edns->udpSize, 1232);
  ASSERT_EQ(query->additionals.size(), 1u);
  // Four bytes of option code and length, then the eight bytes of a client cookie.
  EXPECT_EQ(query->additionals[0].data.size(), 12u);  // dig's cookie option, kept as it came
  // Equal bytes also show that the letter case of the name and the contents of the OPT record
  // survived parsing.
  EXPECT_EQ(written(query.value()), bytes);
}

TEST(DnsMessage, ReadsDnsmasqReplyWithPointerIntoRecordData) {
  // alias.test CNAME multi.test; the A records' owner names point into the CNAME's data.
  auto reply = parseMessage(fixture("dnsmasq_cname_a.hex"));
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_TRUE(reply->isReply());
  EXPECT_FALSE(isQuery(reply.value()));
  ASSERT_EQ(reply->answers.size(), 3u);
  EXPECT_EQ(reply->answers[0].type, kTypeCname);
  // Parsed record data holds names in full, without pointers, so it can be compared with a plain
  // encoding whatever compression the sender used.
  EXPECT_EQ(reply->answers[0].data, encodeName("multi.test").value());
  // The CNAME is passed over: three answers give two addresses, under the name that owns them and
  // not the alias that was asked for.
  auto addresses = addressAnswers(reply.value());
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0].name, "multi.test");
  EXPECT_FALSE(addresses[0].ipv6);
  EXPECT_EQ(addresses[0].ttl, 300u);
  // The address field also has room for IPv6, so for an IPv4 answer only its first four bytes are
  // compared.
  EXPECT_EQ(std::vector<uint8_t>(addresses[0].address.begin(), addresses[0].address.begin() + 4),
            (std::vector<uint8_t>{198, 18, 0, 1}));
  EXPECT_EQ(addresses[1].address[3], 2);

  // Written again (names compressed our way) it reads as the same message.
  auto again = parseMessage(written(reply.value()));
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again.value(), reply.value());

  auto nx = parseMessage(fixture("dnsmasq_nxdomain.hex"));
  ASSERT_TRUE(nx.ok());
  EXPECT_EQ(nx->rcode(), kRcodeNxDomain);
  EXPECT_TRUE(addressAnswers(nx.value()).empty());
}

struct Malformed {
  const char* what;
  std::vector<uint8_t> bytes;
  const char* error;  // part of the expected reason
};

TEST(DnsMessage, RefusesMalformedMessages) {
  const std::string q = "00 0001 0001";  // root, type A, class IN
  // 0x3f is the longest label length, 63, and 126 hex digits are its 63 bytes, so one label takes
  // 64 bytes on the wire. Five of them make 320, over the 255 a name may have, while no single
  // label is too long.
  const std::string longLabel = "3f" + std::string(126, '6') + "";
  std::string tooLong;
  for (int i = 0; i < 5; ++i) tooLong += longLabel;
  // A pointer must lead to before the start of the name being read, not merely before itself. In
  // the loop case the pointer sits at offset 14 and names 12, which is earlier but is where its
  // own name begins. In the two-question case the first question fills offsets 12 to 18, so c013
  // names offset 19, again the start of its own name. The CNAME case has enough bytes in the
  // message but not in the record's declared two, so names in data are held to the record's end.
  const Malformed cases[] = {
      {"shorter than a header", fromHex("1234 0100 0001"), "shorter than its header"},
      {"question count beyond the bytes", message(0xffff, 0, 0, 0, q), "counts beyond"},
      {"record count beyond the bytes", message(1, 0, 0, 0x2000, q), "counts beyond"},
      {"pointer forward", message(1, 0, 0, 0, "c020 0001 0001"), "does not point backwards"},
      {"pointer to itself", message(1, 0, 0, 0, "c00c 0001 0001"), "does not point backwards"},
      {"pointer loop through a label", message(1, 0, 0, 0, "0161 c00c 0001 0001"),
       "does not point backwards"},
      {"pointer back to its own name in a later question",
       message(2, 0, 0, 0, "0161 00 0001 0001  0162 c013 0001 0001"), "does not point backwards"},
      {"pointer into the header", message(1, 0, 0, 0, "c002 0001 0001"), "into the header"},
      {"pointer cut off", message(1, 0, 0, 0, "05 6162636465 c0"), "pointer cut off"},
      {"label past the end", message(1, 0, 0, 0, "0761 6263 0001"), "label runs past the end"},
      {"name over 255 bytes", message(1, 0, 0, 0, tooLong + "00 0001 0001"), "longer than 255"},
      {"unknown label type", message(1, 0, 0, 0, "4000 0001 0001"), "unknown label type"},
      {"question cut off", message(1, 0, 0, 0, "0161 00 0001"), "question cut off"},
      {"record cut off", message(1, 1, 0, 0, "076578616d706c6500 0001 0001  00 0001 0001 000000"),
       "record cut off"},
      {"record data past the end", message(1, 1, 0, 0, q + "00 0001 0001 00000000 0064 01020304"),
       "runs past the end"},
      {"A record of 5 bytes", message(1, 1, 0, 0, q + "00 0001 0001 00000000 0005 0102030405"),
       "not 4 bytes"},
      {"AAAA record of 4 bytes", message(1, 1, 0, 0, q + "00 001c 0001 00000000 0004 01020304"),
       "not 16 bytes"},
      {"CNAME name past its record",
       message(1, 1, 0, 0, q + "00 0005 0001 00000000 0002 056162636465 00"),
       "runs past its record"},
      {"MX data cut off", message(1, 1, 0, 0, q + "00 000f 0001 00000000 0001 00"), "cut off"},
      {"data longer than its name", message(1, 1, 0, 0, q + "00 0005 0001 00000000 0002 00 00"),
       "longer than its contents"},
      {"two OPT records",
       message(1, 0, 0, 2, q + "00 0029 04d0 00000000 0000  00 0029 04d0 00000000 0000"),
       "more than one OPT"},
      {"OPT with a name", message(1, 0, 0, 1, q + "0161 00 0029 04d0 00000000 0000"),
       "OPT record with a name"},
      {"OPT among the answers", message(1, 1, 0, 0, q + "00 0029 04d0 00000000 0000"),
       "outside the additional section"},
      {"EDNS option cut off", message(1, 0, 0, 1, q + "00 0029 04d0 00000000 0004 000a 0008"),
       "EDNS option cut off"},
      {"bytes after the last record", message(1, 0, 0, 0, q + "ff"), "bytes after the last"},
  };
  for (const auto& c : cases) {
    auto parsed = parseMessage(c.bytes);
    // This must stop the test, since the next check reads error(), which a successful parse does
    // not have.
    ASSERT_FALSE(parsed.ok()) << c.what;
    // Matching part of the reason keeps a case from passing because the message was refused for
    // some other defect.
    EXPECT_NE(parsed.error().text.find(c.error), std::string::npos)
        << c.what << ": " << parsed.error().text;
  }
}

TEST(DnsMessage, NamesKeepOddBytesThroughTextAndBack) {
  // A label holding a dot, a space and a zero byte; upper case kept.
  const auto bytes = message(1, 0, 0, 0, "05 612e622000 03 434f4d 00 0001 0001");
  auto parsed = parseMessage(bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  // In text a dot inside a label becomes a backslash and the dot, so it is not taken for a
  // separator. The space and the zero byte become a backslash and three decimal digits, 32 as 032
  // and 0 as 000.
  EXPECT_EQ(parsed->questions[0].name, "a\\.b\\032\\000.COM");
  EXPECT_EQ(written(parsed.value()), bytes);
}

TEST(DnsMessage, RefusesNamesThatCannotBeWritten) {
  // The empty text is the root name, a lone zero length byte, and not an error.
  EXPECT_EQ(encodeName("").value(), (std::vector<uint8_t>{0}));
  EXPECT_EQ(encodeName("example.com.").value(), encodeName("example.com").value());
  const std::string label64(64, 'a');
  // Grows in steps of ten characters to 260. Its labels are nine bytes long and valid by
  // themselves, so only the total length can be the reason for refusal.
  std::string name256;
  while (name256.size() < 256) name256 += "abcdefghi.";
  // Empty labels are refused in the middle and at the start, then come one label over 63 bytes and
  // the long name. The last three are broken escapes: two digits instead of three, a value above
  // 255, and a backslash with nothing after it.
  for (const std::string& bad : {std::string("a..b"), std::string(".a"), label64 + ".com", name256,
                                 std::string("a\\25"), std::string("a\\300"), std::string("a\\")}) {
    EXPECT_FALSE(encodeName(bad).ok()) << bad;
  }
}

TEST(DnsMessage, WriterPointsRepeatedNamesAtTheQuestion) {
  Message reply = replyTo(makeQuery(7, "game.example.test", kTypeA), kRcodeNoError);
  for (uint8_t i = 1; i <= 3; ++i) {
    reply.answers.push_back({"game.example.test", kTypeA, kClassIn, 60, {198, 18, 0, i}});
  }
  const auto bytes = written(reply);
  // Header, question (19 + 4), three answers of pointer + 10 + 4 bytes.
  EXPECT_EQ(bytes.size(), 12u + 23u + 3u * 16u);
  // Offset 35 is the first answer, after 12 bytes of header and 23 of question. The two top bits
  // of 0xc0 mark a pointer, and the rest gives offset 12, the question's name.
  EXPECT_EQ(bytes[35], 0xc0);
  EXPECT_EQ(bytes[36], 0x0c);
  auto again = parseMessage(bytes);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), reply);
}

TEST(DnsMessage, TellsQueriesFromOtherMessages) {
  const Message query = makeQuery(1, "a.test", kTypeA);
  // The messages below differ from the good query in one respect each, so a failing check names
  // the condition that broke.
  Message reply = query;
  reply.flags |= kFlagQr;
  Message noQuestion = query;
  noQuestion.questions.clear();
  Message withAnswer = query;
  withAnswer.answers.push_back({"a.test", kTypeA, kClassIn, 1, {1, 2, 3, 4}});
  Message withAuthority = query;
  withAuthority.authorities.push_back({"a.test", kTypeA, kClassIn, 1, {1, 2, 3, 4}});
  Message withOpt = query;
  // An OPT record carries the sender's UDP size in the class field, here 4096. It is the one extra
  // record here that leaves the message a query.
  withOpt.additionals.push_back({"", kTypeOpt, 4096, 0, {}});
  EXPECT_TRUE(isQuery(query));
  EXPECT_TRUE(isQuery(withOpt));
  EXPECT_FALSE(isQuery(reply));
  EXPECT_FALSE(isQuery(noQuestion));
  EXPECT_FALSE(isQuery(withAnswer));
  EXPECT_FALSE(isQuery(withAuthority));
}

TEST(DnsMessage, RepliesMadeFromAQuery) {
  auto query = parseMessage(fixture("dig_query_a.hex"));
  ASSERT_TRUE(query.ok());
  const Message success = successReply(query.value());
  EXPECT_EQ(success.id, query->id);
  EXPECT_TRUE(success.isReply());
  EXPECT_EQ(success.rcode(), kRcodeNoError);
  EXPECT_EQ(success.opcode(), 0);
  EXPECT_TRUE(success.flags & kFlagRd);
  EXPECT_TRUE(success.flags & kFlagRa);
  EXPECT_EQ(success.questions, query->questions);  // letter case as asked
  EXPECT_TRUE(success.answers.empty());
  EXPECT_TRUE(success.authorities.empty());
  ASSERT_EQ(success.additionals.size(), 1u);  // a fresh OPT: no cookie echoed
  // The class field holds the engine's own UDP size, not the 1232 that dig offered.
  EXPECT_EQ(success.additionals[0], (Record{"", kTypeOpt, kEngineUdpSize, 0, {}}));

  const Message failure = servfailReply(query.value());
  EXPECT_EQ(failure.rcode(), kRcodeServFail);
  EXPECT_EQ(failure.questions, query->questions);

  // Without EDNS in the query, none in the reply; written, it is the query's size.
  const Message plain = makeQuery(9, "x.lan", kTypeSrv);
  const Message plainReply = successReply(plain);
  EXPECT_TRUE(plainReply.additionals.empty());
  EXPECT_EQ(written(plainReply).size(), written(plain).size());
  auto read = parseMessage(written(plainReply));
  ASSERT_TRUE(read.ok());
  // Comparing the whole flags field also proves that the opcode and the response code are zero.
  EXPECT_EQ(read->flags, kFlagQr | kFlagRd | kFlagRa);
}

TEST(DnsMessage, UdpLimitFollowsTheQuerysEdnsSize) {
  Message query = makeQuery(1, "a.test", kTypeA);
  EXPECT_EQ(udpReplyLimit(query), 512u);
  // Offers below 512 are raised to it and offers above 4096 are lowered to it. The first pair
  // spells out its type because the loop cannot deduce one from bare braces.
  for (auto [offered, limit] :
       {std::pair<uint16_t, size_t>{1232, 1232}, {100, 512}, {65535, 4096}, {4096, 4096}}) {
    // The list is replaced, not added to, because a message may hold only one OPT record.
    query.additionals = {{"", kTypeOpt, offered, 0, {}}};
    EXPECT_EQ(udpReplyLimit(query), limit) << offered;
  }
}

TEST(DnsMessage, TruncatesLargeRepliesForUdp) {
  Message query = makeQuery(3, "many.addresses.example.test", kTypeA);
  query.additionals.push_back({"", kTypeOpt, 1232, 0, {}});
  Message reply = successReply(query);
  for (int i = 0; i < 100; ++i) {
    // The last address byte differs from answer to answer, so the order check below would notice a
    // skipped or swapped record.
    reply.answers.push_back(
        {"many.addresses.example.test", kTypeA, kClassIn, 30, {198, 18, 1, uint8_t(i)}});
  }
  const auto full = written(reply);
  // With the owner names compressed an answer takes 16 bytes, so 100 of them are 1600 bytes and
  // neither limit below can hold the whole reply.
  ASSERT_GT(full.size(), 1232u);

  for (size_t limit : {size_t{512}, size_t{1232}}) {
    auto cut = truncateForUdp(full, limit);
    ASSERT_TRUE(cut.ok()) << cut.error().text;
    EXPECT_LE(cut->size(), limit);
    auto read = parseMessage(cut.value());
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_TRUE(read->truncated());
    EXPECT_GT(read->answers.size(), 0u);
    EXPECT_LT(read->answers.size(), 100u);
    EXPECT_EQ(read->questions, reply.questions);
    ASSERT_TRUE(ednsOf(read.value()));  // the OPT record stays
    // Whole records only, in order.
    for (size_t i = 0; i < read->answers.size(); ++i) EXPECT_EQ(read->answers[i], reply.answers[i]);
  }

  // The OPT record's options (here 400 bytes of padding) belong to one hop and stay behind.
  Message padded = reply;
  // Option code 12 with length 0x0190, which is 400. The resize then adds that many zero bytes
  // after the four of the option header, since the parser refuses an option that is cut off.
  padded.additionals[0].data = fromHex("000c 0190");
  padded.additionals[0].data.resize(4 + 400, 0);
  auto cut = truncateForUdp(written(padded), 512);
  ASSERT_TRUE(cut.ok());
  auto read = parseMessage(cut.value());
  ASSERT_TRUE(read.ok());
  EXPECT_GT(read->answers.size(), 0u);
  EXPECT_EQ(read->additionals.back(), (Record{"", kTypeOpt, kEngineUdpSize, 0, {}}));

  // Questions that alone do not fit: the header with TC set, for the asker to retry over TCP.
  Message many = successReply(makeQuery(4, "first.test", kTypeA));
  // Ten questions of 66 bytes: a 60-byte label with its length byte, the root byte, then type and
  // class. That is 660 bytes, and the different letters leave the writer no repeated name to
  // compress.
  for (char c = 'a'; c < 'k'; ++c) many.questions.push_back({std::string(60, c), kTypeA, kClassIn});
  cut = truncateForUdp(written(many), 512);
  ASSERT_TRUE(cut.ok());
  read = parseMessage(cut.value());
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->truncated());
  EXPECT_TRUE(read->questions.empty());

  auto small = written(successReply(query));
  auto same = truncateForUdp(small, 512);
  ASSERT_TRUE(same.ok());
  // A reply that already fits comes back unchanged, without TC.
  EXPECT_EQ(same.value(), small);
  // Two bytes are not even a header, so there is nothing to cut and an error comes back.
  EXPECT_FALSE(truncateForUdp(fromHex("1234"), 512).ok());
}

TEST(DnsMessage, FramesMessagesForTcp) {
  const auto query = written(makeQuery(5, "a.test", kTypeAaaa));
  const auto framed = frameForTcp(query);
  // The two extra bytes are the length that precedes a message on TCP.
  ASSERT_EQ(framed.size(), query.size() + 2);
  std::vector<uint8_t> stream = framed;
  stream.insert(stream.end(), framed.begin(), framed.end());  // two messages back to back

  // The query is 24 bytes and its frame 26. The cuts fall before the length, inside it, right
  // after it, within the message, and one byte short of the end.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{13}, framed.size() - 1}) {
    EXPECT_EQ(readTcpFrame(std::span(stream).first(cut)).status, TcpFrame::Status::needMore) << cut;
  }
  const TcpFrame first = readTcpFrame(stream);
  ASSERT_EQ(first.status, TcpFrame::Status::complete);
  // The count includes the length bytes, so skipping that many lands on the next frame's length.
  EXPECT_EQ(first.consumed, framed.size());
  EXPECT_EQ(std::vector<uint8_t>(first.message.begin(), first.message.end()), query);
  const TcpFrame second = readTcpFrame(std::span(stream).subspan(first.consumed));
  EXPECT_EQ(second.status, TcpFrame::Status::complete);

  // A length of 11 can never hold the 12-byte header, so the frame is refused at once instead of
  // waiting for more bytes.
  EXPECT_EQ(readTcpFrame(fromHex("000b")).status, TcpFrame::Status::invalid);
  // 70000 does not fit in a 16-bit length, and an empty result reports that.
  EXPECT_TRUE(frameForTcp(std::vector<uint8_t>(70000)).empty());
}

}  // namespace
}  // namespace vantun::dns
