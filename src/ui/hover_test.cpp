// The hover area through the real router (FrameHarness), and the tooltip's publishing rules.
#include "src/ui/hover.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/ui/theme.h"
#include "teglo/layout/layout_testing.h"
#include "teglo/op/op.h"
#include "teglo/widget/widget_testing.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui {
namespace {

using namespace std::chrono_literals;

// A 60 × 30 area at (10, 10) of a 200 × 100 window.
struct HoverRig {
  teglo::testing::FrameHarness h;
  HoverArea area;
  teglo::layout::testing::Leaf content{.id = 1, .size = {60, 30}, .exact = true};

  // One frame; then the area's state as "hovered (x,y)" or "away (x,y)".
  std::string Frame() {
    h.Layout({200, 100}, {1, 1}, [&](teglo::layout::Context gtx) {
      teglo::op::TransformStack t = teglo::op::Offset({10, 10}).Push(*gtx.Ops);
      teglo::layout::Dimensions d = area.Layout(gtx, content);
      t.Pop();
      return d;
    });
    return fmt::format("{} ({},{})", area.Hovered() ? "hovered" : "away", area.Pos().X, area.Pos().Y);
  }
};

TEST(HoverArea, FollowsThePointerInItsOwnCoordinates) {
  HoverRig r;
  EXPECT_EQ(r.Frame(), "away (0,0)");
  r.h.MouseMove({25.4f, 20.6f});
  EXPECT_EQ(r.Frame(), "hovered (15,11)");
  r.h.MouseMove({60.2f, 35.7f});
  EXPECT_EQ(r.Frame(), "hovered (50,26)");
  // Leaving keeps the last position seen.
  r.h.MouseMove({150, 80});
  EXPECT_EQ(r.Frame(), "away (50,26)");
  // Just outside the right edge of the area is outside, whatever the content drew.
  r.h.MouseMove({70.5f, 20});
  EXPECT_EQ(r.Frame(), "away (50,26)");
  r.h.MouseMove({69.5f, 39.5f});
  EXPECT_EQ(r.Frame(), "hovered (60,30)");
}

TEST(HoverArea, CancelEndsTheHoverAndKeepsThePosition) {
  HoverRig r;
  r.Frame();
  r.h.MouseMove({30, 20});
  EXPECT_EQ(r.Frame(), "hovered (20,10)");
  r.h.Cancel();
  EXPECT_EQ(r.Frame(), "away (20,10)");
}

TEST(HoverArea, PressesAndDragsLeaveItAlone) {
  HoverRig r;
  r.Frame();
  r.h.MouseMove({30, 20});
  r.Frame();
  // A drag is no move: the position stays where the press found it.
  r.h.MousePress({30, 20});
  r.h.MouseMove({40, 25});
  EXPECT_EQ(r.Frame(), "hovered (20,10)");
  r.h.MouseRelease({40, 25});
  EXPECT_EQ(r.Frame(), "hovered (20,10)");
}

TEST(TooltipState, TheDelayRunsFromTheFirstPublicationOfAText) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 5s;
  TooltipState s;
  EXPECT_FALSE(s.Visible(t0));
  s.BeginFrame();
  s.Show("Add a device", {40, 12}, t0);
  EXPECT_EQ(s.Text(), "Add a device");
  EXPECT_EQ(s.Since(), t0);
  EXPECT_FALSE(s.Visible(t0 + 399ms));
  EXPECT_TRUE(s.Visible(t0 + 400ms));

  // The same text again, elsewhere: the delay keeps running, the anchor moves.
  s.BeginFrame();
  s.Show("Add a device", {90, 12}, t0 + 300ms);
  EXPECT_EQ(s.Since(), t0);
  EXPECT_EQ(s.Anchor(), (teglo::image::Point{90, 12}));
  EXPECT_TRUE(s.Visible(t0 + 400ms));

  // Another text restarts it.
  s.BeginFrame();
  s.Show("Menu", {120, 12}, t0 + 500ms);
  EXPECT_EQ(s.Since(), t0 + 500ms);
  EXPECT_FALSE(s.Visible(t0 + 899ms));
  EXPECT_TRUE(s.Visible(t0 + 900ms));

  s.SetAnchorY(48);
  EXPECT_EQ(s.Anchor(), (teglo::image::Point{120, 48}));
  EXPECT_EQ(s.Text(), "Menu");
}

// A window of the given size at 1 px per dp whose last layer is the tooltip; each frame the rows
// publish what the test says (or nothing).
struct TooltipRig {
  teglo::testing::FrameHarness h;
  Theme theme = NewThemeMode(ThemeMode::kLight);
  TooltipState state;
  teglo::layout::Dimensions got{};

  // One frame at the harness's time; then the wake-up the frame asked for, if any.
  std::vector<std::string> Frame(teglo::image::Point window, const std::string& text = "",
                                 teglo::image::Point anchor = {}) {
    got = h.Layout(window, {1, 1}, [&](teglo::layout::Context gtx) {
      state.BeginFrame();
      if (!text.empty()) state.Show(text, anchor, gtx.Now);
      return TooltipStyle{&theme, &state, gtx.Now}.Layout(gtx);
    });
    h.AskWakeup();
    return h.TakeLog();
  }
  // The bubble's fill, where it went.
  std::vector<teglo::widgettest::Painted> Bubble() {
    return teglo::widgettest::PaintsOf(h.ops(), theme.Palette.TooltipBg);
  }
};

