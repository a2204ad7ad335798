// Flex, Stack and Background: offsets and calls read back from the recorded list.
#include "teglo/layout/flex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "teglo/layout/layout_testing.h"
#include "teglo/op/ops.h"
#include "teglo/op/reader.h"
#include "testing/counting_alloc.h"

namespace teglo::layout {
namespace {

using testing::Drawn;
using testing::Leaf;

// Each test passes in a fresh Ops, so reading it back shows only that layout's operations.
Context Ctx(op::Ops& ops, Constraints cs) {
  Context gtx;
  gtx.Metric = {1, 1};
  gtx.Constraints = cs;
  gtx.Ops = &ops;
  return gtx;
}

// Decodes every operation and counts those whose first byte is t's code; the Background test uses
// it to see whether an offset was pushed.
int CountOps(const op::Ops& ops, op::OpType t) {
  op::Reader r;
  r.Reset(ops);
  int n = 0;
  while (std::optional<op::EncodedOp> e = r.Decode()) n += e->data[0] == static_cast<uint8_t>(t);
  return n;
}

TEST(FlexTest, SpacingPlacesThreeRigidChildren) {
  struct Row {
    Spacing spacing;
    std::array<int64_t, 3> at;
  };
  // Three 10-wide children under main 100..200 leave 70. Sides puts 35 first; Between uses gaps of
  // 70 / 2 = 35 for 0, 45, 90; Around puts 70 / 6 = 11 first and 70 / 3 = 23 between; Evenly uses
  // 70 / 4 = 17.
  const Row rows[] = {
      {Spacing::kSpaceEnd, {0, 10, 20}},    {Spacing::kSpaceStart, {70, 80, 90}},
      {Spacing::kSpaceSides, {35, 45, 55}}, {Spacing::kSpaceBetween, {0, 45, 90}},
      {Spacing::kSpaceAround, {11, 44, 77}}, {Spacing::kSpaceEvenly, {17, 44, 71}},
  };
  for (Axis axis : {Axis::kHorizontal, Axis::kVertical}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(static_cast<int>(r.spacing));
      op::Ops ops;
      Leaf a{.id = 1, .size = {10, 10}}, b{.id = 2, .size = {10, 10}}, c{.id = 3, .size = {10, 10}};
      const Constraints cs = AxisConstraints(axis, 100, 200, 0, 50);
      Dimensions d = Flex{.Axis = axis, .Spacing = r.spacing}.Layout(Ctx(ops, cs), {Rigid(a), Rigid(b), Rigid(c)});
      // Around and Evenly end at 98 because of dropped remainders, yet the size is 100 because Min
      // raises it.
      EXPECT_EQ(d.Size, Convert(axis, {100, 10}));
      std::vector<Drawn> want;
      for (int i = 0; i < 3; ++i) want.push_back({i + 1, Convert(axis, {r.at[i], 0}), {10, 10}});
      EXPECT_EQ(testing::Read(ops), want);
      // Rigid children get the space that is left, and the cross range as it came.
      EXPECT_EQ(a.got, AxisConstraints(axis, 0, 200, 0, 50));
      // The numbers: 200 - 10 = 190, then 180.
      EXPECT_EQ(b.got, AxisConstraints(axis, 0, 190, 0, 50));
      EXPECT_EQ(c.got, AxisConstraints(axis, 0, 180, 0, 50));
    }
  }
}

TEST(FlexTest, FlexedSharesCarryTheirRoundingError) {
  struct Row {
    std::string name;
    int64_t total;
    float weight_sum;
    std::vector<int64_t> shares;
  };
  // 101 in two is 50.5 each: the first converts to 51, the second to 50. For 1 in two, the second
  // child sees nothing remaining and gets 0. A weight sum of 2 gives a single weight-1 child half
  // of 100.
  const std::vector<Row> rows = {
      {"three of 100", 100, 0, {33, 34, 33}},
      {"two of 101", 101, 0, {51, 50}},
      {"four of 7, the last capped", 7, 0, {2, 2, 2, 1}},
      {"two of 1", 1, 0, {1, 0}},
      {"one with weight sum 2", 100, 2, {50}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    op::Ops ops;
    std::vector<Leaf> leaves(r.shares.size());
    std::vector<FlexChild> children;
    for (size_t i = 0; i < leaves.size(); ++i) {
      leaves[i] = Leaf{.id = static_cast<int>(i), .size = {0, 5}};
      children.push_back(Flexed(1, leaves[i]));
    }
    Flex{.WeightSum = r.weight_sum}.Layout(Ctx(ops, {{0, 0}, {r.total, 20}}), children);
    std::vector<Drawn> want;
    int64_t at = 0;
    for (size_t i = 0; i < leaves.size(); ++i) {
      // Each flexed child is offered exactly its share on the main axis and the whole 0..20 cross
      // range.
      EXPECT_EQ(leaves[i].got, (Constraints{{r.shares[i], 0}, {r.shares[i], 20}})) << i;
      want.push_back({static_cast<int>(i), {at, 0}, {r.shares[i], 5}});
      at += r.shares[i];
    }
    EXPECT_EQ(testing::Read(ops), want);
  }
}

TEST(FlexTest, OverflowingRigidChildrenLeaveFlexedChildrenNothing) {
  op::Ops ops;
  Leaf a{.id = 1, .size = {60, 10}, .exact = true}, f{.id = 2, .size = {5, 5}}, b{.id = 3, .size = {60, 10}, .exact = true};
  Dimensions d = Flex{}.Layout(Ctx(ops, {{0, 0}, {100, 50}}), {Rigid(a), Flexed(1, f), Rigid(b)});
  // a takes 60 of 100, so b is offered 40 yet is drawn 60 wide; that leaves nothing for f, which
  // is laid out after both rigid children.
  EXPECT_EQ(b.got, (Constraints{{0, 0}, {40, 50}}));
  EXPECT_EQ(f.got, (Constraints{{0, 0}, {0, 50}}));  // still called, with 0...0
  EXPECT_EQ(f.calls, 1);
  EXPECT_EQ(d.Size, (image::Point{100, 10}));  // capped at Max
  // Placement keeps list order: f sits at 60 with width 0, so b starts at 60 too.
  EXPECT_EQ(testing::Read(ops), (std::vector<Drawn>{{1, {0, 0}, {60, 10}}, {2, {60, 0}, {0, 5}}, {3, {60, 0}, {60, 10}}}));
}

TEST(FlexTest, CrossAlignment) {
  struct Row {
    Axis axis;
    Alignment align;
    int64_t cross_a, cross_b;
    int64_t baseline;
  };
  // A: 10x20 with baseline 4 (16 above it); B: 10x30 with baseline 10 (20 above it).
  const Row rows[] = {
      {Axis::kHorizontal, Alignment::kStart, 0, 0, 10},     {Axis::kHorizontal, Alignment::kEnd, 10, 0, 10},
      {Axis::kHorizontal, Alignment::kMiddle, 5, 0, 10},    {Axis::kHorizontal, Alignment::kBaseline, 4, 0, 10},
      {Axis::kVertical, Alignment::kBaseline, 0, 0, 30},  // a column places by baseline at 0
      {Axis::kVertical, Alignment::kEnd, 0, 0, 30},         // same widths: nothing to move
  };
  for (const Row& r : rows) {
    // Tags each row by alignment plus ten times the axis.
    SCOPED_TRACE(static_cast<int>(r.align) + 10 * static_cast<int>(r.axis));
    op::Ops ops;
    Leaf a{.id = 1, .size = {10, 20}, .baseline = 4}, b{.id = 2, .size = {10, 30}, .baseline = 10};
    Dimensions d =
        Flex{.Axis = r.axis, .Alignment = r.align}.Layout(Ctx(ops, {{0, 0}, {100, 100}}), {Rigid(a), Rigid(b)});
    // In a row the deepest top-to-baseline distance is B's 20. End puts A at 30 - 20 = 10, Middle
    // at 5 and Baseline at 20 - 16 = 4, and the row's baseline is 30 - 20 = 10.
    EXPECT_EQ(d.Baseline, r.baseline);
    std::vector<Drawn> got = testing::Read(ops);
    ASSERT_EQ(got.size(), 2U);
    if (r.axis == Axis::kHorizontal) {
      EXPECT_EQ(d.Size, (image::Point{20, 30}));
      EXPECT_EQ(got[0].at, (image::Point{0, r.cross_a}));
      EXPECT_EQ(got[1].at, (image::Point{10, r.cross_b}));
    } else {
      // A column stacks 20 + 30; its baseline still comes from the heights: 50 - 20 = 30.
      EXPECT_EQ(d.Size, (image::Point{10, 50}));
      EXPECT_EQ(got[0].at, (image::Point{r.cross_a, 0}));
      EXPECT_EQ(got[1].at, (image::Point{r.cross_b, 20}));
    }
  }
}

TEST(FlexTest, ThirtyThreeChildrenLayOutAsThirtyTwoPlusOne) {
  // 32 fills the fixed slots exactly and 33 takes the vector path; both must give the same
  // placements.
  for (size_t n : {32U, 33U}) {
    op::Ops ops;
    std::vector<Leaf> leaves(n);
    std::vector<FlexChild> children;
    for (size_t i = 0; i < n; ++i) {
      leaves[i] = Leaf{.id = static_cast<int>(i), .size = {7, static_cast<int64_t>(i % 5 + 1)}};
      children.push_back(i % 2 == 0 ? Rigid(leaves[i]) : Flexed(1, leaves[i]));
    }
    // End alignment moves nothing, since every child is 7 wide.
    Dimensions d = Flex{.Axis = Axis::kVertical, .Alignment = Alignment::kEnd}.Layout(
        Ctx(ops, {{0, 0}, {50, 1000}}), children);
    // Rigid heights sum up; the flexed ones share the rest in order.
    int64_t rigid = 0;
    for (size_t i = 0; i < n; i += 2) rigid += static_cast<int64_t>(i % 5 + 1);
    const int64_t flexed = static_cast<int64_t>(n / 2);
    // Every flexed child weighs 1, so each share is the leftover divided by their count.
    const float each = static_cast<float>(1000 - rigid) / static_cast<float>(flexed);
    std::vector<Drawn> want;
    int64_t at = 0;
    float fraction = 0;
    int64_t remaining = 1000 - rigid;
    for (size_t i = 0; i < n; ++i) {
      int64_t h = static_cast<int64_t>(i % 5 + 1);
      if (i % 2 == 1) {
        // Uses the same carry and cap as Flex::Layout, so the expected heights follow its
        // rounding.
        h = static_cast<int64_t>(fraction + each + 0.5F);
        fraction = each - static_cast<float>(h);
        h = std::min(h, remaining);  // the last share is capped by what remains
        remaining -= h;
      }
      want.push_back({static_cast<int>(i), {0, at}, {7, h}});
      at += h;
      // Whether rigid or flexed, each child is called once.
      EXPECT_EQ(leaves[i].calls, 1);
    }
    EXPECT_EQ(testing::Read(ops), want) << n;
    EXPECT_EQ(d.Size, (image::Point{7, at})) << n;
  }
}

TEST(StackTest, StackedAndExpandedChildren) {
  op::Ops ops;
  Leaf big{.id = 1, .size = {100, 100}}, small{.id = 2, .size = {10, 10}};
  Leaf shade{.id = 3, .size = {5, 5}}, wide{.id = 4, .size = {120, 5}}, after{.id = 5, .size = {5, 5}};
  Dimensions d = Stack{.Alignment = Direction::kCenter}.Layout(
      Ctx(ops, {{0, 0}, {150, 150}}),
      {StackChild{.expanded = true, .widget = shade}, StackChild{.widget = big}, StackChild{.widget = small},
       StackChild{.expanded = true, .widget = wide}, StackChild{.expanded = true, .widget = after}});
  // Expanded children see the stacked children's box, and the growth of earlier expanded ones.
  EXPECT_EQ(shade.got, (Constraints{{100, 100}, {150, 150}}));
  EXPECT_EQ(wide.got, (Constraints{{100, 100}, {150, 150}}));
  EXPECT_EQ(after.got, (Constraints{{120, 100}, {150, 150}}));
  EXPECT_EQ(big.got, (Constraints{{0, 0}, {150, 150}}));
  // No child reports a baseline, so the stack's is 0. Centring in 120x100 puts the 100-wide
  // children at x 10 and the 10x10 one at (55, 45).
  EXPECT_EQ(d, (Dimensions{{120, 100}, 0}));
  // Drawn in list order whatever the passes.
  EXPECT_EQ(testing::Read(ops), (std::vector<Drawn>{{3, {10, 0}, {100, 100}},
                                                    {1, {10, 0}, {100, 100}},
                                                    {2, {55, 45}, {10, 10}},
                                                    {4, {0, 0}, {120, 100}},
                                                    {5, {0, 0}, {120, 100}}}));
}

TEST(StackTest, CentringBaselineAndNoChildren) {
  op::Ops ops;
  Leaf box{.id = 1, .size = {100, 100}}, dot{.id = 2, .size = {10, 10}, .baseline = 3};
  Dimensions d = Stack{.Alignment = Direction::kCenter}.Layout(Ctx(ops, {{0, 0}, {200, 200}}),
                                                               {StackChild{.widget = box}, StackChild{.widget = dot}});
  // The box alone sets the size; the dot is centred at (100 - 10) / 2 = 45.
  EXPECT_EQ(testing::Read(ops), (std::vector<Drawn>{{1, {0, 0}, {100, 100}}, {2, {45, 45}, {10, 10}}}));
  // The first child with a baseline: 3 + 100 - 10 - 45.
  EXPECT_EQ(d, (Dimensions{{100, 100}, 48}));
  // A child larger than the box gets a negative offset; the box stays within the constraints.
  op::Ops ops2;
  Leaf huge{.id = 3, .size = {31, 31}, .exact = true};
  // The box is capped at 20x20, and the 31-wide child is centred at (20 - 31) / 2, which integer
  // division truncates to -5.
  d = Stack{.Alignment = Direction::kCenter}.Layout(Ctx(ops2, {{0, 0}, {20, 20}}), {StackChild{.widget = huge}});
  EXPECT_EQ(d.Size, (image::Point{20, 20}));
  EXPECT_EQ(testing::Read(ops2), (std::vector<Drawn>{{3, {-5, -5}, {31, 31}}}));
  // No children: the minimum.
  op::Ops ops3;
  // With no children, Constrain raises the zero box to Min {7, 8}.
  EXPECT_EQ(Stack{}.Layout(Ctx(ops3, {{7, 8}, {20, 20}}), std::span<const StackChild>{}), (Dimensions{{7, 8}, 0}));
}

TEST(BackgroundTest, SameSizeAddsNoOffsetAndLargerCentres) {
  op::Ops ops;
  Leaf fill{.id = 1, .size = {0, 0}}, content{.id = 2, .size = {30, 20}, .baseline = 5};
  Dimensions d = Background{}.Layout(Ctx(ops, {{0, 0}, {100, 100}}), fill, content);
  // fill is offered the content's 30x20 as its minimum and keeps the parent's Max.
  EXPECT_EQ(fill.got, (Constraints{{30, 20}, {100, 100}}));
  EXPECT_EQ(d, (Dimensions{{30, 20}, 5}));
  EXPECT_EQ(testing::Read(ops), (std::vector<Drawn>{{1, {0, 0}, {30, 20}}, {2, {0, 0}, {30, 20}}}));
  // Equal sizes add the recorded call without pushing an offset.
  EXPECT_EQ(CountOps(ops, op::OpType::kTransform), 0);

  op::Ops ops2;
  Leaf wider{.id = 1, .size = {40, 26}};
  d = Background{}.Layout(Ctx(ops2, {{0, 0}, {100, 100}}), wider, content);
  // (40 - 30) / 2 = 5 and (26 - 20) / 2 = 3, so the baseline 5 grows by 3.
  EXPECT_EQ(d, (Dimensions{{40, 26}, 8}));
  EXPECT_EQ(testing::Read(ops2), (std::vector<Drawn>{{1, {0, 0}, {40, 26}}, {2, {5, 3}, {30, 20}}}));
  EXPECT_EQ(CountOps(ops2, op::OpType::kTransform), 1);
}

// Nests every layout, each with fewer than 32 children so Slots stays in its fixed buffer, and
// checks that repeated frames neither change the result nor allocate.
TEST(LayoutAllocTest, ASteadyFrameOfNestedLayoutsAllocatesNothing) {
  op::Ops ops;
  std::array<Leaf, 8> leaves{};
  for (int i = 0; i < 8; ++i) leaves[i] = Leaf{.id = i, .size = {10 + i, 8}, .baseline = i % 3};
  auto frame = [&] {
    ops.Reset();
    Context gtx = Ctx(ops, {{0, 0}, {400, 300}});
    auto row = [&](Context g) {
      return Flex{.Spacing = Spacing::kSpaceBetween, .Alignment = Alignment::kBaseline}.Layout(
          g, {Rigid(leaves[0]), Flexed(1, leaves[1]), Rigid(leaves[2]), Flexed(2, leaves[3])});
    };
    auto card = [&](Context g) {
      return Stack{.Alignment = Direction::kCenter}.Layout(
          g, {StackChild{.expanded = true, .widget = leaves[4]}, StackChild{.widget = row}});
    };
    auto button = [&](Context g) { return Background{}.Layout(g, leaves[5], leaves[6]); };
    auto padded = [&](Context g) { return Inset::Uniform(unit::Dp(4)).Layout(g, button); };
    auto centred = [&](Context g) { return Direction(Direction::kE).Layout(g, padded); };
    return Flex{.Axis = Axis::kVertical}.Layout(gtx, {Rigid(card), Rigid(centred), Flexed(1, leaves[7])});
  };
  // Two frames run before counting so the list and other reusable storage reach their steady size;
  // the counter is created only after them.
  const Dimensions first = frame();
  frame();
  zorvik::testing::AllocCounter count;
  // Each measured frame must match the first exactly.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(frame(), first);
  EXPECT_EQ(count.Allocations(), 0U);
}

}  // namespace
}  // namespace teglo::layout
