// The row tracker through the real router: pointer input queued as a window queues it
// (FrameHarness), frames laid out from the root context.
#include "src/ui/device_row_click.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "teglo/io/pointer.h"
#include "teglo/layout/layout_testing.h"
#include "teglo/op/op.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui {
namespace {

using teglo::io::pointer::Buttons;
using teglo::layout::testing::Leaf;

// A 100 × 40 row at (10, 10) of a 200 × 100 window.
struct RowRig {
  teglo::testing::FrameHarness h;
  DeviceRowClick row;
  Leaf content{.id = 1, .size = {100, 40}, .exact = true};
  std::vector<std::string> log;

  // One frame: "|" opens it in the log, then "click" for a click Update reported, then
  // "hovered" when the row was hovered while its content was drawn.
  void Frame(bool update = true) {
    log.push_back("|");
    bool hovered_in_content = false;
    h.Layout({200, 100}, {1, 1}, [&](teglo::layout::Context gtx) {
      teglo::op::TransformStack t = teglo::op::Offset({10, 10}).Push(*gtx.Ops);
      if (update && row.Update(gtx)) log.push_back("click");
      teglo::layout::Dimensions d = row.Layout(gtx, [&](teglo::layout::Context g) {
        hovered_in_content = row.Hovered();
        return content(g);
      });
      t.Pop();
      return d;
    });
    if (hovered_in_content) log.push_back("hovered");
  }
};

constexpr teglo::f32::Point kRowIn{50, 30};
constexpr teglo::f32::Point kRowIn2{80, 40};
constexpr teglo::f32::Point kRowOut{150, 80};

struct RowCase {
  std::string name;
  std::function<void(RowRig&)> input;  // between a first frame and two more
  std::vector<std::string> want;    // the log of those two frames
};

TEST(DeviceRowClick, PressReleaseEnterLeaveAndCancel) {
  const teglo::testing::FrameHarness::Pen pen{.pressure = 0.5f};
  const RowCase cases[] = {
      {"PrimaryClick", [](RowRig& r) { r.h.MousePress(kRowIn); r.h.MouseRelease(kRowIn); },
       {"|", "click", "hovered", "|", "hovered"}},
      {"SecondaryClick",
       [](RowRig& r) { r.h.MousePress(kRowIn, Buttons::kSecondary); r.h.MouseRelease(kRowIn); },
       {"|", "click", "hovered", "|", "hovered"}},
      {"MiddleButtonStartsNothing",
       [](RowRig& r) { r.h.MousePress(kRowIn, Buttons::kTertiary); r.h.MouseRelease(kRowIn); },
       {"|", "hovered", "|", "hovered"}},
      {"TwoButtonsAtOnceStartNothing",
       [](RowRig& r) { r.h.MousePress(kRowIn, Buttons::kPrimary | Buttons::kSecondary); r.h.MouseRelease(kRowIn); },
       {"|", "hovered", "|", "hovered"}},
      {"MouseReleasedAfterLeavingIsNoClick",
       [](RowRig& r) { r.h.MousePress(kRowIn); r.h.MouseMove(kRowOut); r.h.MouseRelease(kRowOut); },
       {"|", "|"}},
      {"MouseLeavingAndComingBackClicks",
       [](RowRig& r) { r.h.MousePress(kRowIn); r.h.MouseMove(kRowOut); r.h.MouseMove(kRowIn2); r.h.MouseRelease(kRowIn2); },
       {"|", "click", "hovered", "|", "hovered"}},
      {"TouchReleasedAnywhereClicks",
       [](RowRig& r) { r.h.TouchPress(3, kRowIn); r.h.TouchMove(3, kRowOut); r.h.TouchRelease(3, kRowOut); },
       {"|", "click", "|"}},
      {"PenTapClicks", [pen](RowRig& r) { r.h.PenPress(kRowIn, pen); r.h.PenRelease(kRowIn, pen); },
       {"|", "click", "hovered", "|", "hovered"}},
      {"PenReleasedAfterLeavingIsNoClick",
       [pen](RowRig& r) { r.h.PenPress(kRowIn, pen); r.h.PenMove(kRowOut, pen); r.h.PenRelease(kRowOut, pen); },
       {"|", "|"}},
      {"CancelEndsThePress", [](RowRig& r) { r.h.MousePress(kRowIn); r.h.Cancel(); r.h.MouseRelease(kRowIn); },
       {"|", "hovered", "|", "hovered"}},
      {"PressStartedElsewhereIsNoClick",
       [](RowRig& r) { r.h.MousePress(kRowOut); r.h.MouseMove(kRowIn); r.h.MouseRelease(kRowIn); },
       {"|", "hovered", "|", "hovered"}},
      {"HoverFollowsThePointer", [](RowRig& r) { r.h.MouseMove(kRowIn); }, {"|", "hovered", "|", "hovered"}},
      {"LeavingEndsTheHover", [](RowRig& r) { r.h.MouseMove(kRowIn); r.h.MouseMove(kRowOut); }, {"|", "|"}},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    RowRig r;
    r.Frame();
    r.log.clear();
    c.input(r);
    r.Frame();
    r.Frame();
    EXPECT_EQ(r.log, c.want);
  }
}

TEST(DeviceRowClick, LayoutKeepsAClickForTheNextUpdate) {
  RowRig r;
  r.Frame();
  r.log.clear();
  r.h.MousePress(kRowIn);
  r.h.MouseRelease(kRowIn);
  // Two frames that only lay the row out take the events but read no click.
  r.Frame(/*update=*/false);
  r.Frame(/*update=*/false);
  r.Frame();
  r.Frame();
  EXPECT_EQ(r.log, (std::vector<std::string>{"|", "hovered", "|", "hovered", "|", "click", "hovered", "|",
                                             "hovered"}));
}

TEST(DeviceRowClick, TheAreaIsExactlyTheContent) {
  RowRig r;
  r.Frame();
  // Just outside the right and bottom edges of the 100 × 40 content at (10, 10), then just inside.
  r.h.MousePress({110.5f, 30});
  r.h.MouseRelease({110.5f, 30});
  r.h.MousePress({50, 50.5f});
  r.h.MouseRelease({50, 50.5f});
  r.Frame();
  r.h.MousePress({109.5f, 49.5f});
  r.h.MouseRelease({109.5f, 49.5f});
  r.Frame();
  EXPECT_EQ(r.log, (std::vector<std::string>{"|", "|", "|", "click", "hovered"}));
}

}  // namespace
}  // namespace zorvik::ui
