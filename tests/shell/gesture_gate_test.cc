// Script navigations to outside addresses and the page's reports of the user's clicks: which
// are followed, whichever arrives first.
#include <gtest/gtest.h>

#include "shell/gesture_gate.h"

namespace vantrelo::shell {
namespace {

using std::chrono::milliseconds;

TEST(GestureGate, AScriptNavigationIsFollowedOnlyNextToAClick) {
  // The gate takes its times as arguments, so the cases need no sleeping and give the same result
  // on every run.
  const auto t0 = GestureGate::Clock::time_point{} + std::chrono::hours(1);
  {
    SCOPED_TRACE("click first, then the Join link's navigation");
    GestureGate gate;
    EXPECT_FALSE(gate.gesture(t0));
    EXPECT_TRUE(gate.scriptNavigation("fivem://connect/a", t0 + milliseconds(20)));
    // One click, one address.
    EXPECT_FALSE(gate.scriptNavigation("fivem://connect/b", t0 + milliseconds(40)));
  }
  {
    SCOPED_TRACE("the navigation arrives before the click's report");
    GestureGate gate;
    // False means not followed now, but the address is kept: the click 30 ms later returns it, and
    // returning it uses it up.
    EXPECT_FALSE(gate.scriptNavigation("fivem://connect/a", t0));
    EXPECT_EQ(gate.gesture(t0 + milliseconds(30)), "fivem://connect/a");
    EXPECT_FALSE(gate.gesture(t0 + milliseconds(60)));  // nothing waits any more
  }
  {
    SCOPED_TRACE("no click at all: a timer's or the service's script");
    GestureGate gate;
    EXPECT_FALSE(gate.scriptNavigation("https://ads.example/", t0));
    // Both directions expire: the click comes 1500 ms after the navigation, and the next
    // navigation comes 2600 - 1500 = 1100 ms after that click.
    EXPECT_FALSE(gate.gesture(t0 + milliseconds(1500)));  // too late for it
    EXPECT_FALSE(gate.scriptNavigation("https://ads.example/", t0 + milliseconds(2600)));
  }
  {
    SCOPED_TRACE("a click long before");
    GestureGate gate;
    EXPECT_FALSE(gate.gesture(t0));
    // Here 1200 ms is too old, while 20 ms was accepted in the first case.
    EXPECT_FALSE(gate.scriptNavigation("fivem://connect/a", t0 + milliseconds(1200)));
  }
  {
    SCOPED_TRACE("the newest waiting navigation is the one a click opens");
    GestureGate gate;
    EXPECT_FALSE(gate.scriptNavigation("https://first.example/", t0));
    // The second address replaces the first instead of queuing behind it, so one click opens just
    // the latest.
    EXPECT_FALSE(gate.scriptNavigation("https://second.example/", t0 + milliseconds(10)));
    EXPECT_EQ(gate.gesture(t0 + milliseconds(20)), "https://second.example/");
  }
}

}  // namespace
}  // namespace vantrelo::shell
