// The hover area through the real router (FrameHarness), and the tooltip's publishing rules.
#include "src/ui/hover.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "teglo/layout/layout_test_util.h"
#include "teglo/op/op.h"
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

}  // namespace
}  // namespace zorvik::ui
