// The root layout context made from a frame event, and the harness's Layout built on it.
#include "teglo/app/frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "teglo/gesture/gesture.h"
#include "teglo/layout/layout_testing.h"
#include "testing/teglo_frame_harness.h"

namespace teglo::app {
namespace {

using layout::testing::Drawn;
using layout::testing::Leaf;

TEST(NewContextTest, ResetsTheListAndGivesExactConstraints) {
  op::Ops ops;
  // An op is added first so that the empty list after NewContext shows a reset, not merely a fresh
  // list.
  op::paint::ColorOp{{1, 2, 3, 4}}.Add(ops);
  io::input::Router router;
  // Forty-two seconds past the clock's epoch, so a copied Now differs from a default time point.
  const auto now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(42);
  FrameEvent e{.Now = now, .Metric = {2, 3}, .Size = {640, 480}, .Source = router.Source()};
  layout::Context gtx = NewContext(ops, e);
  EXPECT_TRUE(ops.Data().empty());
  EXPECT_EQ(gtx.Constraints, (layout::Constraints{{640, 480}, {640, 480}}));
  EXPECT_EQ(gtx.Metric.PxPerDp, 2);
  EXPECT_EQ(gtx.Metric.PxPerSp, 3);
  EXPECT_EQ(gtx.Now, now);
  EXPECT_TRUE(gtx.Enabled());
  EXPECT_EQ(gtx.Ops, &ops);
  EXPECT_EQ(gtx.Locale->Language, "");
  EXPECT_EQ(gtx.Values, nullptr);
}

TEST(NewContextTest, InsetsBecomeAnOffsetAndASmallerSize) {
  struct Row {
    float px_per_dp;
    layout::Inset insets;
    image::Point size;
    image::Point at;
  };
  using unit::Dp;
  // First row: at 2 px per dp, insets become top 20, bottom 10, left 6 and right 2 pixels. The
  // size is 200−6−2 = 192 by 200−20−10 = 170, at offset (6, 20). Second row: 2.5 dp rounds to 3
  // and 1.5 dp to 2, giving 197 × 198 at (3, 2). Fourth row: 300 dp of side insets exceed the
  // 200-pixel width, so the width is 0.
  const Row rows[] = {
      {2, {.Top = Dp(10), .Bottom = Dp(5), .Left = Dp(3), .Right = Dp(1)}, {192, 170}, {6, 20}},
      {0, {.Top = Dp(1.5F), .Left = Dp(2.5F)}, {197, 198}, {3, 2}},  // 0 counts as 1, halves away from zero
      {1, {}, {200, 200}, {0, 0}},
      {1, {.Left = Dp(150), .Right = Dp(150)}, {0, 200}, {150, 0}},  // never a negative size
  };
  for (const Row& r : rows) {
    op::Ops ops;
    FrameEvent e{.Metric = {r.px_per_dp, 1}, .Size = {200, 200}, .Insets = r.insets};
    layout::Context gtx = NewContext(ops, e);
    EXPECT_EQ(gtx.Constraints, layout::Constraints::Exact(r.size));
    // The 1×1 leaf is expected to be read back at the exact constraint size, at the inset offset.
    Leaf leaf{.id = 7, .size = {1, 1}};
    leaf(gtx);
    EXPECT_EQ(layout::testing::Read(ops), (std::vector<Drawn>{{7, r.at, r.size}}));
    // Without insets nothing is written before the content.
    if (r.insets == layout::Inset{}) {
      // The first byte of the list is an op type, so a clip op here means no offset precedes the
      // content.
      EXPECT_EQ(ops.Data()[0], static_cast<uint8_t>(op::OpType::kClip));
    }
  }
}

TEST(HarnessLayoutTest, LaysOutAFrameAndRoutesItsInput) {
  teglo::testing::FrameHarness h;
  Leaf leaf{.id = 1, .size = {10, 10}};
  int clicks = 0;
  gesture::Click click;
  // Update reads input before this layout's click area is added, so a press and release only count
  // at a later layout.
  auto root = [&](layout::Context gtx) {
    while (std::optional<gesture::ClickEvent> c = click.Update(gtx.Source)) clicks += c->Kind == gesture::ClickKind::kClick;
    // The click area is clipped to 50×50, which contains the (10, 10) press.
    op::clip::Stack s = op::clip::Rect{{{0, 0}, {50, 50}}}.Push(*gtx.Ops);
    click.Add(*gtx.Ops);
    s.Pop();
    return leaf(gtx);
  };
  EXPECT_EQ(h.Layout({300, 200}, {1, 1}, root), (layout::Dimensions{{300, 200}, 0}));
  EXPECT_EQ(leaf.got, (layout::Constraints{{300, 200}, {300, 200}}));
  h.MousePress({10, 10});
  h.MouseRelease({10, 10});
  // This layout lets Update see the press and release routed against the area added in the first
  // layout.
  h.Layout({300, 200}, {1, 1}, root);
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace teglo::app
