// The reply cache, on a clock the test moves.
#include "engine/dns/dns_cache.h"

#include <gtest/gtest.h>

namespace vantun::dns {
namespace {

// Feeds hand-built replies to a DnsCache and checks what later lookups return, how many entries
// stay and how many bytes they take. The cache reads its time through a callback onto a fixture
// member, so a test ages entries by adding to that member instead of sleeping. Each test makes its
// own cache, so entries never carry over between tests, and most expiry checks sit exactly on the
// second where an entry must be gone.
class DnsCacheTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  DnsCache::Clock clock = [this] { return now; };

  static Message answer(const std::string& name, std::vector<uint32_t> ttls) {
    Message reply = successReply(makeQuery(1, name, kTypeA));
    uint8_t last = 0;
    for (uint32_t ttl : ttls)
      reply.answers.push_back({name, kTypeA, kClassIn, ttl, {198, 18, 0, ++last}});
    return reply;
  }
  // SOA data is two names in wire form followed by five 32-bit numbers, of which only the last,
  // the minimum, matters to these tests.
  static Record soa(uint32_t ttl, uint32_t minimum) {
    Record record{"test", kTypeSoa, kClassIn, ttl, {}};
    for (const char* n : {"ns.test", "admin.test"}) {
      auto wire = encodeName(n).value();
      record.data.insert(record.data.end(), wire.begin(), wire.end());
    }
    // Serial, refresh, retry and expire, four bytes each, left at zero.
    for (int i = 0; i < 16; ++i) record.data.push_back(0);
    // The minimum goes out in network byte order: 30 becomes 0, 0, 0, 30.
    for (int shift = 24; shift >= 0; shift -= 8) record.data.push_back(uint8_t(minimum >> shift));
    return record;
  }
};

TEST_F(DnsCacheTest, AnswersUntilTheSmallestTtlRunsOutAndAgesTtls) {
  DnsCache cache(8, clock);
  cache.store(answer("game.example.test", {120, 60}));
  now += std::chrono::seconds(20);

  // The id and the letter case differ from the stored query's, so the hit must take both from this
  // query.
  Message query = makeQuery(0x4242, "GAME.example.test", kTypeA);
  query.additionals.push_back({"", kTypeOpt, 4096, 0, {}});
  auto hit = cache.lookup(query);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->id, 0x4242);
  EXPECT_EQ(hit->questions, query.questions);  // letter case as asked
  ASSERT_EQ(hit->answers.size(), 2u);
  // 20 s have passed, so 120 becomes 100 and 60 becomes 40.
  EXPECT_EQ(hit->answers[0].ttl, 100u);
  EXPECT_EQ(hit->answers[1].ttl, 40u);
  ASSERT_TRUE(ednsOf(hit.value()));

  EXPECT_FALSE(cache.lookup(makeQuery(1, "game.example.test", kTypeAaaa)));  // another type
  now += std::chrono::seconds(40);  // 60 s after storing: the smallest TTL has run out
  EXPECT_FALSE(cache.lookup(query));
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(DnsCacheTest, KeepsNegativeAnswersForTheSoaAndNothingElse) {
  DnsCache cache(8, clock);
  Message nx = replyTo(makeQuery(1, "missing.test", kTypeA), kRcodeNxDomain);
  // The smaller of the SOA's TTL and its minimum sets the lifetime: min(900, 30) is 30 s, hence
  // the hit at 29 s and the miss at 30 s below.
  nx.authorities.push_back(soa(900, 30));
  cache.store(nx);
  Message noSoa = replyTo(makeQuery(1, "nosoa.test", kTypeA), kRcodeNxDomain);
  cache.store(noSoa);
  cache.store(servfailReply(makeQuery(1, "fail.test", kTypeA)));
  Message truncated = answer("cut.test", {60});
  truncated.flags |= kFlagTc;
  cache.store(truncated);
  cache.store(answer("zero.test", {0}));
  EXPECT_EQ(cache.size(), 1u);

  now += std::chrono::seconds(29);
  auto hit = cache.lookup(makeQuery(2, "missing.test", kTypeA));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->rcode(), kRcodeNxDomain);
  now += std::chrono::seconds(1);
  EXPECT_FALSE(cache.lookup(makeQuery(2, "missing.test", kTypeA)));
}

