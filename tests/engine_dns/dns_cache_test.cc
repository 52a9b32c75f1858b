// The reply cache, on a clock the test moves.
#include "engine/dns/dns_cache.h"

#include <gtest/gtest.h>

namespace vantun::dns {
namespace {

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
  static Record soa(uint32_t ttl, uint32_t minimum) {
    Record record{"test", kTypeSoa, kClassIn, ttl, {}};
    for (const char* n : {"ns.test", "admin.test"}) {
      auto wire = encodeName(n).value();
      record.data.insert(record.data.end(), wire.begin(), wire.end());
    }
    for (int i = 0; i < 16; ++i) record.data.push_back(0);
    for (int shift = 24; shift >= 0; shift -= 8) record.data.push_back(uint8_t(minimum >> shift));
    return record;
  }
};

TEST_F(DnsCacheTest, AnswersUntilTheSmallestTtlRunsOutAndAgesTtls) {
  DnsCache cache(8, clock);
  cache.store(answer("game.example.test", {120, 60}));
  now += std::chrono::seconds(20);

  Message query = makeQuery(0x4242, "GAME.example.test", kTypeA);
  query.additionals.push_back({"", kTypeOpt, 4096, 0, {}});
  auto hit = cache.lookup(query);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->id, 0x4242);
  EXPECT_EQ(hit->questions, query.questions);  // letter case as asked
  ASSERT_EQ(hit->answers.size(), 2u);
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
  ASSERT_TRUE(cache.lookup(makeQuery(1, "a.test", kTypeA)));  // a is now the most recent
  cache.store(answer("d.test", {300}));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.lookup(makeQuery(1, "a.test", kTypeA)));
  EXPECT_FALSE(cache.lookup(makeQuery(1, "b.test", kTypeA)));
  EXPECT_TRUE(cache.lookup(makeQuery(1, "d.test", kTypeA)));

  cache.store(answer("a.test", {5}));  // replacing an entry does not grow the cache
  EXPECT_EQ(cache.size(), 3u);
  now += std::chrono::seconds(5);
  EXPECT_FALSE(cache.lookup(makeQuery(1, "a.test", kTypeA)));
}

TEST_F(DnsCacheTest, HoldsAVeryLongTtlForADayAtMost) {
  DnsCache cache(2, clock);
  cache.store(answer("long.test", {0x7fffffff}));
  now += std::chrono::seconds(DnsCache::kMaxTtl);
  EXPECT_FALSE(cache.lookup(makeQuery(1, "long.test", kTypeA)));
}

}  // namespace
}  // namespace vantun::dns
