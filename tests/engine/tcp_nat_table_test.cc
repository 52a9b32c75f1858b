// The TCP translation table: which peer port stands for which application connection, and when
// a port becomes free again.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "engine/stack/tcp_nat_table.h"

namespace vantun::stack {
namespace {

using namespace std::chrono_literals;
using Clock = TcpNatTable::Clock;
using Segment = TcpNatTable::Segment;

packet::Endpoint endpoint(const char* address, uint16_t port) {
  return {*packet::Ipv4Address::parse(address), port};
}

ConnectionKey connection(uint16_t sourcePort) {
  return {endpoint("172.18.0.1", sourcePort), endpoint("198.19.0.10", 80)};
}

TcpNatTable::Limits smallLimits() {
  TcpNatTable::Limits limits;
  limits.firstPort = 2000;
  limits.lastPort = 2002;
  limits.pendingTimeout = 30s;
  limits.linger = 60s;
  return limits;
}

TEST(TcpNatTable, OnlyAnOpeningSynMakesAMapping) {
  TcpNatTable table(smallLimits());
  auto now = Clock::now();
  EXPECT_FALSE(table.fromApplication(connection(1), Segment::other, now)) << "a stray ACK";
  auto port = table.fromApplication(connection(1), Segment::opening, now);
  ASSERT_TRUE(port);
  EXPECT_EQ(table.fromApplication(connection(1), Segment::opening, now), port) << "a repeated SYN";
  EXPECT_EQ(table.fromApplication(connection(1), Segment::other, now), port);
  const auto* mapping = table.find(*port);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(mapping->source, connection(1).source);
  EXPECT_EQ(mapping->destination, connection(1).destination);
}

TEST(TcpNatTable, PortsInUseAreSkippedAndOnlyALingeringOneGivesWay) {
  TcpNatTable table(smallLimits());
  auto now = Clock::now();
  auto a = table.fromApplication(connection(1), Segment::opening, now);
  auto b = table.fromApplication(connection(2), Segment::opening, now);
  auto c = table.fromApplication(connection(3), Segment::opening, now);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*b, *c);
  EXPECT_NE(*a, *c);
  EXPECT_FALSE(table.fromApplication(connection(4), Segment::opening, now))
      << "all three ports in use";

  // A released port lingers; when no other port is free, a new connection gets it.
  auto claimed = table.claim(*b);
  ASSERT_TRUE(claimed);
  table.release(*b, claimed->generation, now);
  EXPECT_NE(table.find(*b), nullptr);
  EXPECT_EQ(table.fromApplication(connection(4), Segment::opening, now + 1s), b);
  EXPECT_EQ(table.find(*b)->source, connection(4).source);
  EXPECT_FALSE(table.fromApplication(connection(2), Segment::other, now + 1s))
      << "a late segment of the old connection is not translated";
  EXPECT_FALSE(table.fromApplication(connection(5), Segment::opening, now + 1s))
      << "no port lingers any more";
  // The attempts never accepted expire after 30 s.
  table.expire(now + 31s);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(table.fromApplication(connection(5), Segment::opening, now + 31s));
}

TEST(TcpNatTable, AClaimedConnectionNeverExpiresWhileIdle) {
  TcpNatTable table(smallLimits());
  auto now = Clock::now();
  auto port = *table.fromApplication(connection(1), Segment::opening, now);
  ASSERT_TRUE(table.claim(port));
  table.expire(now + 24h);
  EXPECT_NE(table.find(port), nullptr);
  EXPECT_EQ(table.fromApplication(connection(1), Segment::other, now + 24h), port);
}

TEST(TcpNatTable, ASynAfterTheEndIsANewConnectionOnANewPort) {
  TcpNatTable table(smallLimits());
  auto now = Clock::now();
  auto first = *table.fromApplication(connection(1), Segment::opening, now);
  auto claimed = *table.claim(first);
  table.release(first, claimed.generation, now);
  auto second = table.fromApplication(connection(1), Segment::opening, now + 1s);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first);
  ASSERT_TRUE(table.claim(*second));
  // The old port still translates its last segments until it expires...
  EXPECT_NE(table.find(first), nullptr);
  table.expire(now + 61s);
  EXPECT_EQ(table.find(first), nullptr);
  // ...and its expiry does not take the new connection's mapping with it.
  EXPECT_EQ(table.fromApplication(connection(1), Segment::other, now + 61s), second);
}

TEST(TcpNatTable, AStaleReleaseDoesNotEndAReusedPort) {
  TcpNatTable table(smallLimits());
  auto now = Clock::now();
  auto port = *table.fromApplication(connection(1), Segment::opening, now);
  auto old = *table.claim(port);
  // The application reset and reopened the connection before the engine finished with it; the
  // listener accepts the same port again.
  auto renewed = *table.claim(port);
  table.release(port, old.generation, now);
  table.expire(now + 1h);
  EXPECT_NE(table.find(port), nullptr);
  table.release(port, renewed.generation, now);
  table.expire(now + 1h);
  EXPECT_EQ(table.find(port), nullptr);
}

