// The velocity estimate and the fling animation.
#include "teglo/fling/fling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace teglo::fling {
namespace {

using namespace std::chrono_literals;
using Clock = Animation::Clock;

struct Sample {
  std::chrono::nanoseconds t;
  float v;
};

TEST(ExtrapolationTest, EstimateWindows) {
  struct Row {
    std::string name;
    std::vector<Sample> samples;
    float velocity;  // expected, within 1%
    float distance;
  };
  auto rising = [](int n, std::chrono::nanoseconds start, std::chrono::nanoseconds step, float per_step) {
    std::vector<Sample> s;
    for (int i = 0; i < n; ++i) s.push_back({start + i * step, static_cast<float>(i) * per_step});
    return s;
  };
  std::vector<Row> rows = {
      {"none", {}, 0, 0},
      {"two samples", rising(2, 0ms, 10ms, 10), 0, 0},
      // 10 units every 10 ms: about -1000 units/s; the distance is the rise across the window.
      {"steady rise", rising(8, 0ms, 10ms, 10), -1000, 70},
      {"steady fall", rising(8, 0ms, 10ms, -10), 1000, -70},
      // Only the samples younger than 100 ms than the newest count: 10 of 15 (90 ms).
      {"age window", rising(15, 0ms, 10ms, 10), -1000, 90},
      {"all at one time", {{5ms, 1}, {5ms, 2}, {5ms, 3}, {5ms, 4}}, 0, 0},
  };
  // A pause of 40 ms cuts everything before it: 2 samples after it are too few...
  std::vector<Sample> gap = rising(5, 0ms, 10ms, 100);
  gap.push_back({80ms, 1000});
  gap.push_back({85ms, 1005});
  rows.push_back({"gap leaves two", gap, 0, 0});
  // ... and 3 after it fit; a pause just under 40 ms does not cut.
  std::vector<Sample> gap3 = rising(3, 0ms, 10ms, 0);
  for (int i = 0; i < 3; ++i) gap3.push_back({60ms + i * 10ms, 500 + 5.0F * static_cast<float>(i)});
  rows.push_back({"gap keeps three", gap3, -500, 10});
  std::vector<Sample> gap39 = rising(3, 0ms, 10ms, 1);
  gap39.push_back({59ms, 2.5F});
  rows.push_back({"no cut under 40 ms", gap39, 0, 0.5F});  // velocity checked below
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Extrapolation ex;
    for (const Sample& s : r.samples) ex.Sample(s.t, s.v);
    Estimate e = ex.Estimate();
    if (r.name == "no cut under 40 ms") {
      EXPECT_NE(e.Velocity, 0);
      EXPECT_FLOAT_EQ(e.Distance, 2.5F);
      continue;
    }
    EXPECT_NEAR(e.Velocity, r.velocity, std::abs(r.velocity) * 0.01F + 1e-3F);
    EXPECT_FLOAT_EQ(e.Distance, r.distance);
  }
}

TEST(ExtrapolationTest, RingOverwritesTheOldestAndDeltasSum) {
  Extrapolation ex;
  // 21 samples: the first is overwritten; a jump in it would otherwise bend the fit.
  ex.Sample(0ns, 1e6F);
  for (int i = 1; i <= 20; ++i) ex.Sample(std::chrono::milliseconds(i) * 4, static_cast<float>(i) * 4);
  EXPECT_EQ(ex.Len(), 20U);
  Estimate e = ex.Estimate();
  EXPECT_NEAR(e.Velocity, -1000, 10);
  EXPECT_FLOAT_EQ(e.Distance, 76);
  // The ring goes on at slot 1: one more sample drops the 4 ms one.
  ex.Sample(84ms, 84);
  EXPECT_FLOAT_EQ(ex.Estimate().Distance, 76);

  Extrapolation d;
  for (int i = 0; i < 6; ++i) d.SampleDelta(std::chrono::milliseconds(i) * 10, -5);
  e = d.Estimate();
  EXPECT_NEAR(e.Velocity, 500, 5);  // the sum falls at 500 units/s
  EXPECT_FLOAT_EQ(e.Distance, -25);
}