TEST(TooltipStyle, ShowsOnlyOnceTheDelayHasPassed) {
  TooltipRig r;
  EXPECT_EQ(r.Frame({300, 200}, "Re-pair", {150, 50}), (std::vector<std::string>{"wakeup: in 400ms"}));
  EXPECT_EQ(r.got, teglo::layout::Dimensions{});
  r.h.Advance(399ms);
  EXPECT_EQ(r.Frame({300, 200}, "Re-pair", {150, 50}), (std::vector<std::string>{"wakeup: in 1ms"}));
  EXPECT_TRUE(r.Bubble().empty());
  r.h.Advance(1ms);
  EXPECT_EQ(r.Frame({300, 200}, "Re-pair", {150, 50}), std::vector<std::string>{});
  ASSERT_EQ(r.Bubble().size(), 1u);
  EXPECT_GT(r.got.Size.X, 0);
  // The text is drawn in the tooltip's own colour over the bubble.
  EXPECT_FALSE(teglo::widgettest::PaintsOf(r.h.ops(), r.theme.Palette.TooltipFg).empty());
}

TEST(TooltipStyle, AFrameWithoutAPublicationStartsTheDelayAgain) {
  TooltipRig r;
  r.Frame({300, 200}, "Re-pair", {150, 50});
  r.h.Advance(500ms);
  r.Frame({300, 200}, "Re-pair", {150, 50});
  ASSERT_EQ(r.Bubble().size(), 1u);
  // Nobody publishes: the text goes, the anchor stays, nothing is asked for.
  EXPECT_EQ(r.Frame({300, 200}), std::vector<std::string>{});
  EXPECT_TRUE(r.Bubble().empty());
  EXPECT_EQ(r.state.Text(), "");
  EXPECT_EQ(r.state.Since(), TooltipState::TimePoint{});
  EXPECT_EQ(r.state.Anchor(), (teglo::image::Point{150, 50}));
  // The same text again waits a whole delay.
  r.h.Advance(100ms);
  EXPECT_EQ(r.Frame({300, 200}, "Re-pair", {150, 50}), (std::vector<std::string>{"wakeup: in 400ms"}));
  EXPECT_TRUE(r.Bubble().empty());
}

TEST(TooltipStyle, KeepsTheBubbleInsideTheWindow) {
  // The bubble's size first, from a tooltip placed where nothing pushes it.
  TooltipRig probe;
  probe.Frame({300, 200}, "Re-pair", {150, 50});
  probe.h.Advance(400ms);
  probe.Frame({300, 200}, "Re-pair", {150, 50});
  const int64_t w = probe.got.Size.X;
  const int64_t h = probe.got.Size.Y;
  ASSERT_GT(w, 0);
  ASSERT_GT(h, 0);
  ASSERT_LT(h, 34) << "the cases below assume a bubble shorter than 34 px";

  struct Placement {
    std::string name;
    teglo::image::Point window, anchor;
    teglo::image::Point want;  // the bubble's top-left corner
  };
  const Placement cases[] = {
      {"CentredUnderTheAnchor", {300, 200}, {150, 50}, {150 - w / 2, 56}},
      {"OddWidthsTruncateTheHalf", {300, 200}, {151, 50}, {151 - w / 2, 56}},
      {"ShiftedLeftToEndAtTheRightEdge", {300, 200}, {295, 50}, {300 - w, 56}},
      {"StartsAtZeroAtTheLeftEdge", {300, 200}, {5, 50}, {0, 56}},
      {"AboveTheAnchorNearTheBottom", {300, 200}, {150, 190}, {150 - w / 2, 190 - 6 - h}},
      {"BelowWhenAboveDoesNotFitEither", {300, 40}, {150, 20}, {150 - w / 2, 26}},
  };
  for (const Placement& c : cases) {
    SCOPED_TRACE(c.name);
    TooltipRig r;
    r.Frame(c.window, "Re-pair", c.anchor);
    r.h.Advance(400ms);
    r.Frame(c.window, "Re-pair", c.anchor);
    const std::vector<teglo::widgettest::Painted> bubble = r.Bubble();
    ASSERT_EQ(bubble.size(), 1u);
    EXPECT_EQ(bubble[0].Area(), (teglo::image::Rectangle{c.want, {c.want.X + w, c.want.Y + h}}));
    EXPECT_EQ(r.got.Size, (teglo::image::Point{w, h}));
  }
}

TEST(TooltipStyle, ALongTextStaysOnOneLine) {
  const std::string long_text(200, 'x');
  TooltipRig shortr, longr;
  for (TooltipRig* r : {&shortr, &longr}) {
    const std::string& text = r == &shortr ? std::string("x") : long_text;
    r->Frame({300, 200}, text, {150, 50});
    r->h.Advance(400ms);
    r->Frame({300, 200}, text, {150, 50});
  }
  EXPECT_EQ(longr.got.Size.Y, shortr.got.Size.Y);
  EXPECT_LE(longr.got.Size.X, 300);
  ASSERT_EQ(longr.Bubble().size(), 1u);
  const teglo::image::Rectangle bubble = longr.Bubble()[0].Area();
  EXPECT_GE(bubble.Min.X, 0);
  EXPECT_LE(bubble.Max.X, 300);
}

}  // namespace
}  // namespace zorvik::ui