TEST(TcpNatTable, UnansweredAttemptsGiveWayOldestFirstAndOthersKeepTheirs) {
  TcpNatTable::Limits limits;
  limits.firstPort = 2000;
  limits.lastPort = 2009;
  limits.maxPending = 3;
  TcpNatTable table(limits);
  auto now = Clock::now();
  auto carried = *table.fromApplication(connection(100), Segment::opening, now);
  ASSERT_TRUE(table.claim(carried));
  // Handshake completed by the application, not yet accepted: not an unanswered attempt.
  auto answered = *table.fromApplication(connection(101), Segment::opening, now);
  table.fromApplication(connection(101), Segment::other, now);

  for (uint16_t flood = 1; flood <= 50; ++flood) {
    ASSERT_TRUE(table.fromApplication(connection(flood), Segment::opening, now)) << flood;
  }
  EXPECT_EQ(table.pendingCount(), 3u);
  EXPECT_EQ(table.size(), 5u);
  EXPECT_FALSE(table.fromApplication(connection(47), Segment::other, now)) << "evicted";
  EXPECT_TRUE(table.fromApplication(connection(50), Segment::other, now)) << "the newest stays";
  EXPECT_EQ(table.fromApplication(connection(100), Segment::other, now), carried);
  EXPECT_EQ(table.fromApplication(connection(101), Segment::other, now), answered);
  EXPECT_TRUE(table.fromApplication(connection(200), Segment::opening, now)) << "room for more";
}

TEST(TcpNatTable, AnAttemptDroppedOrLeftUnansweredFreesItsPortInSeconds) {
  TcpNatTable::Limits limits;
  limits.firstPort = 2000;
  limits.lastPort = 2009;
  TcpNatTable table(limits);
  auto now = Clock::now();
  // connect() then close(): the listener's SYN-ACK meets a closed socket, which resets.
  auto dropped = *table.fromApplication(connection(1), Segment::opening, now);
  EXPECT_EQ(table.fromApplication(connection(1), Segment::reset, now), dropped)
      << "the reset still reaches the listener";
  auto unanswered = *table.fromApplication(connection(2), Segment::opening, now);
  EXPECT_EQ(table.pendingCount(), 1u);

  table.expire(now + limits.resetLinger);
  EXPECT_EQ(table.find(dropped), nullptr);
  EXPECT_NE(table.find(unanswered), nullptr);
  table.expire(now + limits.pendingTimeout);
  EXPECT_EQ(table.find(unanswered), nullptr);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.pendingCount(), 0u);
  EXPECT_LE(limits.pendingTimeout, 30s) << "an unanswered attempt must not hold its port long";
}

TEST(TcpNatTable, ClosedConnectionsBeyondThePortsLeaveNewOnesAFreshPair) {
  // Ten ports a listener, four listeners: 40 pairs. 25 connections close within the linger time,
  // more than a listener has ports; a new connection still gets a pair that no lingering one
  // holds, so every late segment of the closed ones still translates.
  TcpNatTable::Limits limits;
  limits.firstPort = 2000;
  limits.lastPort = 2009;
  limits.listeners = 4;
  TcpNatTable table(limits);
  ASSERT_EQ(table.capacity(), 40u);
  auto now = Clock::now();
  std::vector<PeerTuple> closed;
  for (uint16_t i = 1; i <= 25; ++i) {
    auto tuple = table.fromApplication(connection(i), Segment::opening, now);
    ASSERT_TRUE(tuple) << i;
    auto claimed = table.claim(*tuple);
    ASSERT_TRUE(claimed);
    table.release(*tuple, claimed->generation, now);
    closed.push_back(*tuple);
  }
  auto fresh = table.fromApplication(connection(100), Segment::opening, now + 1s);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(std::count(closed.begin(), closed.end(), *fresh), 0);
  EXPECT_GE(portOf(*fresh), 2000);
  EXPECT_LE(portOf(*fresh), 2009);
  EXPECT_LT(listenerOf(*fresh), 4u);
  for (uint16_t i = 1; i <= 25; ++i) {
    EXPECT_EQ(table.fromApplication(connection(i), Segment::other, now + 1s), closed[i - 1])
        << "closed connection " << i << " still lingers";
  }
  EXPECT_EQ(table.liveCount(), 1u);
}

TEST(TcpNatTable, PairsFreedAfterTheLingerServeNewConnectionsLongestFreeFirst) {
  // Every pair used and freed many times over, as sustained new connections do: the pair a new
  // connection gets is always the one free longest, and none is ever refused while one is free.
  TcpNatTable::Limits limits;
  limits.firstPort = 2000;
  limits.lastPort = 2004;
  limits.listeners = 2;
  limits.linger = 10s;
  TcpNatTable table(limits);
  auto now = Clock::now();
  std::deque<PeerTuple> order;
  uint16_t next = 1;
  for (int round = 0; round < 5; ++round) {
    for (size_t i = 0; i < table.capacity(); ++i) {
      auto tuple = table.fromApplication(connection(next++), Segment::opening, now);
      ASSERT_TRUE(tuple) << "round " << round << ", connection " << i;
      if (round > 0) {
        EXPECT_EQ(*tuple, order.front()) << "the pair free longest";
        order.pop_front();
      }
      auto claimed = table.claim(*tuple);
      ASSERT_TRUE(claimed);
      table.release(*tuple, claimed->generation, now);
      order.push_back(*tuple);
      now += 1s;
    }
    table.expire(now + limits.linger);
    now += limits.linger;
    EXPECT_EQ(table.size(), 0u);
  }
}

}  // namespace
}  // namespace vantun::stack
