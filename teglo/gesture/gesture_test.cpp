// The gestures, driven by synthetic platform events through the real input router.
#include "teglo/gesture/gesture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "teglo/io/input/router.h"
#include "teglo/layout/layout_testing.h"
#include "teglo/op/clip/clip.h"
#include "testing/teglo_frame_harness.h"

namespace teglo::gesture {
namespace {

using namespace std::chrono_literals;
using io::pointer::Buttons;
using io::pointer::Kind;
using io::pointer::Priority;
using teglo::testing::FrameHarness;

// Wide enough that wheel scrolling in the tests is never held back by the range.
constexpr io::pointer::ScrollRange kWide{-100000, 100000};

// Records g over (0,0)-(100,100), on top of a spectator over the whole window, after running
// update with the frame's source.
template <class G, class F>
void GestureFrame(FrameHarness& h, layout::testing::Spectator& back, G& g, F update) {
  // Update runs before the ops are recorded, so it sees the events delivered since the previous
  // frame's handlers.
  h.Frame([&](op::Ops& o, io::input::Source src) {
    update(src);
    // The spectator's area is pushed first, so the gesture's 100 by 100 area lies on top of it.
    op::clip::Stack b = back.Begin(o, src, {{0, 0}, {800, 600}});
    op::clip::Stack s = op::clip::Rect{{{0, 0}, {100, 100}}}.Push(o);
    g.Add(o);
    s.Pop();
    b.Pop();
  });
}

struct ClickRig {
  FrameHarness h;
  layout::testing::Spectator back;
  Click click;
  // An empty first frame records the handler, so the router has somewhere to deliver events
  // injected before the next frame.
  ClickRig() { Frame(); }
  // A frame; the click events of the period before it.
  std::vector<ClickEvent> Frame() {
    std::vector<ClickEvent> out;
    GestureFrame(h, back, click, [&](io::input::Source src) {
      while (std::optional<ClickEvent> e = click.Update(src)) out.push_back(*e);
    });
    return out;
  }
  // Only the kinds, in delivery order, of the events of one frame.
  std::vector<ClickKind> Kinds() {
    std::vector<ClickKind> k;
    for (const ClickEvent& e : Frame()) k.push_back(e.Kind);
    return k;
  }
};

// Each row starts from a fresh rig, and every case must leave the click unpressed.
TEST(ClickTest, MouseButtonsAgainstTouchAndPen) {
  using P = f32::Point;
  struct Row {
    std::string name;
    std::function<void(FrameHarness&)> press_release;
    std::vector<ClickKind> want;
  };
  const std::vector<Row> rows = {
      {"mouse primary", [](FrameHarness& h) { h.MousePress(P{5, 5}); h.MouseRelease(P{6, 7}); },
       {ClickKind::kPress, ClickKind::kClick}},
      {"mouse secondary", [](FrameHarness& h) { h.MousePress(P{5, 5}, Buttons::kSecondary); h.MouseRelease(P{5, 5}); },
       {}},
      {"mouse primary and secondary",
       [](FrameHarness& h) {
         // Update counts a mouse press only when Buttons is exactly kPrimary, and this row expects
         // no press at all, so the release then finds nothing pressed.
         h.MousePress(P{5, 5}, Buttons::kSecondary);
         h.MousePress(P{5, 5}, Buttons::kPrimary);
         h.MouseRelease(P{5, 5});
       },
       {}},
      {"touch", [](FrameHarness& h) { h.TouchPress(3, P{5, 5}); h.TouchRelease(3, P{5, 5}); },
       {ClickKind::kPress, ClickKind::kClick}},
      {"pen", [](FrameHarness& h) { h.PenPress(P{5, 5}, {.pressure = 0.5F}); h.PenRelease(P{5, 5}, {}); },
       {ClickKind::kPress, ClickKind::kClick}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ClickRig rig;
    r.press_release(rig.h);
    EXPECT_EQ(rig.Kinds(), r.want);
    EXPECT_FALSE(rig.click.Pressed());
  }
  // The events carry the rounded position, the source and the count.
  ClickRig rig;
  // Positions are rounded to whole pixels: (4.5, 5.4) becomes (5, 5) and (6.6, 7.5) becomes (7,
  // 8).
  rig.h.PenPress({4.5F, 5.4F}, {});
  rig.h.PenRelease({6.6F, 7.5F}, {});
  std::vector<ClickEvent> got = rig.Frame();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], (ClickEvent{ClickKind::kPress, {5, 5}, io::pointer::Source::kPen, {}, 1}));
  EXPECT_EQ(got[1], (ClickEvent{ClickKind::kClick, {7, 8}, io::pointer::Source::kPen, {}, 1}));
}

TEST(ClickTest, MultiClickIntervalOnBothSidesOfItsLimit) {
  // Each event moves the platform clock by 1 ms: press, release, then the pause, then the press.
  auto counts = [](std::vector<std::chrono::milliseconds> gaps) {
    ClickRig rig;
    std::vector<int> out;
    rig.h.MousePress({5, 5});
    rig.h.MouseRelease({5, 5});
    for (auto gap : gaps) {
      rig.h.AdvanceEvents(gap - 2ms);
      rig.h.MousePress({5, 5});
      rig.h.MouseRelease({5, 5});
    }
    for (const ClickEvent& e : rig.Frame()) {
      if (e.Kind == ClickKind::kPress) out.push_back(e.NumClicks);
    }
    return out;
  };
  // 199 ms is inside the multi-click window.
  EXPECT_EQ(counts({199ms}), (std::vector<int>{1, 2}));
  // 200 ms is not: the comparison in Update is greater-or-equal.
  EXPECT_EQ(counts({200ms}), (std::vector<int>{1, 1}));
  EXPECT_EQ(counts({150ms, 199ms}), (std::vector<int>{1, 2, 3}));
  // The 300 ms pause resets the count, and the 10 ms gap after it starts a new pair.
  EXPECT_EQ(counts({199ms, 300ms, 10ms}), (std::vector<int>{1, 2, 1, 2}));
}

TEST(ClickTest, LeavingCancelsAndComingBackClicks) {
  {
    ClickRig rig;
    rig.h.MouseMove({5, 5});
    rig.h.MousePress({5, 5});
    // Moving out while pressed sends Leave, and the release outside the area then turns into a
    // cancel.
    rig.h.MouseMove({150, 5});
    rig.h.MouseRelease({150, 5});
    EXPECT_EQ(rig.Kinds(), (std::vector<ClickKind>{ClickKind::kPress, ClickKind::kCancel}));
  }
  {
    ClickRig rig;
    rig.h.MouseMove({5, 5});
    rig.h.MousePress({5, 5});
    rig.h.MouseMove({150, 5});
    // Coming back sends Enter and sets hovered_ again, so the release completes the click.
    rig.h.MouseMove({50, 5});
    rig.h.MouseRelease({50, 5});
    EXPECT_EQ(rig.Kinds(), (std::vector<ClickKind>{ClickKind::kPress, ClickKind::kClick}));
    EXPECT_TRUE(rig.click.Hovered());
  }
}

TEST(ClickTest, CancelWhilePressedCancelsAndWhileNotPressedForgetsHover) {
  ClickRig rig;
  rig.h.MouseMove({5, 5});
  EXPECT_EQ(rig.Kinds(), (std::vector<ClickKind>{}));
  EXPECT_TRUE(rig.click.Hovered());
  // Canceled while not pressed: no event, but hover is forgotten.
  rig.h.Cancel();
  EXPECT_EQ(rig.Kinds(), (std::vector<ClickKind>{}));
  EXPECT_FALSE(rig.click.Hovered());

  rig.h.MouseMove({6, 6});
  rig.h.MousePress({6, 6});
  EXPECT_EQ(rig.Kinds(), (std::vector<ClickKind>{ClickKind::kPress}));
  EXPECT_TRUE(rig.click.Pressed());
  // Canceled while pressed: one kCancel, and the press is over.
  rig.h.Cancel();
  EXPECT_EQ(rig.Kinds(), (std::vector<ClickKind>{ClickKind::kCancel}));
  EXPECT_FALSE(rig.click.Pressed());
}

TEST(ClickTest, KindAndStateTexts) {
  EXPECT_EQ(String(ClickKind::kCancel), "KindCancel");
  EXPECT_EQ(String(ScrollState::kFlinging), "StateFlinging");
  EXPECT_EQ(String(Axis::kBoth), "Both");
  EXPECT_EQ(String(static_cast<Axis>(7)), "Axis(7)");
  // Both death messages are anchored to the start of the output and end with a newline.
  EXPECT_DEATH((void)String(static_cast<ClickKind>(3)), "^invalid ClickKind\n");
  EXPECT_DEATH((void)String(static_cast<ScrollState>(3)), "^unreachable\n");
}

struct ScrollRig {
  FrameHarness h;
  layout::testing::Spectator back;
  Scroll scroll;
  // Scale 1, so the slop is 3 px unless a test sets another metric.
  unit::Metric metric{1, 1};
  Axis axis = Axis::kVertical;
  ScrollRig() { Frame(); }
  // A frame at the harness's frame time; the distance of the period before it.
  int Frame() {
    int d = 0;
    // Each frame passes the harness's current frame time, which is what drives any running fling.
    GestureFrame(h, back, scroll, [&](io::input::Source src) { d = scroll.Update(metric, src, h.Now(), axis, kWide, kWide); });
    return d;
  }
};

TEST(ScrollTest, SlopFromTheMetricThenTheGrabAndTheFullDistance) {
  ScrollRig rig;
  // With scale 2, the slop is 6 px.
  rig.metric = {2, 2};  // slop 6 px
  rig.h.TouchPress(1, {50, 50});
  rig.h.TouchMove(1, {50, 45});
  // Five pixels is below the slop, so no grab is asked for and nothing is handed out.
  EXPECT_EQ(rig.Frame(), 0);
  EXPECT_EQ(rig.scroll.State(), ScrollState::kDragging);
  // 5 px asked for no grab: the next move is still shared, and 6 px asks for it.
  rig.h.TouchMove(1, {50, 44});
  // Six pixels from the press asks for the grab, but this event is still shared and gives 0.
  EXPECT_EQ(rig.Frame(), 0);
  // The grab is in force: the whole distance from the press, slop included.
  rig.h.TouchMove(1, {50, 40});
  // Grabbed at Y 40: 50 minus 40 is 10, the whole distance from the press.
  EXPECT_EQ(rig.Frame(), 10);
  rig.h.TouchMove(1, {50, 43});
  // Moving back down by 3 px gives -3, measured from the last grabbed position.
  EXPECT_EQ(rig.Frame(), -3);
  rig.h.Cancel();
  // A cancel ends dragging with no distance and no fling.
  EXPECT_EQ(rig.Frame(), 0);
  EXPECT_EQ(rig.scroll.State(), ScrollState::kIdle);
}

TEST(ScrollTest, FiveSlopPixelsAreNotGrabbedAndScrollNothing) {
  ScrollRig rig;
  rig.metric = {2, 2};
  rig.h.TouchPress(1, {50, 50});
  rig.h.TouchMove(1, {50, 45});
  EXPECT_EQ(rig.Frame(), 0);
  // A move back to 4 px from the press, then 5 px, never reaches the slop, so the grab never
  // comes.
  rig.h.TouchMove(1, {50, 46});
  EXPECT_EQ(rig.Frame(), 0);  // not grabbed: nothing handed out
  rig.h.TouchMove(1, {50, 45});
  EXPECT_EQ(rig.Frame(), 0);
}

TEST(ScrollTest, WheelFractionsCarry) {
  struct Row {
    Axis axis;
    std::vector<f32::Point> wheel;
    std::vector<int> want;
  };
  const std::vector<Row> rows = {
      {Axis::kVertical, {{0, 0.4F}, {0, 0.4F}, {0, 0.4F}}, {0, 0, 1}},
      {Axis::kVertical, {{0, -1.5F}, {0, -0.5F}}, {-1, -1}},
      {Axis::kHorizontal, {{2.5F, 9}, {0.5F, 0}}, {2, 1}},
      {Axis::kBoth, {{0.75F, 0.5F}, {0.25F, 0.5F}}, {1, 1}},
  };
  for (const Row& r : rows) {
    ScrollRig rig;
    rig.axis = r.axis;
    std::vector<int> got;
    for (f32::Point p : r.wheel) {
      rig.h.Scroll({5, 5}, p);
      got.push_back(rig.Frame());
    }
    EXPECT_EQ(got, r.want);
    // Wheel input leaves dragging_ unset and starts no fling.
    EXPECT_EQ(rig.scroll.State(), ScrollState::kIdle);  // wheel scrolling changes no state
  }
}

// A touch drag upward at 1000 px/s (10 px every 10 ms), released while moving.
void Fling(ScrollRig& rig, io::pointer::ID id) {
  rig.h.TouchPress(id, {50, 90});
  // 9 ms of advance plus 1 ms per injected event makes each 10 px step take 10 ms: 80 px up in 80
  // ms.
  for (int i = 1; i <= 8; ++i) {
    rig.h.AdvanceEvents(9ms);
    rig.h.TouchMove(id, {50, 90 - 10.0F * static_cast<float>(i)});
    rig.Frame();
  }
  // The release comes at the last position, at Y 10, while the finger is still moving, so the
  // estimate has speed to fling with.
  rig.h.AdvanceEvents(9ms);
  rig.h.TouchRelease(id, {50, 10});
}

TEST(ScrollTest, AFlingAsksForFramesUntilItEnds) {
  ScrollRig rig;
  Fling(rig, 1);
  (void)rig.h.TakeLog();
  int total = rig.Frame();
  EXPECT_EQ(rig.scroll.State(), ScrollState::kFlinging);
  // The fling's request shows up only once a wakeup is asked for.
  EXPECT_EQ(rig.h.TakeLog(), std::vector<std::string>{});
  rig.h.AskWakeup();
  EXPECT_EQ(rig.h.TakeLog(), std::vector<std::string>{"wakeup: at once"});
  int frames = 0;
  int steps = 0;
  // The frame cap keeps a fling that never ends from hanging the test.
  while (rig.scroll.State() == ScrollState::kFlinging && frames < 1000) {
    rig.h.Advance(16ms);
    const int d = rig.Frame();
    // Every step must go forward, since the finger moved toward smaller Y.
    EXPECT_GE(d, 0);
    steps += d;
    ++frames;
    rig.h.AskWakeup();
    const std::vector<std::string> log = rig.h.TakeLog();
    if (rig.scroll.State() == ScrollState::kFlinging) {
      EXPECT_EQ(log, std::vector<std::string>{"wakeup: at once"}) << frames;
    } else {
      // Once Tick ends the fling, Update skips the InvalidateCmd, so this frame asks for no other.
      EXPECT_EQ(log, std::vector<std::string>{}) << "the tick that ends it asks for nothing";
    }
  }
  EXPECT_GT(frames, 10);
  EXPECT_LT(frames, 1000);
  // Scrolled forward (the finger went up), by no more than 1000 / 4.2 in all.
  EXPECT_EQ(total, 0);  // the release's frame starts the clock
  EXPECT_GT(steps, 200);
  // 238 is the whole part of 1000 / 4.2.
  EXPECT_LE(steps, 238);
}

TEST(ScrollTest, StopEndsAFlingAtOnce) {
  ScrollRig rig;
  Fling(rig, 1);
  rig.Frame();
  ASSERT_EQ(rig.scroll.State(), ScrollState::kFlinging);
  rig.h.AskWakeup();  // the release's frame asked for the next
  (void)rig.h.TakeLog();
  // Stop resets the animation, so State drops straight to idle.
  rig.scroll.Stop();
  EXPECT_EQ(rig.scroll.State(), ScrollState::kIdle);
  rig.h.Advance(16ms);
  EXPECT_EQ(rig.Frame(), 0);
  rig.h.AskWakeup();
  // With no fling, the frame asks for no further wakeup.
  EXPECT_EQ(rig.h.TakeLog(), std::vector<std::string>{});
}

TEST(ScrollTest, AMouseClickAfterAFlingDoesNotFlingAgain) {
  // The mouse has pointer id 0, as the finger had: the release reaches the gesture, whose press
  // it ignored.
  ScrollRig rig;
  Fling(rig, 0);
  rig.Frame();
  ASSERT_EQ(rig.scroll.State(), ScrollState::kFlinging);
  rig.scroll.Stop();
  // The mouse press is ignored for not being a touch, but the release matches pid_ 0. Its estimate
  // comes from the cleared samples, so it does not fling.
  rig.h.MousePress({50, 50});
  rig.h.MouseRelease({50, 50});
  EXPECT_EQ(rig.Frame(), 0);
  EXPECT_EQ(rig.scroll.State(), ScrollState::kIdle);
  rig.h.Advance(16ms);
  EXPECT_EQ(rig.Frame(), 0);
}

TEST(ScrollTest, ANewTouchStopsAFling) {
  ScrollRig rig;
  Fling(rig, 1);
  rig.Frame();
  ASSERT_EQ(rig.scroll.State(), ScrollState::kFlinging);
  // The touch press resets the fling before any Tick, so the frame hands out 0 and the state is
  // dragging.
  rig.h.TouchPress(2, {50, 50});
  rig.h.Advance(16ms);
  EXPECT_EQ(rig.Frame(), 0);
  EXPECT_EQ(rig.scroll.State(), ScrollState::kDragging);
}

struct DragRig {
  FrameHarness h;
  layout::testing::Spectator back;
  Drag drag;
  Axis axis = Axis::kBoth;
  DragRig() { Frame(); }
  std::vector<io::pointer::Event> Frame() {
    std::vector<io::pointer::Event> out;
    GestureFrame(h, back, drag, [&](io::input::Source src) {
      while (std::optional<io::pointer::Event> e = drag.Update({1, 1}, src, axis)) out.push_back(*e);
    });
    return out;
  }
};

TEST(DragTest, AxisLockGrabBeyondTheSlopAndRelease) {
  DragRig rig;
  rig.axis = Axis::kVertical;
  rig.h.TouchPress(4, {50, 50});
  // With the vertical lock this becomes (50, 51): 1 px from the press, so 1 is not greater than 9
  // and no grab is asked for.
  rig.h.TouchMove(4, {51, 51});  // within the 3 px slop: no grab
  std::vector<io::pointer::Event> got = rig.Frame();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].Kind, Kind::kPress);
  EXPECT_EQ(got[1].Kind, Kind::kDrag);
  EXPECT_EQ(got[1].Position, (f32::Point{50, 51}));  // the press's X
  EXPECT_TRUE(rig.drag.Dragging());
  rig.h.TouchMove(4, {58, 54});  // 4 px down: beyond the slop on the locked axis
  got = rig.Frame();
  ASSERT_EQ(got.size(), 1U);
  // This event crosses the slop with 4 px in Y, so 16 > 9 and the grab is asked for, but the event
  // itself is still shared.
  EXPECT_EQ(got[0].Priority, Priority::kShared);
  EXPECT_EQ(got[0].Position, (f32::Point{50, 54}));
  rig.h.TouchMove(4, {20, 70});
  got = rig.Frame();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].Priority, Priority::kGrabbed);
  // Grabbed now, and still locked to the press's X of 50.
  EXPECT_EQ(got[0].Position, (f32::Point{50, 70}));
  rig.h.TouchRelease(4, {20, 70});
  got = rig.Frame();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].Kind, Kind::kRelease);
  EXPECT_FALSE(rig.drag.Dragging());
  EXPECT_FALSE(rig.drag.Pressed());
}

TEST(DragTest, HorizontalLockCancelAndIgnoredPresses) {
  DragRig rig;
  rig.axis = Axis::kHorizontal;
  // A secondary-button mouse press is skipped entirely, so even pressed_ stays false.
  rig.h.MousePress({10, 10}, Buttons::kSecondary);
  EXPECT_TRUE(rig.Frame().empty());
  EXPECT_FALSE(rig.drag.Pressed());
  // The release finds nothing to end; pressed_ is cleared anyway.
  rig.h.MouseRelease({10, 10});
  rig.Frame();
  rig.h.MousePress({10, 10});
  // Locked to the press's Y of 10; only the 2 px in X count toward the slop.
  rig.h.MouseMove({12, 30});
  std::vector<io::pointer::Event> got = rig.Frame();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[1].Position, (f32::Point{12, 10}));  // the press's Y; 2 px: no grab
  // A cancel ends the drag like a release and is itself returned.
  rig.h.Cancel();
  got = rig.Frame();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].Kind, Kind::kCancel);
  EXPECT_FALSE(rig.drag.Dragging());
}

}  // namespace
}  // namespace teglo::gesture
