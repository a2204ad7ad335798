/*
 * Checks every outcome of UpdateBarState::Requested against a table of cases, each run on a fresh
 * state in a 100 × 100 test context. A case may first enter the confirmation, then queues its
 * Cancel, Anyway and Now clicks for one frame. It then checks what Requested returns, whether the
 * bar is still confirming and whether busy() was consulted. A final frame with no clicks must
 * request nothing, which shows each click is used up in the frame that handles it.
 */
#include "src/ui/update_bar.h"

#include <gtest/gtest.h>

#include <string>

#include "teglo/op/ops.h"
#include "teglo/widget/widget_testing.h"

namespace zorvik::ui::updatebartest {
namespace {

namespace widgettest = teglo::widgettest;

TEST(UpdateBarState, RequestedTruthTable) {
  struct Case {
    std::string name;
    bool confirming_before;
    bool cancel, anyway, now;
    bool busy;
    bool want;
    bool want_confirming;
    bool want_busy_asked;
  };
  // Columns follow Case: name, confirming_before, cancel, anyway, now, busy, want,
  // want_confirming, want_busy_asked. For example, "NowWithDevicesAsks" clicks Now with busy true,
  // expecting no request, confirming set and busy asked.
  const Case cases[] = {
      {"Nothing", false, false, false, false, true, false, false, false},
      {"NothingKeepsConfirming", true, false, false, false, true, false, true, false},
      {"NowWithNoDevice", false, false, false, true, false, true, false, true},
      {"NowWithDevicesAsks", false, false, false, true, true, false, true, true},
      {"AnywayStarts", true, false, true, false, true, true, false, false},
      {"CancelEnds", true, true, false, false, true, false, false, false},
      {"CancelThenAnywayStillStarts", true, true, true, false, true, true, false, false},
      // Anyway decides before Now is looked at: busy is not asked.
      {"AnywayWinsOverNow", true, false, true, true, true, true, false, false},
      {"CancelAndNowWithDevicesAsksAgain", true, true, false, true, true, false, true, true},
  };
  for (const Case& c : cases) {
    teglo::op::Ops ops;
    const teglo::layout::Context gtx = widgettest::Ctx(ops, {100, 100});
    UpdateBarState s;
    // The confirmation is entered the only way the public interface offers: a Now click while
    // busy() reports connected devices.
    if (c.confirming_before) {
      s.NowClick.Click();
      ASSERT_FALSE(s.Requested(gtx, [] { return true; })) << c.name;
      ASSERT_TRUE(s.Confirming()) << c.name;
    }
    if (c.cancel) s.CancelClick.Click();
    if (c.anyway) s.AnywayClick.Click();
    if (c.now) s.NowClick.Click();
    // Records whether Requested called busy at all, so each case can check when busy is asked.
    bool asked = false;
    EXPECT_EQ(s.Requested(gtx,
                          [&] {
                            asked = true;
                            return c.busy;
                          }),
              c.want)
        << c.name;
    EXPECT_EQ(s.Confirming(), c.want_confirming) << c.name;
    EXPECT_EQ(asked, c.want_busy_asked) << c.name;
    // Every click was taken in its frame: the next frame requests nothing.
    EXPECT_FALSE(s.Requested(gtx, [] { return false; })) << c.name;
  }
}

}  // namespace
}  // namespace zorvik::ui::updatebartest
