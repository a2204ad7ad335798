// The PSK store, the limiters and the address vouch under the manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "src/keyexchange/keyexchange.h"
#include "testing/manual_clock.h"

namespace zorvik::keyexchange {
namespace {

using namespace std::chrono_literals;

using testing::ManualClock;

net::UdpAddr Addr(const std::string& text) {
  auto a = net::UdpAddr::Parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(net::UdpAddr{});
}

std::array<uint8_t, kPskSize> Key(uint8_t fill) {
  std::array<uint8_t, kPskSize> k{};
  k.fill(fill);
  return k;
}

bool Same(const std::optional<Psk>& got, const std::array<uint8_t, kPskSize>& want) {
  return got && crypto::ConstantTimeEqual(*got, want);
}

// Waits in real time for a background thread's work to show.
template <class F>
bool Eventually(F&& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

TEST(KeyexchangeRateLimiterTest, BurstThenRefill) {
  ManualClock clock;
  RateLimiter rl(kRateLimitCapacity, kRateLimitRefill, kRateLimitStaleAfter, clock);
  int passed = 0;
  for (int i = 0; i < 11; ++i) passed += rl.Allow("192.0.2.1");
  EXPECT_EQ(passed, 10);
  EXPECT_FALSE(rl.Allow("192.0.2.1"));
  // Another host has its own bucket.
  EXPECT_TRUE(rl.Allow("192.0.2.2"));

  clock.Advance(200ms);  // one token at 5 per second
  EXPECT_TRUE(rl.Allow("192.0.2.1"));
  EXPECT_FALSE(rl.Allow("192.0.2.1"));
  clock.Advance(199ms);
  EXPECT_FALSE(rl.Allow("192.0.2.1"));
  clock.Advance(1ms);
  EXPECT_TRUE(rl.Allow("192.0.2.1"));

  // A long rest fills the bucket to its capacity, not beyond.
  clock.Advance(1h);
  passed = 0;
  for (int i = 0; i < 20; ++i) passed += rl.Allow("192.0.2.1");
  EXPECT_EQ(passed, 10);
}

TEST(KeyexchangeRateLimiterTest, RefusedRequestsCountAsSeen) {
  ManualClock clock;
  RateLimiter rl(kRateLimitCapacity, kRateLimitRefill, kRateLimitStaleAfter, clock);
  // Ten requests a second for two minutes, with the collector's ticks in between.
  int passed = 0;
  for (int i = 0; i < 1200; ++i) {
    passed += rl.Allow("198.51.100.9");
    clock.Advance(100ms);
    if (i % 300 == 299) rl.Collect();
  }
  // The burst, then 5 per second: being refused did not let the bucket fill up again.
  EXPECT_LE(passed, 10 + 5 * 120 + 1);
  EXPECT_GE(passed, 10 + 5 * 120 - 1);
  EXPECT_EQ(rl.Len(), 1u);  // never collected while it keeps sending
  // Still limited: of two requests at once, at most one passes.
  EXPECT_LE(rl.Allow("198.51.100.9") + rl.Allow("198.51.100.9"), 1);
}

TEST(KeyexchangeRateLimiterTest, StaleBucketsAreCollected) {
  ManualClock clock;
  RateLimiter rl(kRateLimitCapacity, kRateLimitRefill, kRateLimitStaleAfter, clock);
  rl.Allow("a");
  clock.Advance(30s);
  rl.Allow("b");
  clock.Advance(30s - 1ns);
  rl.Collect();
  EXPECT_EQ(rl.Len(), 2u);
  clock.Advance(1ns);  // a: exactly 60 s since last seen
  rl.Collect();
  EXPECT_EQ(rl.Len(), 1u);
  clock.Advance(30s);
  rl.Collect();
  EXPECT_EQ(rl.Len(), 0u);
}

TEST(KeyexchangeRateLimiterTest, NewHostAtTheCapEvictsOneAndStartsFull) {
  ManualClock clock;
  RateLimiter rl(kRateLimitCapacity, kRateLimitRefill, kRateLimitStaleAfter, clock);
  for (size_t i = 0; i < kMaxBuckets; ++i) {
    for (int j = 0; j < 10; ++j) rl.Allow("host-" + std::to_string(i));  // every bucket drained
  }
  ASSERT_EQ(rl.Len(), kMaxBuckets);
  int passed = 0;
  for (int j = 0; j < 11; ++j) passed += rl.Allow("newcomer");
  EXPECT_EQ(passed, 10);
  EXPECT_EQ(rl.Len(), kMaxBuckets);
  // Exactly one of the old hosts lost its (empty) bucket and comes back with a full one.
  int refreshed = 0;
  for (size_t i = 0; i < kMaxBuckets; ++i) refreshed += rl.Allow("host-" + std::to_string(i));
  EXPECT_GE(refreshed, 1);
}

TEST(KeyexchangeRateLimiterTest, StopIsImmediateAndRepeatable) {
  ManualClock clock;
  auto start = std::chrono::steady_clock::now();
  {
    RateLimiter rl(kRateLimitCapacity, kRateLimitRefill, kRateLimitStaleAfter, clock);
    rl.Stop();
    rl.Stop();
    EXPECT_TRUE(rl.Allow("x"));  // limiting itself needs no thread
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(KeyexchangeRateLimiterTest, CollectorThreadRuns) {
  ManualClock clock;
  RateLimiter rl(kRateLimitCapacity, kRateLimitRefill, 20ms, clock);  // ticks every 10 ms of real time
  rl.Allow("x");
  clock.Advance(20ms);
  EXPECT_TRUE(Eventually([&] { return rl.Len() == 0; }));
}

TEST(KeyexchangeAggregateLimiterTest, BurstThenSteadyRateWhateverTheSource) {
  ManualClock clock;
  AggregateLimiter agg(kKexCeilingBurst, kKexCeilingRefill, clock);
  int passed = 0;
  for (int i = 0; i < 40; ++i) passed += agg.Allow();
  EXPECT_EQ(passed, 32);
  clock.Advance(1s);
  passed = 0;
  for (int i = 0; i < 40; ++i) passed += agg.Allow();
  EXPECT_EQ(passed, 32);
  // About 32 per second over a longer stretch.
  passed = 0;
  for (int i = 0; i < 1000; ++i) {
    clock.Advance(10ms);
    for (int j = 0; j < 3; ++j) passed += agg.Allow();
  }
  EXPECT_NEAR(passed, 320, 2);
}

TEST(KeyexchangeSessionStoreTest, PeekReplaceDeleteAndExpiry) {
  ManualClock clock;
  SessionStore store(clock);
  EXPECT_FALSE(store.Peek("dev").has_value());
  store.Store("dev", Key(1));
  EXPECT_TRUE(Same(store.Peek("dev"), Key(1)));
  EXPECT_TRUE(Same(store.Peek("dev"), Key(1)));  // peeking leaves it in place
  EXPECT_FALSE(store.Peek("other").has_value());

  clock.Advance(30s);  // exactly at the expiry: still good
  EXPECT_TRUE(Same(store.Peek("dev"), Key(1)));
  clock.Advance(1ns);
  EXPECT_FALSE(store.Peek("dev").has_value());
  EXPECT_EQ(store.Len(), 1u);  // refused before the sweep removes it

  store.Store("dev", Key(2));
  store.Store("dev", Key(3));  // replaces the first
  EXPECT_TRUE(Same(store.Peek("dev"), Key(3)));
  EXPECT_EQ(store.Len(), 1u);
  store.Delete("dev");
  store.Delete("dev");
  EXPECT_FALSE(store.Peek("dev").has_value());
}

TEST(KeyexchangeSessionStoreTest, SweepDropsOnlyExpired) {
  ManualClock clock;
  SessionStore store(clock);
  store.Store("old", Key(1));
  clock.Advance(10s);
  store.Store("new", Key(2));
  clock.Advance(20s);
  store.Sweep();  // "old" is exactly at its expiry
  EXPECT_EQ(store.Len(), 2u);
  clock.Advance(1ns);
  store.Sweep();
  EXPECT_EQ(store.Len(), 1u);
  EXPECT_TRUE(Same(store.Peek("new"), Key(2)));
}

TEST(KeyexchangeSessionStoreTest, SweeperThreadRunsAndStopsAtOnce) {
  ManualClock clock;
  {
    SessionStore store(clock, kSessionTtl, 5ms);
    store.Store("dev", Key(7));
    clock.Advance(31s);
    EXPECT_TRUE(Eventually([&] { return store.Len() == 0; }));
  }
  auto start = std::chrono::steady_clock::now();
  SessionStore store(clock);  // a 10 s interval
  store.Stop();
  store.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  store.Store("dev", Key(8));
  EXPECT_TRUE(Same(store.Peek("dev"), Key(8)));
}

TEST(KeyexchangeAddressVouchTest, VouchLifeKeysAndExtension) {
  ManualClock clock;
  AddressVouch vouch(kVouchTtl, clock);
  vouch.Add(Addr("192.0.2.5:1000"));
  EXPECT_TRUE(vouch.Vouched(Addr("192.0.2.5:2000")));  // the port does not matter
  EXPECT_FALSE(vouch.Vouched(Addr("192.0.2.6:1000")));
  // An IPv4 peer seen through a dual-stack socket is the same host.
  sockaddr_storage ss{};
  auto v4 = Addr("192.0.2.5:3000");
  socklen_t len = v4.ToSockaddr(AF_INET6, &ss);
  auto mapped = net::UdpAddr::FromSockaddr(ss, len);
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(vouch.Vouched(*mapped));

  clock.Advance(20s);
  vouch.Add(Addr("192.0.2.5:1000"));  // extends to 50 s
  clock.Advance(29s);
  EXPECT_TRUE(vouch.Vouched(Addr("192.0.2.5:1")));
  clock.Advance(1s - 1ns);
  EXPECT_TRUE(vouch.Vouched(Addr("192.0.2.5:1")));
  clock.Advance(1ns);  // now == expiry
  EXPECT_FALSE(vouch.Vouched(Addr("192.0.2.5:1")));

  // An address without an IP has no key.
  vouch.Add(net::UdpAddr{});
  EXPECT_FALSE(vouch.Vouched(net::UdpAddr{}));

  vouch.Add(Addr("[2001:db8::1]:5"));
  EXPECT_TRUE(vouch.Vouched(Addr("[2001:db8::1]:6")));
  // Adding purges what has expired.
  EXPECT_EQ(vouch.Len(), 2u);  // the expired 192.0.2.5 is still in the map at its exact expiry
  clock.Advance(1ns);
  vouch.Add(Addr("[2001:db8::2]:5"));
  EXPECT_EQ(vouch.Len(), 2u);
}

TEST(KeyexchangeAddressVouchTest, CapDropsTheEarliestExpiry) {
  ManualClock clock;
  AddressVouch vouch(kVouchTtl, clock);
  auto host = [](int i) {
    return Addr("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":9");
  };
  // Host 100 goes first; host 0 is vouched later so its expiry is not the earliest.
  vouch.Add(host(100));
  clock.Advance(1ms);
  for (int i = 0; i < 256; ++i) {
    if (i == 100) continue;
    vouch.Add(host(i));
    clock.Advance(1ms);
  }
  ASSERT_EQ(vouch.Len(), 256u);
  // Re-vouching a host already there only extends it.
  vouch.Add(host(100));
  EXPECT_EQ(vouch.Len(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_TRUE(vouch.Vouched(host(i))) << i;
  // The 257th host drops the earliest expiry, which is now host 0.
  vouch.Add(host(256));
  EXPECT_EQ(vouch.Len(), 256u);
  EXPECT_FALSE(vouch.Vouched(host(0)));
  EXPECT_TRUE(vouch.Vouched(host(100)));
  EXPECT_TRUE(vouch.Vouched(host(1)));
  EXPECT_TRUE(vouch.Vouched(host(256)));
}

}  // namespace
}  // namespace zorvik::keyexchange
