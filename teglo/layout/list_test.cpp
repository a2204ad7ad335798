// The scrolling list across frames in the frame harness, with the real router and gestures.
#include "teglo/layout/list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "teglo/layout/layout_testing.h"
#include "testing/teglo_frame_harness.h"

namespace teglo::layout {
namespace {

using namespace std::chrono_literals;
using testing::Drawn;
using testing::Leaf;

struct ListRig {
  teglo::testing::FrameHarness h;
  testing::Spectator back;
  List list;
  int64_t len = 10;
  int64_t elem = 40;
  image::Point viewport{50, 100};
  std::vector<int64_t> indices;  // laid out in the last frame, in call order
  Dimensions dims;

  ListRig() { list.Axis = Axis::kVertical; }

  // One frame; what it drew.
  std::vector<Drawn> Frame() {
    indices.clear();
    dims = h.Layout(viewport, {1, 1}, [&](Context gtx) {
      op::clip::Stack b = back.Begin(*gtx.Ops, gtx.Source, {{0, 0}, viewport});
      gtx.Constraints.Min = {};  // as a flexed child would be
      Dimensions d = list.Layout(gtx, len, [&](Context g, int64_t i) {
        indices.push_back(i);
        Leaf l{.id = static_cast<int>(i), .size = {viewport.X, elem}};
        return l(g);
      });
      b.Pop();
      return d;
    });
    return testing::Read(h.ops());
  }
};

// Elements first..first+n-1 of 40 px, the first at y.
std::vector<Drawn> Column(int first, int64_t y, int n, int64_t elem = 40) {
  std::vector<Drawn> out;
  for (int i = 0; i < n; ++i) out.push_back({first + i, {0, y + i * elem}, {50, elem}});
  return out;
}

TEST(ListTest, AtTheStart) {
  ListRig rig;
  EXPECT_EQ(rig.Frame(), Column(0, 0, 4));
  EXPECT_EQ(rig.indices, (std::vector<int64_t>{0, 1, 2, 3}));  // 3 wholly beyond, the extra one
  EXPECT_EQ(rig.list.Position, (Position{.BeforeEnd = true, .First = 0, .Offset = 0, .OffsetLast = -20, .Count = 3,
                                         .Length = 400}));
  EXPECT_EQ(rig.dims, (Dimensions{{50, 100}, 0}));
}

TEST(ListTest, ScrolledByATouchDrag) {
  ListRig rig;
  rig.Frame();
  rig.h.TouchPress(1, {20, 90});
  rig.h.TouchMove(1, {20, 80});  // beyond the slop: the list asks for the grab
  EXPECT_EQ(rig.Frame(), Column(0, 0, 4));
  rig.h.TouchMove(1, {20, 40});  // grabbed: 50 px from the press
  EXPECT_EQ(rig.Frame(), Column(0, -50, 5));
  EXPECT_EQ(rig.indices, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(rig.list.Position.First, 1);
  EXPECT_EQ(rig.list.Position.Offset, 10);
  EXPECT_EQ(rig.list.Position.Count, 3);
  EXPECT_EQ(rig.list.State(), gesture::ScrollState::kDragging);
  rig.h.TouchRelease(1, {20, 40});
}

TEST(ListTest, ClampedAtTheEnd) {
  ListRig rig;
  rig.Frame();
  rig.h.Scroll({20, 20}, {0, 1000});
  // The last element ends at the viewport's end; the one before the first is drawn before it.
  EXPECT_EQ(rig.Frame(), Column(6, -60, 4));
  EXPECT_EQ(rig.list.Position.First, 7);
  EXPECT_EQ(rig.list.Position.Offset, 20);
  EXPECT_EQ(rig.list.Position.OffsetLast, 0);
  EXPECT_FALSE(rig.list.Position.BeforeEnd);
  // At the end the router hands the list no more forward scrolling.
  rig.h.Scroll({20, 20}, {0, 50});
  EXPECT_EQ(rig.Frame(), Column(6, -60, 4));
  // Back to the start, and not before it.
  rig.h.Scroll({20, 20}, {0, -5000});
  EXPECT_EQ(rig.Frame(), Column(0, 0, 4));
  EXPECT_EQ(rig.list.Position.First, 0);
  EXPECT_EQ(rig.list.Position.Offset, 0);
}

TEST(ListTest, ShortContentAndScrollToEnd) {
  ListRig rig;
  rig.len = 2;
  rig.elem = 30;
  EXPECT_EQ(rig.Frame(), Column(0, 0, 2, 30));
  EXPECT_EQ(rig.dims.Size, (image::Point{50, 60}));
  ListRig end;
  end.len = 2;
  end.elem = 30;
  end.list.ScrollToEnd = true;
  EXPECT_EQ(end.Frame(), Column(0, 40, 2, 30));
  EXPECT_EQ(end.dims.Size, (image::Point{50, 100}));
  EXPECT_FALSE(end.list.Position.BeforeEnd);
}

TEST(ListTest, ScrollToEndSticksAndIsReleasedByScrollingBack) {
  ListRig rig;
  rig.elem = 30;
  rig.list.ScrollToEnd = true;
  for (int64_t n = 2; n <= 5; ++n) {
    rig.len = n;
    rig.Frame();
  }
  EXPECT_EQ(rig.Frame(), Column(0, -50, 5, 30));  // elements 1..4 at -20, 10, 40, 70
  EXPECT_EQ(rig.indices, (std::vector<int64_t>{4, 3, 2, 1, 0}));  // backward from the end
  EXPECT_FALSE(rig.list.Position.BeforeEnd);
  rig.h.Scroll({20, 20}, {0, -20});
  EXPECT_EQ(rig.Frame(), Column(0, -30, 5, 30));  // every element 20 px toward the end
  EXPECT_TRUE(rig.list.Position.BeforeEnd);
  EXPECT_EQ(rig.list.Position.First, 1);
  EXPECT_EQ(rig.list.Position.Offset, 0);
  // Released: a new element no longer pulls the list to the end.
  rig.len = 6;
  EXPECT_EQ(rig.Frame(), Column(0, -30, 6, 30));
  EXPECT_TRUE(rig.list.Position.BeforeEnd);
}

TEST(ListTest, ManyShortElementsStuckToTheEndComeInOrderFrameAfterFrame) {
  // Every element is laid out backward from the end, far more of them than a first frame has
  // room for before the first; later frames, longer lists and a scroll back draw the same order.
  ListRig rig;
  rig.elem = 2;
  rig.len = 70;
  rig.list.ScrollToEnd = true;
  std::vector<int64_t> backward(51);
  for (int64_t i = 0; i <= 50; ++i) backward[static_cast<size_t>(i)] = 69 - i;
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_EQ(rig.Frame(), Column(19, -2, 51, 2)) << "frame " << frame;
    EXPECT_EQ(rig.indices, backward) << "frame " << frame;
    EXPECT_EQ(rig.list.Position.First, 20);
    EXPECT_EQ(rig.list.Position.Count, 50);
  }
  rig.len = 200;
  EXPECT_EQ(rig.Frame(), Column(149, -2, 51, 2));
  rig.h.Scroll({20, 20}, {0, -41});  // released: 21 more elements backward
  EXPECT_EQ(rig.Frame(), Column(128, -3, 53, 2));
  EXPECT_EQ(rig.list.Position.First, 129);
  EXPECT_EQ(rig.list.Position.Offset, 1);
  EXPECT_TRUE(rig.list.Position.BeforeEnd);
}

TEST(ListTest, ElementsRemovedRestartFromTheEnd) {
  ListRig rig;
  rig.list.Position.First = 8;
  rig.len = 5;
  EXPECT_EQ(rig.Frame(), Column(1, -60, 4));
  EXPECT_EQ(rig.indices, (std::vector<int64_t>{4, 3, 2, 1}));
  EXPECT_EQ(rig.list.Position, (Position{.BeforeEnd = false, .First = 2, .Offset = 20, .OffsetLast = 0, .Count = 3,
                                         .Length = 200}));
}

TEST(ListTest, ScrollBy) {
  ListRig rig;
  rig.list.ScrollBy(1.5F);  // nothing counted yet: only the whole part
  EXPECT_EQ(rig.list.Position.First, 1);
  EXPECT_EQ(rig.list.Position.Offset, 0);
  rig.list.Position = {};
  rig.Frame();
  rig.list.ScrollBy(2.5F);  // Length 400 over 10 elements: half an element is 20 px
  EXPECT_EQ(rig.list.Position.First, 2);
  EXPECT_EQ(rig.list.Position.Offset, 20);
  EXPECT_TRUE(rig.list.Position.BeforeEnd);
  EXPECT_EQ(rig.Frame(), Column(1, -60, 5));
  rig.list.ScrollBy(-1.5F);  // -1 and -20 px
  EXPECT_EQ(rig.list.Position.First, 1);
  EXPECT_EQ(rig.list.Position.Offset, 0);
  rig.list.ScrollBy(-4);  // before the start: the next layout clamps
  rig.Frame();
  EXPECT_EQ(rig.list.Position.First, 0);
  EXPECT_EQ(rig.list.Position.Offset, 0);
  rig.list.ScrollBy(1e30F);  // saturates, then clamps to the end
  EXPECT_EQ(rig.list.Position.First, INT64_MAX);
  EXPECT_EQ(rig.Frame(), Column(6, -60, 4));
  EXPECT_FALSE(rig.list.Position.BeforeEnd);
}

TEST(ListTest, AFlingStopsAtTheEdge) {
  ListRig rig;
  rig.Frame();
  // Up at 2000 px/s.
  rig.h.TouchPress(1, {20, 95});
  for (int i = 1; i <= 4; ++i) {
    rig.h.AdvanceEvents(9ms);
    rig.h.TouchMove(1, {20, 95 - 20.0F * static_cast<float>(i)});
    rig.Frame();
  }
  rig.h.AdvanceEvents(9ms);
  rig.h.TouchRelease(1, {20, 15});
  rig.Frame();
  ASSERT_EQ(rig.list.State(), gesture::ScrollState::kFlinging);
  int frames = 0;
  while (rig.list.State() == gesture::ScrollState::kFlinging && frames < 200) {
    rig.h.Advance(16ms);
    rig.Frame();
    ++frames;
  }
  // A fling of 2000 px/s would travel about 476 px; the list ends 300 px in.
  EXPECT_LT(frames, 60);
  EXPECT_FALSE(rig.list.Position.BeforeEnd);
  EXPECT_EQ(rig.list.Position.OffsetLast, 0);
  EXPECT_EQ(rig.list.Position.First, 7);
  // The frame that stopped it had asked for one more; after that nothing is asked for.
  rig.h.AskWakeup();
  (void)rig.h.TakeLog();
  rig.h.Advance(16ms);
  EXPECT_EQ(rig.Frame(), Column(6, -60, 4));
  rig.h.AskWakeup();
  EXPECT_EQ(rig.h.TakeLog(), std::vector<std::string>{});
}

TEST(ListTest, HorizontalListAlignsOnTheCrossAxis) {
  teglo::testing::FrameHarness h;
  List list;
  list.Axis = Axis::kHorizontal;
  list.Alignment = Alignment::kMiddle;
  h.Layout({100, 50}, {1, 1}, [&](Context gtx) {
    return list.Layout(gtx, 3, [&](Context g, int64_t i) {
      Leaf l{.id = static_cast<int>(i), .size = {30, 10 + 10 * i}, .exact = true};
      return l(g);
    });
  });
  EXPECT_EQ(testing::Read(h.ops()), (std::vector<Drawn>{{0, {0, 10}, {30, 10}}, {1, {30, 5}, {30, 20}}, {2, {60, 0}, {30, 30}}}));
}

TEST(ListDeathTest, ElementStepsOutOfOrder) {
  auto nested = [] {
    teglo::testing::FrameHarness h;
    List list;
    h.Layout({10, 10}, {1, 1}, [&](Context gtx) {
      return list.Layout(gtx, 3, [&](Context g, int64_t) { return list.Layout(g, 1, [](Context, int64_t) { return Dimensions{}; }); });
    });
  };
  EXPECT_DEATH(nested(), "^unfinished child\n");
}

}  // namespace
}  // namespace teglo::layout
