// The layout context, constraints and the simple layouts, read back from the recorded list.
#include "teglo/layout/layout.h"

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "teglo/layout/context.h"
#include "teglo/layout/layout_testing.h"
#include "teglo/op/ops.h"

namespace teglo::layout {
namespace {

using testing::Drawn;
using testing::Leaf;

TEST(ContextTest, UnitConversions) {
  struct Row {
    float px_per_dp;
    float px_per_sp;
    float v;
    int64_t dp;
    int64_t sp;
  };
  const Row rows[] = {
      {0, 0, 2.5F, 3, 3},      // a factor of 0 counts as 1; halves away from zero
      {0, 0, -2.5F, -3, -3},   //
      {1.5F, 0, 1, 2, 1},      // 1.5 rounds to 2
      {2, 3, 1.25F, 3, 4},     // 2.5 -> 3, 3.75 -> 4
      {1, 1, -0.4F, 0, 0},     //
      {3, 1, 100, 300, 100},
  };
  for (const Row& r : rows) {
    Context gtx;
    gtx.Metric = {r.px_per_dp, r.px_per_sp};
    EXPECT_EQ(gtx.Dp(unit::Dp(r.v)), r.dp) << r.px_per_dp << " x " << r.v;
    EXPECT_EQ(gtx.Sp(unit::Sp(r.v)), r.sp) << r.px_per_sp << " x " << r.v;
  }
}

TEST(ContextTest, ConstraintOperations) {
  // Constrain: raised to Min, then lowered to Max; Max wins when they cross.
  EXPECT_EQ((Constraints{{10, 10}, {5, 5}}.Constrain({7, 7})), (image::Point{5, 5}));
  EXPECT_EQ((Constraints{{10, 0}, {20, 20}}.Constrain({7, 30})), (image::Point{10, 20}));
  EXPECT_EQ((Constraints{{0, 0}, {20, 20}}.Constrain({-5, 3})), (image::Point{0, 3}));
  // AddMin: floored at 0, then capped at Max.
  EXPECT_EQ((Constraints{{5, 5}, {20, 20}}.AddMin({-10, 3})), (Constraints{{0, 8}, {20, 20}}));
  EXPECT_EQ((Constraints{{5, 5}, {20, 20}}.AddMin({30, 15})), (Constraints{{20, 20}, {20, 20}}));
  EXPECT_EQ((Constraints{{5, 5}, {-4, 20}}.AddMin({1, 0})), (Constraints{{-4, 5}, {-4, 20}}));
  // SubMax: floored at 0; Min capped at the new Max.
  EXPECT_EQ((Constraints{{5, 5}, {20, 20}}.SubMax({30, 4})), (Constraints{{0, 5}, {0, 16}}));
  EXPECT_EQ((Constraints{{15, 5}, {20, 20}}.SubMax({10, 0})), (Constraints{{10, 5}, {10, 20}}));
  // The axis helpers swap twice to the identity.
  EXPECT_EQ(Convert(Axis::kVertical, {1, 2}), (image::Point{2, 1}));
  EXPECT_EQ(Convert(Axis::kVertical, Convert(Axis::kVertical, {1, 2})), (image::Point{1, 2}));
  EXPECT_EQ(FConvert(Axis::kVertical, {1.5F, 2}), (f32::Point{2, 1.5F}));
  const Constraints cs{{1, 2}, {3, 4}};
  EXPECT_EQ(MainConstraint(Axis::kVertical, cs), (std::pair<int64_t, int64_t>{2, 4}));
  EXPECT_EQ(CrossConstraint(Axis::kVertical, cs), (std::pair<int64_t, int64_t>{1, 3}));
  EXPECT_EQ(AxisConstraints(Axis::kVertical, 2, 4, 1, 3), cs);
  EXPECT_EQ(AxisConstraints(Axis::kHorizontal, 1, 3, 2, 4), cs);
}

TEST(ContextTest, CopiesShareLocaleAndValuesAndDisabledDropsInput) {
  Context gtx;
  EXPECT_EQ(gtx.Locale->Language, "");
  gtx.Locale = SharedLocale(io::system::Locale{"de-CH", io::system::kLTR});
  auto values = std::make_shared<ValueMap>();
  (*values)["theme"] = std::string("dark");
  gtx.Values = values;
  Context copy = gtx;
  EXPECT_EQ(&copy.Locale.Get(), &gtx.Locale.Get());
  EXPECT_EQ(copy.Values.get(), values.get());
  EXPECT_EQ(std::any_cast<std::string>(copy.Values->at("theme")), "dark");

  io::input::Router router;
  gtx.Source = router.Source();
  EXPECT_TRUE(gtx.Enabled());
  EXPECT_FALSE(gtx.Disabled().Enabled());
  EXPECT_FALSE(gtx.Disabled().Event(io::pointer::Filter{}).has_value());
}

// One case of the simple layouts: the incoming constraints, the layout, the child, and what must
// come back and be drawn.
struct SimpleCase {
  std::string name;
  Constraints cs;
  std::function<Dimensions(Context, Widget)> layout;
  Leaf child;
  Constraints child_got;
  Dimensions want;
  image::Point drawn_at;
};

TEST(SimpleLayoutTest, InsetDirectionAndSpacer) {
  using unit::Dp;
  auto inset = [](Inset in) { return [in](Context g, Widget w) { return in.Layout(g, w); }; };
  auto dir = [](Direction d) { return [d](Context g, Widget w) { return d.Layout(g, w); }; };
  std::vector<SimpleCase> cases = {
      // Left and right do not fit Max.X 15: the pair is dropped whole.
      {"inset too wide", {{0, 0}, {15, 50}}, inset({.Left = Dp(10), .Right = Dp(10)}),
       Leaf{.id = 1, .size = {5, 5}}, {{0, 0}, {0, 50}}, {{0, 5}, 0}, {0, 0}},
      // Tight constraints: the child gets the tight minimum less the insets.
      {"inset tight", {{100, 100}, {100, 100}}, inset(Inset::Uniform(Dp(10))), Leaf{.id = 2, .size = {80, 80}},
       {{80, 80}, {80, 80}}, {{100, 100}, 10}, {10, 10}},
      // The baseline grows by the bottom inset; the metric applies.
      {"inset baseline", {{0, 0}, {100, 100}}, inset({.Top = Dp(1), .Bottom = Dp(2), .Left = Dp(3)}),
       Leaf{.id = 3, .size = {10, 10}, .baseline = 4}, {{0, 0}, {97, 97}}, {{13, 13}, 6}, {3, 1}},
      {"center", {{100, 50}, {200, 200}}, dir(Direction::kCenter), Leaf{.id = 4, .size = {20, 10}},
       {{0, 0}, {200, 200}}, {{100, 50}, 20}, {40, 20}},
      // Larger than Min (even beyond Max): at (0, 0) with its own size.
      {"center larger", {{10, 10}, {20, 20}}, dir(Direction::kCenter),
       Leaf{.id = 5, .size = {30, 40}, .baseline = 5, .exact = true}, {{0, 0}, {20, 20}}, {{30, 40}, 5}, {0, 0}},
      // S keeps the caller's Min.X but lets the height shrink.
      {"south", {{60, 60}, {100, 100}}, dir(Direction::kS), Leaf{.id = 6, .size = {10, 10}},
       {{60, 0}, {100, 100}}, {{60, 60}, 0}, {0, 50}},
      {"east", {{60, 60}, {100, 100}}, dir(Direction::kE), Leaf{.id = 7, .size = {10, 10}, .baseline = 2},
       {{0, 60}, {100, 100}}, {{60, 60}, 2}, {50, 0}},
      {"north-west", {{60, 60}, {100, 100}}, dir(Direction::kNW), Leaf{.id = 8, .size = {10, 10}, .baseline = 2},
       {{0, 0}, {100, 100}}, {{60, 60}, 52}, {0, 0}},
      {"south-east", {{60, 60}, {100, 100}}, dir(Direction::kSE), Leaf{.id = 9, .size = {11, 11}},
       {{0, 0}, {100, 100}}, {{60, 60}, 0}, {49, 49}},
  };
  for (SimpleCase& c : cases) {
    SCOPED_TRACE(c.name);
    op::Ops ops;
    Context gtx;
    gtx.Metric = {1, 1};
    gtx.Constraints = c.cs;
    gtx.Ops = &ops;
    EXPECT_EQ(c.layout(gtx, c.child), c.want);
    EXPECT_EQ(c.child.got, c.child_got);
    EXPECT_EQ(c.child.calls, 1);
    const image::Point drawn_size = c.child.exact ? c.child.size : c.child.got.Constrain(c.child.size);
    EXPECT_EQ(testing::Read(ops), (std::vector<Drawn>{{c.child.id, c.drawn_at, drawn_size}}));
  }
  // Position truncates halves toward zero, also for a widget larger than its bounds.
  EXPECT_EQ(Direction(Direction::kCenter).Position({20, 10}, {15, 5}), (image::Point{-2, -2}));
  EXPECT_EQ(Direction(Direction::kW).Position({2, 2}, {7, 7}), (image::Point{0, 2}));
  EXPECT_EQ(Direction(Direction::kSW).Position({2, 2}, {7, 7}), (image::Point{0, 5}));
  EXPECT_EQ(Direction(Direction::kNE).Position({2, 2}, {7, 7}), (image::Point{5, 0}));
  EXPECT_EQ(Direction(Direction::kN).Position({2, 2}, {7, 7}), (image::Point{2, 0}));

  // A spacer takes its size within the constraints and records nothing.
  op::Ops ops;
  Context gtx;
  gtx.Metric = {2, 1};
  gtx.Ops = &ops;
  gtx.Constraints = {{0, 0}, {15, 100}};
  EXPECT_EQ((Spacer{Dp(10), Dp(3)}.Layout(gtx)), (Dimensions{{15, 6}, 0}));
  gtx.Constraints = {{0, 10}, {100, 100}};
  EXPECT_EQ((Spacer{Dp(10), Dp(3)}.Layout(gtx)), (Dimensions{{20, 10}, 0}));
  EXPECT_TRUE(ops.Data().empty());
}

TEST(SimpleLayoutDeathTest, AChildLeavingAPushOpenStops) {
  auto run = [] {
    op::Ops ops;
    Context gtx;
    gtx.Ops = &ops;
    gtx.Constraints = {{0, 0}, {10, 10}};
    auto leaky = [](Context g) {
      (void)op::Offset({1, 1}).Push(*g.Ops);
      return Dimensions{};
    };
    Inset::Uniform(unit::Dp(1)).Layout(gtx, leaky);
  };
  EXPECT_DEATH(run(), "^unbalanced operation\n");
  auto empty = [] {
    op::Ops ops;
    Context gtx;
    gtx.Ops = &ops;
    Direction(Direction::kCenter).Layout(gtx, Widget{});
  };
  EXPECT_DEATH(empty(), "^call of an empty function reference\n");
}

}  // namespace
}  // namespace teglo::layout
