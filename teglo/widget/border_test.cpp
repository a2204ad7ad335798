// Border (op-list inspection through the toolkit's reader, and a pixel probe on llvmpipe) and the
// window Decorations state through the real router.
#include "teglo/widget/border.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "teglo/gpu/backends/backends.h"
#include "teglo/gpu/gpu.h"
#include "teglo/layout/layout_testing.h"
#include "teglo/op/op.h"
#include "teglo/op/reader.h"
#include "teglo/scene/scene.h"
#include "teglo/widget/widget_testing.h"
#include "testing/gpu/headless_egl.h"
#include "testing/teglo_frame_harness.h"

namespace teglo::widget {
namespace {

using io::system::Action;
using layout::testing::Leaf;

// What a border recorded: the box of its path's points and its stroke width.
struct Stroked {
  f32::Rectangle box{};
  float width = 0;
  image::NRGBA color{};
};

Stroked ReadStroke(const op::Ops& ops) {
  op::Reader r;
  r.Reset(ops);
  Stroked s;
  s.box = {{std::numeric_limits<float>::max(), std::numeric_limits<float>::max()},
           {std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest()}};
  auto grow = [&](f32::Point p) {
    s.box.Min = {std::min(s.box.Min.X, p.X), std::min(s.box.Min.Y, p.Y)};
    s.box.Max = {std::max(s.box.Max.X, p.X), std::max(s.box.Max.Y, p.Y)};
  };
  bool stroked = false;
  while (std::optional<op::EncodedOp> e = r.Decode()) {
    switch (static_cast<op::OpType>(e->data[0])) {
      case op::OpType::kAux:
        for (const scene::Segment& seg : scene::Segments(e->data.subspan(1))) {
          if (seg.cmd.Op() == scene::SegmentOp::kLine) {
            const scene::Line l = scene::DecodeLine(seg.cmd);
            grow(l.From);
            grow(l.To);
          }
        }
        break;
      case op::OpType::kStroke:
        s.width = le::F32(&e->data[1]);
        stroked = true;
        break;
      case op::OpType::kColor:
        if (stroked) s.color = {e->data[1], e->data[2], e->data[3], e->data[4]};
        break;
      default:
        break;
    }
  }
  return s;
}

struct BorderCase {
  float width_dp;
  float px_per_dp;
  float want_inset;
  float want_width;
};

// The outline is the widget's rectangle shrunk by half the stroke width, rounded up, so the
// centred stroke stays inside; the dimensions come back unchanged.
TEST(BorderTest, StrokesTheShrunkRectangle) {
  for (const BorderCase& c :
       std::vector<BorderCase>{{1, 1, 1, 1}, {2, 1, 1, 2}, {3, 1, 2, 3}, {1, 2, 1, 2}, {1.5f, 2, 2, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.width_dp << " dp at " << c.px_per_dp);
    testing::FrameHarness h;
    Leaf inner{.id = 1, .size = {60, 30}, .baseline = 9, .exact = true};
    const Border b{.Color = {10, 20, 30, 255}, .CornerRadius = unit::Dp(0), .Width = unit::Dp(c.width_dp)};
    const layout::Dimensions d = h.Layout({100, 100}, {c.px_per_dp, c.px_per_dp},
                                          [&](layout::Context gtx) { return b.Layout(gtx, inner); });
    EXPECT_EQ(d, (layout::Dimensions{{60, 30}, 9}));
    const Stroked s = ReadStroke(h.ops());
    EXPECT_EQ(s.width, c.want_width);
    EXPECT_EQ(s.box.Min, (f32::Point{c.want_inset, c.want_inset}));
    EXPECT_EQ(s.box.Max, (f32::Point{60 - c.want_inset, 30 - c.want_inset}));
    EXPECT_EQ(s.color, (image::NRGBA{10, 20, 30, 255}));
  }
}

// On the real renderer a 2 px border of a 20 × 12 widget at (4, 4) colours the two pixel lines
// just inside the widget's edge and nothing outside it or further in.
TEST(BorderTest, PixelProbe) {
  widgettest::Renderer gpu;
  ASSERT_TRUE(gpu.Open(28, 20));
  testing::FrameHarness h;
  const Border b{.Color = {255, 0, 0, 255}, .Width = unit::Dp(2)};
  h.Layout({28, 20}, {1, 1}, [&](layout::Context gtx) {
    op::TransformStack t = op::Offset({4, 4}).Push(*gtx.Ops);
    const layout::Dimensions d = b.Layout(gtx, [](layout::Context) {
      return layout::Dimensions{{20, 12}, 0};
    });
    t.Pop();
    return d;
  });
  const image::RGBAImage img = gpu.Draw(h.ops());
  // The stroke's coverage along straight runs is full up to the rasteriser's rounding (a few
  // levels near the corners' joins).
  auto red = [&](int x, int y) { return widgettest::Near(img.At(x, y), {255, 0, 0, 255}, 6); };
  auto white = [&](int x, int y) { return widgettest::Near(img.At(x, y), {255, 255, 255, 255}, 6); };
  // The corners are round joins: only the straight runs are fully covered.
  for (int x = 5; x < 23; ++x) {
    EXPECT_TRUE(red(x, 4) && red(x, 5) && red(x, 14) && red(x, 15)) << "column " << x;
    EXPECT_TRUE(white(x, 3) && white(x, 16)) << "column " << x;
  }
  for (int y = 5; y < 15; ++y) {
    EXPECT_TRUE(red(4, y) && red(5, y) && red(22, y) && red(23, y)) << "row " << y;
    EXPECT_TRUE(white(3, y) && white(24, y)) << "row " << y;
  }
  for (int y = 6; y < 14; ++y)
    for (int x = 6; x < 22; ++x) EXPECT_TRUE(white(x, y)) << x << "," << y;
}

TEST(DecorationsDeathTest, OnlySingleActions) {
  Decorations d;
  EXPECT_DEATH(d.Clickable(Action::kMaximize | Action::kClose), "not a single action");
  EXPECT_DEATH(d.Clickable(Action{}), "not a single action");
}

TEST(DecorationsTest, SameClickableEveryTime) {
  Decorations d;
  Clickable& close = d.Clickable(Action::kClose);
  EXPECT_EQ(&close, &d.Clickable(Action::kClose));
  EXPECT_NE(&close, &d.Clickable(Action::kMinimize));
}

// A frame of a title bar: the move area over the whole bar and a 20 × 20 button per action at
// x = 100, 120, ...; the set Update reported before the buttons were laid out.
struct TitleBar {
  testing::FrameHarness h;
  Decorations d;
  std::vector<Action> buttons;

  Action Frame() {
    Action got{};
    h.Layout({300, 40}, {1, 1}, [&](layout::Context gtx) {
      got = d.Update(gtx);
      const layout::Dimensions bar = d.LayoutMove(gtx, [](layout::Context) {
        return layout::Dimensions{{300, 40}, 0};
      });
      for (size_t i = 0; i < buttons.size(); ++i) {
        op::TransformStack t = op::Offset({100 + 20 * static_cast<int64_t>(i), 0}).Push(*gtx.Ops);
        d.Clickable(buttons[i]).Layout(gtx, [](layout::Context) { return layout::Dimensions{{20, 20}, 0}; });
        t.Pop();
      }
      return bar;
    });
    return got;
  }
  void ClickButton(size_t i) {
    const f32::Point p{110.0f + 20.0f * static_cast<float>(i), 10};
    h.MousePress(p);
    h.MouseRelease(p);
  }
};

// One button serves maximise and restore: the reported action follows Maximized, whichever of
// the two the button was asked for.
TEST(DecorationsTest, MaximiseFollowsTheWindowState) {
  struct Row {
    Action asked;
    bool maximized;
    Action want;
  };
  for (const Row& row : std::vector<Row>{{Action::kMaximize, false, Action::kMaximize},
                                         {Action::kMaximize, true, Action::kUnmaximize},
                                         {Action::kUnmaximize, false, Action::kMaximize},
                                         {Action::kUnmaximize, true, Action::kUnmaximize},
                                         {Action::kClose, true, Action::kClose}}) {
    SCOPED_TRACE(io::system::String(row.asked) + (row.maximized ? " maximised" : ""));
    TitleBar t;
    t.buttons = {row.asked};
    t.d.Maximized = row.maximized;
    EXPECT_EQ(t.Frame(), Action{});
    t.ClickButton(0);
    EXPECT_EQ(io::system::String(t.Frame()), io::system::String(row.want));
    EXPECT_EQ(t.Frame(), Action{});
  }
}

TEST(DecorationsTest, TwoButtonsInOneFrameAndTheEmptySet) {
  TitleBar t;
  EXPECT_EQ(t.Frame(), Action{});  // nothing handed out yet
  t.buttons = {Action::kMinimize, Action::kMaximize, Action::kClose};
  EXPECT_EQ(t.Frame(), Action{});
  t.ClickButton(2);
  t.h.AdvanceEvents(std::chrono::milliseconds(300));
  t.ClickButton(0);
  EXPECT_EQ(io::system::String(t.Frame()), "ActionMinimize|ActionClose");
}

// A second click on one button in the same frame waits for the next Update.
TEST(DecorationsTest, EachButtonIsAskedOncePerUpdate) {
  TitleBar t;
  t.buttons = {Action::kClose};
  t.Frame();
  t.ClickButton(0);
  t.h.AdvanceEvents(std::chrono::milliseconds(300));
  t.ClickButton(0);
  Action first{}, second{};
  t.h.Layout({300, 40}, {1, 1}, [&](layout::Context gtx) {
    first = t.d.Update(gtx);
    second = t.d.Update(gtx);
    return layout::Dimensions{};
  });
  EXPECT_EQ(first, Action::kClose);
  EXPECT_EQ(second, Action::kClose);
  EXPECT_EQ(t.Frame(), Action{});
  // A second click that the button's layout meets first is gone.
  t.ClickButton(0);
  t.h.AdvanceEvents(std::chrono::milliseconds(300));
  t.ClickButton(0);
  EXPECT_EQ(t.Frame(), Action::kClose);
  EXPECT_EQ(t.Frame(), Action{});
}

// The move area is what the router reports for points of the bar, outside the buttons' own
// areas too.
TEST(DecorationsTest, MoveAreaFoundByTheRouter) {
  TitleBar t;
  t.buttons = {Action::kClose};
  t.Frame();
  EXPECT_EQ(t.h.router().ActionAt({5, 5}), Action::kMove);
  EXPECT_EQ(t.h.router().ActionAt({299, 39}), Action::kMove);
  EXPECT_EQ(t.h.router().ActionAt({150, 45}), std::nullopt);
  EXPECT_EQ(t.h.router().ActionAt({300, 10}), std::nullopt);
}

}  // namespace
}  // namespace teglo::widget
