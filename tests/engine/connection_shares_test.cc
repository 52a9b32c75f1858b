// Which owner gives way when the engine's connections run short.
#include <gtest/gtest.h>

#include "engine/stack/connection_shares.h"

namespace vantun::stack {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionShares::Clock;

// An owner is refused only when it holds strictly more than each other owner. A tie therefore
// refuses neither, while a sole holder has no rival and is refused.
TEST(ConnectionShares, RefusesOnlyTheOwnerHoldingMoreThanAnyOther) {
  struct Case {
    const char* what;
    OwnerCounts counts;
    unsigned owner;
    bool refused;
  };
  const Case cases[] = {
      {"the largest holder", {{65534, 14000}, {1000, 40}}, 65534, true},
      {"a smaller holder beside it", {{65534, 14000}, {1000, 40}}, 1000, false},
      {"an owner holding none yet", {{65534, 14000}}, 1000, false},
      {"a tie leaves both their room", {{65534, 500}, {1000, 500}}, 1000, false},
      {"the only owner", {{1000, 300}}, 1000, true},
      {"no counts at all", {}, 1000, false},
  };
  for (const Case& c : cases) {
    // A new object for each case, so no counts carry over from the one before.
    ConnectionShares shares;
    shares.setCounts(c.counts, Clock::now());
    EXPECT_EQ(shares.refuses(c.owner), c.refused) << c.what;
  }
}

TEST(ConnectionShares, PressureFromThreeQuartersAndABudgetFromTheDescriptors) {
  // The threshold is inclusive: 750 of 1000 is exactly three quarters.
  EXPECT_FALSE(ConnectionShares::underPressure(749, 1000));
  EXPECT_TRUE(ConnectionShares::underPressure(750, 1000));
  EXPECT_TRUE(ConnectionShares::underPressure(1, 0)) << "no room at all";
  // Two descriptors a connection, after what the engine keeps for itself.
  EXPECT_EQ(ConnectionShares::connectionsFor(20000), (20000 - 64 - 1250) / 2);
  // Fewer descriptors than the engine's own reserve must give zero and not a wrapped unsigned
  // number.
  EXPECT_EQ(ConnectionShares::connectionsFor(32), 0u);
}

TEST(ConnectionShares, CountsAgeAfterASecondAndRefusalsAreReportedOnceASecond) {
  ConnectionShares shares;
  auto now = Clock::now();
  // Before any counts are set they are already stale, so the first use asks for fresh ones.
  EXPECT_TRUE(shares.stale(now));
  shares.setCounts({{65534, 900}}, now);
  EXPECT_FALSE(shares.stale(now + 900ms));
  EXPECT_TRUE(shares.stale(now + 1s));

  auto first = shares.refused(65534, now);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            "connections run short: refused 1 new connections of user 65534, which holds 900 (1 "
            "refused in all)");
  // Refusals within the second return no text but are still counted. The next report therefore
  // covers these 50 and its own, 51 new, and 52 with the very first.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(shares.refused(65534, now + 500ms));
  auto next = shares.refused(65534, now + 1s);
  ASSERT_TRUE(next);
  EXPECT_NE(next->find("refused 51 new"), std::string::npos) << *next;
  EXPECT_NE(next->find("(52 refused in all)"), std::string::npos) << *next;
}

}  // namespace
}  // namespace vantun::stack