TEST(AnimationTest, StartLimitsByMetric) {
  struct Row {
    float px_per_dp;
    float velocity;
    bool started;
  };
  const Row rows[] = {
      {1, 50, false}, {1, -50, false}, {1, 50.5F, true}, {0, 50, false},  // 0 counts as 1
      {2, 100, false}, {2, 101, true},  {1.5F, 75, false}, {1.5F, -76, true},
  };
  for (const Row& r : rows) {
    Animation a;
    EXPECT_EQ(a.Start({r.px_per_dp, 1}, Clock::time_point{}, r.velocity), r.started) << r.px_per_dp << " " << r.velocity;
    EXPECT_EQ(a.Active(), r.started);
  }
  // Clamped to 8000 dp/s with the velocity's sign: the whole distance approaches 8000 / 4.2.
  for (float v : {1e6F, -1e6F}) {
    Animation a;
    ASSERT_TRUE(a.Start({1, 1}, Clock::time_point{}, v));
    int sum = 0;
    sum += a.Tick(Clock::time_point{} + 100s);
    EXPECT_FALSE(a.Active());
    EXPECT_EQ(sum, v > 0 ? 1904 : -1904);  // 8000 / 4.2 = 1904.76, truncated
  }
}

TEST(AnimationTest, StepsCarryFractionsStayBoundedAndTheLastTickCounts) {
  Animation a;
  EXPECT_EQ(a.Tick(Clock::time_point{} + 1s), 0);  // before any start
  const Clock::time_point t0 = Clock::time_point{} + 10s;
  ASSERT_TRUE(a.Start({1, 1}, t0, 1000));
  int sum = 0;
  int ticks = 0;
  int last = -1;
  for (Clock::time_point t = t0; a.Active(); t += 1ms) {
    last = a.Tick(t);
    EXPECT_GE(last, 0);
    sum += last;
    ++ticks;
    EXPECT_LE(sum, 238);
  }
  // Ticks of 1 ms move less than a pixel most of the time: only carried fractions add up.
  EXPECT_EQ(sum, 237);
  // The velocity falls below 1 px/s after ln(1000) / 4.2 = 1.645 s.
  EXPECT_NEAR(ticks, 1645, 2);
  // One late tick: the decayed velocity is below 1 px/s, the fling ends, and the tick still hands
  // out the whole distance.
  ASSERT_TRUE(a.Start({1, 1}, t0, 1000));
  EXPECT_EQ(a.Tick(t0 + 1700ms), 237);
  EXPECT_FALSE(a.Active());
  EXPECT_EQ(a.Tick(t0 + 1800ms), 0);
  // A restart resets the clock and the distance.
  ASSERT_TRUE(a.Start({1, 1}, t0, -1000));
  EXPECT_EQ(a.Tick(t0 + 16ms), -15);
  ASSERT_TRUE(a.Start({1, 1}, t0 + 20ms, -1000));
  EXPECT_EQ(a.Tick(t0 + 36ms), -15);
}

TEST(FlingDeathTest, FixedMessages) {
  const std::vector<float> three{1, 2, 3};
  const std::vector<float> two{1, 2};
  EXPECT_DEATH((void)internal::PolyFit(three, two), "^X and Y lengths differ\n");
  internal::Matrix m(3, 2);
  EXPECT_DEATH((void)m.Get(3, 0), "^row out of range\n");
  EXPECT_DEATH((void)m.Get(0, 2), "^col out of range\n");
  EXPECT_DEATH(m.Set(5, 5, 1), "^row out of range\n");
  EXPECT_FALSE(internal::PolyFit(two, two).has_value());
  // An exact quadratic comes back.
  const std::vector<float> x{-2, -1, 0, 1, 2};
  std::vector<float> y;
  for (float v : x) y.push_back(3 + 2 * v - 0.5F * v * v);
  std::optional<std::array<float, 3>> c = internal::PolyFit(x, y);
  ASSERT_TRUE(c.has_value());
  EXPECT_NEAR((*c)[0], 3, 1e-4);
  EXPECT_NEAR((*c)[1], 2, 1e-4);
  EXPECT_NEAR((*c)[2], -0.5, 1e-4);
}

}  // namespace
}  // namespace teglo::fling
