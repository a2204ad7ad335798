// How WaitFor paces its looks: on a clock of the test's own, whose time moves by what each look
// at the condition costs and by each pause.
#include "testing/wait_for.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

struct StepClock {
  std::chrono::steady_clock::time_point t{};
  std::vector<Duration> sleeps;
  std::chrono::steady_clock::time_point now() const { return t; }
  void sleep(Duration d) {
    sleeps.push_back(d);
    t += d;
  }
};

TEST(WaitForTest, PausesGrowWithWhatALookCostsAndTheLastLookIsAtTheLimit) {
  struct Case {
    std::string name;
    Duration cost;  // what one look at the condition takes
    int holds_at;   // the look (from 1) at which the condition holds; 0: never
    Duration limit;
    bool want;
    std::vector<Duration> want_sleeps;
    Duration want_last_look;  // when the last look started, from the start of the wait
  };
  const std::vector<Case> cases = {
      {"a free look: 2 ms", 0ms, 3, 5s, true, {2ms, 2ms}, 4ms},
      {"a look under the floor: 2 ms", 500us, 2, 5s, true, {2ms}, 2500us},
      {"a look of 30 ms: three times as long", 30ms, 3, 5s, true, {90ms, 90ms}, 240ms},
      {"a look of 1 ms: 3 ms", 1ms, 2, 5s, true, {3ms}, 4ms},
      // Looks at 0, 120, ... 960 ms, then the pause ends at the limit for one more look.
      {"never, costly: the limit is still reached",
       30ms,
       0,
       1s,
       false,
       {90ms, 90ms, 90ms, 90ms, 90ms, 90ms, 90ms, 90ms, 10ms},
       1s},
      // The floor holds near the limit: a look just past it ends the wait.
      {"never, free", 0ms, 0, 9ms, false, {2ms, 2ms, 2ms, 2ms, 2ms}, 10ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepClock clock;
    const auto start = clock.t;
    int looks = 0;
    Duration last_look{};
    auto pred = [&] {
      last_look = clock.t - start;
      clock.t += c.cost;
      return ++looks == c.holds_at;
    };
    EXPECT_EQ(wait_for_internal::Poll(clock, pred, c.limit), c.want);
    EXPECT_EQ(clock.sleeps, c.want_sleeps);
    EXPECT_EQ(last_look, c.want_last_look);
  }
}

}  // namespace
}  // namespace zorvik::testing
