#include "src/streamer/pacing.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/log_capture.h"

namespace zorvik::streamer {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const SteadyTime kT0 = SteadyTime(std::chrono::hours(1000));

// A pacing whose estimate started at kT0 from a report taken while the link limited the streamer.
Pacing WithEstimate(uint32_t rate) {
  Pacing p;
  p.ObserveThroughput(rate, kT0);
  return p;
}

TEST(Pacing, Reports) {
  {
    Pacing p;
    p.ObserveThroughput(0, kT0);
    EXPECT_EQ(p.Rate(), 0);
    p.BeginFrame();
    p.ObserveThroughput(2'000'000, kT0);
    EXPECT_EQ(p.Rate(), 0) << "an app-limited report starts no estimate";
    p.LinkLimited();
    p.ObserveThroughput(100000, kT0);
    EXPECT_EQ(p.Rate(), 524288) << "the floor";
    p.ObserveThroughput(0, kT0 + seconds(1));
    EXPECT_EQ(p.Rate(), 524288);
  }
  struct Case {
    const char* name;
    bool app_limited;
    uint32_t report;
    double rate;
  };
  const Case cases[] = {
      {"a higher report while app-limited raises it", true, 2'000'000, 1'250'000},
      {"a lower report while app-limited only confirms it", true, 500'000, 1'000'000},
      {"a lower report while link-limited lowers it", false, 500'000, 875'000},
      {"never below the floor", false, 1, 750'000 + 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pacing p = WithEstimate(1'000'000);
    if (c.app_limited) p.BeginFrame();
    p.ObserveThroughput(c.report, kT0 + seconds(2));
    EXPECT_DOUBLE_EQ(p.Rate(), c.rate);
    // Every report refreshes the estimate's age: 3.5 s after the start it still stands.
    EXPECT_FALSE(p.ShouldSkipFrame(kT0 + milliseconds(3500)));
    EXPECT_GT(p.Rate(), 0);
  }
  Pacing low = WithEstimate(600'000);
  low.ObserveThroughput(1, kT0);
  EXPECT_EQ(low.Rate(), 524288);
}

TEST(Pacing, WireAndSkips) {
  testing::LogCapture logs;
  Pacing p = WithEstimate(1'000'000);
  EXPECT_EQ(p.EffectiveRate(kT0), 1e6);
  p.ChargeWire(100000, kT0);
  EXPECT_EQ(p.WireBusyUntil(), kT0 + milliseconds(100));
  EXPECT_FALSE(p.ShouldSkipFrame(kT0)) << "100 ms queued is admitted";
  p.ChargeWire(100000, kT0);  // 200 ms queued now
  EXPECT_EQ(p.WireBusyUntil(), kT0 + milliseconds(200));
  EXPECT_TRUE(p.ShouldSkipFrame(kT0 + milliseconds(10)));
  EXPECT_FALSE(p.AppLimited());
  EXPECT_EQ(p.ConsecutiveSkips(), 1);
  EXPECT_FALSE(p.ShouldSkipFrame(kT0 + milliseconds(100))) << "down to 100 ms";
  EXPECT_EQ(p.ConsecutiveSkips(), 0);

  // A wire that went idle starts again from now.
  p.ChargeWire(50000, kT0 + seconds(1));
  EXPECT_EQ(p.WireBusyUntil(), kT0 + seconds(1) + milliseconds(50));

  // Thirty-one captures in a row with the wire busy: 30 declined, the 31st forced with a log.
  p.ObserveThroughput(1'000'000, kT0 + seconds(2));
  p.ChargeWire(10'000'000, kT0 + seconds(2));  // 10 s of bytes
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(p.ShouldSkipFrame(kT0 + seconds(2) + milliseconds(i))) << i;
  EXPECT_TRUE(logs.Records().empty());
  EXPECT_FALSE(p.ShouldSkipFrame(kT0 + seconds(2) + milliseconds(30)));
  const auto forced = logs.Find("streamer: forcing frame after consecutive skips");
  ASSERT_TRUE(forced.has_value()) << logs.Dump();
  EXPECT_EQ(forced->level, log::Level::kDebug);
  EXPECT_EQ(forced->Attr("skips"), "30");
  EXPECT_EQ(forced->Attr("rate_bps"), "1000000");
  EXPECT_EQ(forced->Attr("queued_ms"), "9970");  // 10 s charged at 2 s, 30 ms later
  EXPECT_TRUE(p.ShouldSkipFrame(kT0 + seconds(2) + milliseconds(31))) << "counting starts again";
  EXPECT_EQ(p.ConsecutiveSkips(), 1);
}

TEST(Pacing, AnUnconfirmedEstimateIsDropped) {
  Pacing p = WithEstimate(1'000'000);
  p.ChargeWire(10'000'000, kT0);
  EXPECT_TRUE(p.ShouldSkipFrame(kT0 + seconds(3)));  // exactly 3 s: still standing
  EXPECT_FALSE(p.ShouldSkipFrame(kT0 + milliseconds(3500)));
  EXPECT_EQ(p.Rate(), 0);
  EXPECT_EQ(p.ConsecutiveSkips(), 0);
  EXPECT_FALSE(p.ShouldSkipFrame(kT0 + milliseconds(3600)));
  p.ChargeWire(1'000'000, kT0 + seconds(4));
  EXPECT_EQ(p.WireBusyUntil(), kT0 + seconds(10)) << "nothing is charged without an estimate";
  EXPECT_FALSE(p.ShouldSkipFrame(kT0 + seconds(4)));
  // Until a report is accepted again: app-limited reports do not restart it.
  p.BeginFrame();
  p.ObserveThroughput(1'000'000, kT0 + seconds(5));
  EXPECT_EQ(p.Rate(), 0);
}

TEST(Pacing, Probing) {
  Pacing p = WithEstimate(1'000'000);
  EXPECT_EQ(p.EffectiveRate(kT0 + milliseconds(14999)), 1e6);
  EXPECT_FALSE(p.Probing());
  EXPECT_DOUBLE_EQ(p.EffectiveRate(kT0 + seconds(15)), 1.05e6);
  EXPECT_TRUE(p.Probing());
  // The same frame charged during the probe occupies the wire 1/1.05 as long.
  p.ChargeWire(105000, kT0 + seconds(16));
  EXPECT_EQ(p.WireBusyUntil(), kT0 + seconds(16) + milliseconds(100));
  EXPECT_DOUBLE_EQ(p.EffectiveRate(kT0 + milliseconds(17999)), 1.05e6);
  EXPECT_EQ(p.EffectiveRate(kT0 + seconds(18)), 1e6);
  EXPECT_FALSE(p.Probing());
  EXPECT_EQ(p.EffectiveRate(kT0 + milliseconds(32999)), 1e6);
  EXPECT_DOUBLE_EQ(p.EffectiveRate(kT0 + seconds(33)), 1.05e6);
}

TEST(Pacing, ResetForgetsTheLink) {
  Pacing p = WithEstimate(1'000'000);
  p.ChargeWire(1'000'000, kT0);
  ASSERT_TRUE(p.ShouldSkipFrame(kT0));
  p.Reset();
  EXPECT_EQ(p.Rate(), 0);
  EXPECT_EQ(p.WireBusyUntil(), SteadyTime{});
  EXPECT_EQ(p.ConsecutiveSkips(), 0);
  EXPECT_TRUE(p.AppLimited());
  EXPECT_FALSE(p.Probing());
  EXPECT_FALSE(p.ShouldSkipFrame(kT0));
  p.ObserveThroughput(2'000'000, kT0);
  EXPECT_EQ(p.Rate(), 0) << "app-limited after a reset";
}

}  // namespace
}  // namespace zorvik::streamer