TEST_F(DnsCacheTest, StaysWithinItsSizeDroppingTheLeastRecentlyUsed) {
  DnsCache cache(3, clock);
  for (const char* name : {"a.test", "b.test", "c.test"}) cache.store(answer(name, {300}));
  // A lookup counts as use: the order from oldest becomes b, c, a, so storing d drops b.
  ASSERT_TRUE(cache.lookup(makeQuery(1, "a.test", kTypeA)));  // a is now the most recent
  cache.store(answer("d.test", {300}));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.lookup(makeQuery(1, "a.test", kTypeA)));
  EXPECT_FALSE(cache.lookup(makeQuery(1, "b.test", kTypeA)));
  EXPECT_TRUE(cache.lookup(makeQuery(1, "d.test", kTypeA)));

  cache.store(answer("a.test", {5}));  // replacing an entry does not grow the cache
  EXPECT_EQ(cache.size(), 3u);
  // The entry's first TTL was 300, so a miss after 5 s shows that the replacement's lifetime
  // counts.
  now += std::chrono::seconds(5);
  EXPECT_FALSE(cache.lookup(makeQuery(1, "a.test", kTypeA)));
}

TEST_F(DnsCacheTest, StaysWithinItsBytesKeepingRepliesInWireForm) {
  // Replies of 200 records whose owner is one long name of bytes outside '!'..'~': read, each
  // owner is four times its 193 wire bytes as text; kept, it is a 2-byte pointer.
  std::string label;
  // Each byte is written as four characters of text, and 63 bytes is the longest label DNS allows.
  for (int i = 0; i < 63; ++i) label += "\\001";
  const std::string owner = label + "." + label + "." + label;
  auto reply = [&](const std::string& name, size_t records, std::vector<uint8_t> data) {
    Message message = successReply(makeQuery(1, name, kTypeA));
    for (size_t i = 0; i < records; ++i)
      message.answers.push_back({owner, 16, kClassIn, 300, data});
    return message;
  };
  constexpr size_t kBytes = 64 * 1024;
  // The entry limit of 4096 is far above the 100 replies stored, so only the byte limit can push
  // entries out.
  DnsCache cache(4096, kBytes, clock);
  const Message first = reply("n0.test", 200, {1, 'x'});
  for (int i = 0; i < 100; ++i) {
    cache.store(i == 0 ? first : reply("n" + std::to_string(i) + ".test", 200, {1, 'x'}));
    ASSERT_LE(cache.bytes(), kBytes) << i;
  }
  // A reply takes about 3,000 wire bytes: 200 records of 14 bytes (pointer 2, fixed fields 10,
  // data 2) plus the owner once in full. Some twenty fit in 64 KiB, while as text the owners of a
  // single reply would already exceed it.
  EXPECT_GT(cache.size(), 10u) << "each reply costs its wire size, not its size as read";
  EXPECT_LT(cache.size(), 100u);
  EXPECT_FALSE(cache.lookup(makeQuery(1, "n0.test", kTypeA))) << "the least recently used went";
  auto hit = cache.lookup(makeQuery(1, "n99.test", kTypeA));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->answers, reply("n99.test", 200, {1, 'x'}).answers);

  // A reply whose wire form is over kMaxEntryBytes is not kept, and leaves the rest alone.
  const size_t kept = cache.size();
  // 400 records of 63 bytes make about 25,000 bytes, which is under the cache's total of 64 KiB,
  // so it is the limit per entry that refuses this reply.
  cache.store(reply("huge.test", 400, std::vector<uint8_t>(51, 'y')));
  EXPECT_FALSE(cache.lookup(makeQuery(1, "huge.test", kTypeA)));
  EXPECT_EQ(cache.size(), kept);
}

TEST_F(DnsCacheTest, HoldsAVeryLongTtlForADayAtMost) {
  DnsCache cache(2, clock);
  cache.store(answer("long.test", {0x7fffffff}));
  // The record's own TTL is about 68 years, so only the cap can make this lookup miss.
  now += std::chrono::seconds(DnsCache::kMaxTtl);
  EXPECT_FALSE(cache.lookup(makeQuery(1, "long.test", kTypeA)));
}

}  // namespace
}  // namespace vantun::dns
