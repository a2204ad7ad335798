#include "src/ui/relative_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zorvik::ui {
namespace {

using namespace std::chrono_literals;

const WallTime kNow = WallTime{} + std::chrono::seconds(1'760'000'000);

struct AgeCase {
  std::chrono::nanoseconds age;
  std::string want;
};

TEST(FormatRelativeTime, EveryStepAndItsBoundaries) {
  const AgeCase cases[] = {
      {-1h, "Just now"},
      {-1ns, "Just now"},
      {0s, "Just now"},
      {59s, "Just now"},
      {60s - 1ns, "Just now"},
      {60s, "1 min ago"},
      {119s, "1 min ago"},
      {120s, "2 min ago"},
      {59min + 59s, "59 min ago"},
      {1h, "1 hour ago"},
      {2h - 1s, "1 hour ago"},
      {2h, "2 hours ago"},
      {23h + 59min, "23 hours ago"},
      {24h, "1 day ago"},
      {48h, "2 days ago"},
      {29 * 24h + 23h, "29 days ago"},
      {30 * 24h, "1 month ago"},
      {59 * 24h, "1 month ago"},
      {60 * 24h, "2 months ago"},
      {359 * 24h, "11 months ago"},
      {360 * 24h, "1 year ago"},
      {719 * 24h, "1 year ago"},
      {720 * 24h, "2 years ago"},
      {3650 * 24h, "10 years ago"},
  };
  for (const AgeCase& c : cases) {
    const Timestamp t = Timestamp::Utc(kNow - c.age);
    EXPECT_EQ(FormatRelativeTime(t, kNow), c.want) << "age " << c.age.count() << " ns";
  }
}

TEST(FormatRelativeTime, FractionsOfASecondCountOnBothSides) {
  // 59.6 s, written as moments a fraction into their seconds, is still under a minute.
  const WallTime now = kNow + 100ms;
  EXPECT_EQ(FormatRelativeTime(Timestamp::Utc(now - 59'600ms), now), "Just now");
  EXPECT_EQ(FormatRelativeTime(Timestamp::Utc(now - 60'000ms), now), "1 min ago");
  // The zone a moment was written in changes nothing about when it was.
  EXPECT_EQ(FormatRelativeTime(Timestamp::FromWall(kNow - 2h, 5 * 3600), kNow), "2 hours ago");
}

TEST(FormatRelativeTime, TheZeroMomentIsFarBack) {
  // Year 1 lies beyond what a nanosecond count reaches; it reads as its years, not garbage.
  const std::string got = FormatRelativeTime(Timestamp::Zero(), kNow);
  EXPECT_EQ(got.substr(got.size() - 10), " years ago");
  const int64_t years = std::stoll(got);
  EXPECT_GT(years, 2000);
  EXPECT_LT(years, 2100);
}

}  // namespace
}  // namespace zorvik::ui
