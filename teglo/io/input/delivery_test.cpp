// Pointer event delivery: platform events in, the events each handler receives out, in order, with
// kind, priority, position in the handler's coordinates and scroll.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "teglo/io/event.h"
#include "teglo/io/input/handler.h"
#include "teglo/io/input/pointer_queue.h"
#include "teglo/io/input/test_fixture.h"
#include "teglo/io/pointer.h"
#include "teglo/io/transfer.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"

namespace teglo::io::input {
namespace {

using image::Rect;
using pointer::Kind;
using testing::Ev;
using testing::Fr;
using testing::Gr;
using testing::Mouse;
using testing::RunScenario;
using testing::Scenario;
using testing::Touch;
using testing::Wheel;
using testing::Area;
using testing::Window;
using testing::Draw;

// The three hover kinds together; a filter of only these takes no press, drag or release.
constexpr Kind kHover = Kind::kEnter | Kind::kLeave | Kind::kMove;
// Every bit of the low byte set: PointerFilter::Matches takes a pointer event when all its kind
// bits lie inside kinds, so any kind built from those bits passes.
constexpr Kind kAll = static_cast<Kind>(255);

// A at (0,0)-(10,10); B at (20,0)-(30,10), recorded under an offset so its coordinates start at
// its corner.
void TwoApart(op::Ops& o, Window& w) {
  Area(o, w, Rect(0, 0, 10, 10), 'A');
  // B's rect is recorded under a (20,0) offset, so it covers window (20,0)-(30,10) and a pointer
  // at window (25,5) reaches B as (5,5).
  op::TransformStack t = op::Offset({20, 0}).Push(o);
  Area(o, w, Rect(0, 0, 10, 10), 'B');
  t.Pop();
}

// A at (0,0)-(20,20); B over (10,10)-(30,30), recorded in a pass scope.
void OverlapPass(op::Ops& o, Window& w) {
  Area(o, w, Rect(0, 0, 20, 20), 'A');
  // B is inside a pass scope, so a hit on the overlap at (15,15) reaches B and then A below it, as
  // the pass scenario expects.
  pointer::PassStack pass = pointer::PassOp{}.Push(o);
  Area(o, w, Rect(10, 10, 30, 30), 'B');
  pass.Pop();
}

// A over (0,0)-(100,100) encloses B over (10,10)-(50,50), B's coordinates starting at its corner.
void Nested(op::Ops& o, Window& w) {
  // A's handler op sits inside this clip, so A's area is the whole (0,0)-(100,100) and encloses
  // B's.
  op::clip::Stack outer = op::clip::Rect{Rect(0, 0, 100, 100)}.Push(o);
  event::Op(o, w.T('A'));
  // With offset (10,10), B's 40 by 40 rect covers window (10,10)-(50,50), and window (20,20)
  // reaches B as (10,10).
  op::TransformStack t = op::Offset({10, 10}).Push(o);
  Area(o, w, Rect(0, 0, 40, 40), 'B');
  t.Pop();
  outer.Pop();
}

// Tilt and eraser are fixed so each expected string can check that pressure, tilt, rotation and
// the eraser flag come back as sent.
pointer::Event Pen(Kind k, float x, float y, float pressure, float rotation) {
  return {.Kind = k,
          .Source = pointer::Source::kPen,
          .PointerID = 1,
          .Position = {x, y},
          .Pressure = pressure,
          .Tilt = {10, -20},
          .Rotation = rotation,
          .Eraser = true};
}

TEST(DeliveryTest, Scenarios) {
  // Each scenario names its filters, its first frame and its steps. Ev pushes one platform event
  // and lists, in order, the descriptions the handlers should get. Fr records a new frame, and Gr
  // grabs a pointer for a tag.
  const Scenario scenarios[] = {
      {"enter, leave and move order",
       [](Window& w) {
         // From A at window (5,5) to (25,5), A's Leave keeps A's own coordinates (25,5) while B's
         // Enter and Move are shifted by B's offset to (5,5); moving on to (50,50) gives B's Leave
         // at (30,50).
         w.Filter('A', kHover);
         w.Filter('B', kHover);
       },
       TwoApart,
       {
           Ev("onto A", Mouse(Kind::kMove, 5, 5), {"A Enter Shared (5,5)", "A Move Shared (5,5)"}, 1),
           Ev("from A onto B", Mouse(Kind::kMove, 25, 5),
              {"A Leave Shared (25,5)", "B Enter Shared (5,5)", "B Move Shared (5,5)"}, 1),
           Ev("off B: the pointer is forgotten", Mouse(Kind::kMove, 50, 50), {"B Leave Shared (30,50)"}, 0),
       }},
      {"capture while pressed",
       [](Window& w) {
         // After the press B holds the pointer: a drag to window (5,5) over A reaches B as
         // (-15,5), with a Leave first since the pointer is no longer over B, and A's Enter comes
         // only after the release.
         w.Filter('A', kAll);
         w.Filter('B', kAll);
       },
       TwoApart,
       {
           Ev("onto B", Mouse(Kind::kMove, 25, 5), {"B Enter Shared (5,5)", "B Move Shared (5,5)"}),
           Ev("press on B", Mouse(Kind::kPress, 25, 5), {"B Press Grabbed (5,5)"}),
           Ev("drag within B", Mouse(Kind::kMove, 28, 5), {"B Drag Grabbed (8,5)"}),
           Ev("drag over A: B keeps the pointer", Mouse(Kind::kMove, 5, 5),
              {"B Leave Shared (-15,5)", "B Drag Grabbed (-15,5)"}),
           Ev("release over A", Mouse(Kind::kRelease, 5, 5),
              {"B Release Grabbed (-15,5)", "A Enter Shared (5,5)"}, 1),
           Ev("now A hovers", Mouse(Kind::kMove, 6, 5), {"A Move Shared (6,5)"}),
       }},
      {"a shared press in a pass scope, then a grab",
       [](Window& w) {
         // Press and drag reach B and then A, both Shared; once B grabs, A gets a Cancel at (0,0)
         // and every later event goes to B alone as Grabbed.
         w.Filter('A', Kind::kPress | Kind::kRelease | Kind::kDrag | Kind::kCancel);
         w.Filter('B', Kind::kPress | Kind::kRelease | Kind::kDrag | Kind::kCancel);
       },
       OverlapPass,
       {
           Ev("press on both", Mouse(Kind::kPress, 15, 15), {"B Press Shared (15,15)", "A Press Shared (15,15)"}),
           Ev("drag, still shared", Mouse(Kind::kMove, 16, 15), {"B Drag Shared (16,15)", "A Drag Shared (16,15)"}),
           Gr("B grabs", 'B', 0, {"A Cancel Shared (0,0)"}, false),
           Ev("B alone now", Mouse(Kind::kMove, 17, 15), {"B Drag Grabbed (17,15)"}),
           Ev("release", Mouse(Kind::kRelease, 17, 15), {"B Release Grabbed (17,15)"}, 1),
       }},
      {"touch",
       [](Window& w) { w.Filter('B', Kind::kEnter | Kind::kLeave | Kind::kPress | Kind::kRelease); },
       TwoApart,
       {
           Ev("a touch point does not hover", Touch(Kind::kMove, 3, 25, 5), {}, 0),
           Ev("press", Touch(Kind::kPress, 3, 25, 5), {"B Enter Shared (5,5)", "B Press Grabbed (5,5)"}, 1),
           Ev("release, then leave, then forgotten", Touch(Kind::kRelease, 3, 25, 5),
              {"B Release Grabbed (5,5)", "B Leave Shared (5,5)"}, 0),
       }},
      {"two touch points and the mouse are separate pointers",
       [](Window& w) {
         // Each touch point is its own pointer: finger 1 stays A's while it moves over B to window
         // (26,5), which A sees unshifted as (26,5).
         w.Filter('A', Kind::kPress | Kind::kRelease | Kind::kDrag);
         w.Filter('B', Kind::kPress | Kind::kRelease | Kind::kDrag);
       },
       TwoApart,
       {
           Ev("finger 1 on A", Touch(Kind::kPress, 1, 5, 5), {"A Press Grabbed (5,5)"}, 1),
           Ev("finger 2 on B", Touch(Kind::kPress, 2, 25, 5), {"B Press Grabbed (5,5)"}, 2),
           Ev("finger 1 moves onto B: still A's", Touch(Kind::kMove, 1, 26, 5), {"A Drag Grabbed (26,5)"}, 2),
           Ev("finger 2 lifts", Touch(Kind::kRelease, 2, 25, 5), {"B Release Grabbed (5,5)"}, 1),
           Ev("finger 1 lifts", Touch(Kind::kRelease, 1, 26, 5), {"A Release Grabbed (26,5)"}, 0),
       }},
      {"nested scroll ranges share one scroll",
       [](Window& w) {
         // A takes -100..100 and B takes -10..10 on y. Of a 25 scroll at (20,20), B takes 10 and
         // the 15 left goes out to A. A scroll of 5 stays within B, so A gets nothing. A scroll of
         // -150 gives B -10 and A -100 of the -140 left. Position (20,20) reaches B as (10,10).
         w.Filter('A', Kind::kScroll, {}, {-100, 100});
         w.Filter('B', Kind::kScroll, {}, {-10, 10});
       },
       Nested,
       {
           Ev("25 down", Wheel(20, 20, 0, 25),
              {"B Scroll Shared (10,10) scroll (0,10)", "A Scroll Shared (20,20) scroll (0,15)"}),
           Ev("5 down: the inner one takes it all", Wheel(20, 20, 0, 5), {"B Scroll Shared (10,10) scroll (0,5)"}),
           Ev("150 up: both at their ends", Wheel(20, 20, 0, -150),
              {"B Scroll Shared (10,10) scroll (0,-10)", "A Scroll Shared (20,20) scroll (0,-100)"}),
           Ev("no scroll reaches nobody", Wheel(20, 20, 0, 0), {}),
           Ev("outside the inner one", Wheel(80, 80, 0, 25), {"A Scroll Shared (80,80) scroll (0,25)"}),
       }},
      {"a filter without Enter and Leave",
       [](Window& w) { w.Filter('A', Kind::kMove); },
       TwoApart,
       {
           Ev("onto A: a move only, but A counts as entered", Mouse(Kind::kMove, 5, 5), {"A Move Shared (5,5)"}, 1),
           Ev("off A: no Leave", Mouse(Kind::kMove, 50, 5), {}, 0),
       }},
      {"a platform Cancel reaches every handler",
       [](Window& w) {
         // C is filtered but recorded in no area; the Cancel still reaches it, after A and B, and
         // ends both pointers, so the next press starts fresh.
         w.Filter('A', Kind::kPress);
         w.Filter('B', Kind::kPress);
         w.Filter('C', Kind::kPress);  // in no area
       },
       TwoApart,
       {
           Ev("press on A", Mouse(Kind::kPress, 5, 5), {"A Press Grabbed (5,5)"}, 1),
           Ev("touch on B", Touch(Kind::kPress, 4, 25, 5), {"B Press Grabbed (5,5)"}, 2),
           Ev("cancel", Mouse(Kind::kCancel, 0, 0),
              {"A Cancel Shared (0,0)", "B Cancel Shared (0,0)", "C Cancel Shared (0,0)"}, 0),
           Ev("a new press starts afresh", Mouse(Kind::kPress, 5, 5), {"A Press Grabbed (5,5)"}, 1),
       }},
      {"re-hovering at a new frame",
       [](Window& w) {
         // Frames change hover without any pointer event. The third Fr argument names handlers
         // that go with the frame, so B, removed along with its area, gets no Leave.
         w.Filter('A', kHover);
         w.Filter('B', kHover);
       },
       TwoApart,
       {
           Ev("rest on A", Mouse(Kind::kMove, 5, 5), {"A Enter Shared (5,5)", "A Move Shared (5,5)"}),
           Fr("A's area vanishes, B's appears under the pointer",
              [](op::Ops& o, Window& w) {
                // With offset (2,2), the pointer resting at window (5,5) lies at (3,3) in B's
                // coordinates.
                op::TransformStack t = op::Offset({2, 2}).Push(o);
                Area(o, w, Rect(0, 0, 10, 10), 'B');
                t.Pop();
              },
              "", {"A Leave Shared (5,5)", "B Enter Shared (3,3)"}),
           Fr("B's area vanishes with B itself: no Leave", [](op::Ops&, Window&) {}, "B", {}),
           Fr("A comes back", TwoApart, "", {"A Enter Shared (5,5)"}),
           Fr("an unchanged frame changes nothing", TwoApart, "", {}),
       }},
      {"grabs that change nothing",
       [](Window& w) {
         // Each grab here expects no events and passes true, where the pass scenario's grab, which
         // cancels A, passes false. The grabs come before any pointer, by a tag the pointer does
         // not hold, of pointer 7 which was never pushed, by the handler already alone, and after
         // the release.
         w.Filter('A', Kind::kPress | Kind::kRelease);
         w.Filter('B', Kind::kPress | Kind::kRelease);
       },
       TwoApart,
       {
           Gr("no pointer yet", 'A', 0, {}, true),
           Ev("press on A", Mouse(Kind::kPress, 5, 5), {"A Press Grabbed (5,5)"}),
           Gr("by a tag the pointer does not hold", 'B', 0, {}, true),
           Gr("of another pointer", 'A', 7, {}, true),
           Gr("by the only handler", 'A', 0, {}, true),
           Ev("release", Mouse(Kind::kRelease, 5, 5), {"A Release Grabbed (5,5)"}, 1),
           Gr("of a pointer no longer pressed", 'A', 0, {}, true),
       }},
      {"pen values arrive unchanged",
       [](Window& w) { w.Filter('A', kAll); },
       TwoApart,
       {
           Ev("a pen hovers like a mouse", Pen(Kind::kMove, 5, 5, 0, 0),
              {"A Enter Shared (5,5) pen 0 (10,-20) 0 eraser", "A Move Shared (5,5) pen 0 (10,-20) 0 eraser"}),
           Ev("tip down", Pen(Kind::kPress, 5, 5, 0.5f, 90), {"A Press Grabbed (5,5) pen 0.5 (10,-20) 90 eraser"}),
           Ev("drawing", Pen(Kind::kMove, 6, 5, 0.75f, 359.5f), {"A Drag Grabbed (6,5) pen 0.75 (10,-20) 359.5 eraser"}),
           Ev("tip up", Pen(Kind::kRelease, 6, 5, 0, 359.5f),
              {"A Release Grabbed (6,5) pen 0 (10,-20) 359.5 eraser"}, 1),
       }},
  };
  for (const Scenario& sc : scenarios) RunScenario(sc);
}

// Apart from kind, priority and position, a delivered event is the platform's event.
TEST(DeliveryTest, EveryOtherFieldIsCopied) {
  Window w;
  // Only B filters, so a press at window (25.5,4.25) reaches B alone, at (5.5,4.25) in its
  // coordinates.
  w.Filter('B', kAll);
  w.Frame(TwoApart);
  pointer::Event e{.Kind = Kind::kPress,
                   .Source = pointer::Source::kPen,
                   .PointerID = 9,
                   .Time = std::chrono::nanoseconds(123456789),
                   .Buttons = pointer::Buttons::kPrimary | pointer::Buttons::kSecondary,
                   .Position = {25.5f, 4.25f},
                   .Scroll = {1, 2},
                   .Modifiers = key::Modifiers::kShift,
                   .Pressure = 0.3f,
                   .Tilt = {-45, 60},
                   .Rotation = 12.5f,
                   .Eraser = true};
  PointerQueue::Events out;
  // Push returns the next state rather than changing it, so it is stored back before the checks.
  w.state = w.queue.Push(w.handlers, w.state, e, out);
  // An Enter comes first, because the pointer was not over B before, then the press itself.
  ASSERT_EQ(out.size(), 2u);
  pointer::Event enter = e;
  // The Enter differs from the sent event only in kind and position; its priority is left as sent.
  enter.Kind = Kind::kEnter;
  enter.Position = {5.5f, 4.25f};
  pointer::Event press = e;
  // The press differs only in priority and position.
  press.Priority = pointer::Priority::kGrabbed;
  press.Position = {5.5f, 4.25f};
  EXPECT_EQ(std::get<pointer::Event>(out[0].event), enter);
  EXPECT_EQ(std::get<pointer::Event>(out[1].event), press);
  // The state keeps the event in window coordinates, as sent.
  EXPECT_EQ(w.state.pointers[0].last, e);
  // No cursor op was recorded, so the cursor stays the default.
  EXPECT_EQ(w.state.cursor, pointer::Cursor::kDefault);
}

TEST(DeliveryTest, CursorFollowsTheHitTest) {
  Window w;
  w.Filter('A', Kind::kMove);
  w.Frame([](op::Ops& o, Window& w) {
    op::clip::Stack s = op::clip::Rect{Rect(0, 0, 10, 10)}.Push(o);
    event::Op(o, w.T('A'));
    // The cursor op is recorded inside A's clip, so it applies where that clip is hit.
    pointer::Add(o, pointer::Cursor::kPointer);
    s.Pop();
  });
  // (5,5) is inside the clip and (50,5) is outside it.
  w.Push(Mouse(Kind::kMove, 5, 5));
  EXPECT_EQ(w.state.cursor, pointer::Cursor::kPointer);
  w.Push(Mouse(Kind::kMove, 50, 5));
  EXPECT_EQ(w.state.cursor, pointer::Cursor::kDefault);
  w.Push(Mouse(Kind::kMove, 5, 5));
  // A frame without the cursor shows the default under the resting pointer.
  w.Frame([](op::Ops& o, Window& w) { Area(o, w, Rect(0, 0, 10, 10), 'A'); });
  // The cursor changes with the frame alone, with no new pointer event pushed.
  EXPECT_EQ(w.state.cursor, pointer::Cursor::kDefault);
}

// A synthetic click or scroll at an area, as the keyboard gives the focused area.
TEST(DeliveryTest, DeliverToAnArea) {
  Window w;
  w.Filter('A', Kind::kPress | Kind::kScroll, {}, {-100, 100});
  w.Filter('B', Kind::kPress | Kind::kScroll, {}, {-10, 10});
  w.Frame(Nested);
  // Deliver targets an area index instead of hit-testing the position, and its press arrives
  // Shared, not Grabbed.
  auto deliver = [&](int area, pointer::Event e) {
    PointerQueue::Events out;
    w.queue.Deliver(w.handlers, area, e, out);
    return w.Describe(out);
  };
  // Areas: 0 root, 1 A's, 2 B's.
  EXPECT_EQ(deliver(2, Touch(Kind::kPress, 0, 30, 30)), std::vector<std::string>{"B Press Shared (20,20)"});
  // Area 2 turns window (30,30) into B's (20,20), while area 1 keeps it as A's (30,30).
  EXPECT_EQ(deliver(1, Touch(Kind::kPress, 0, 30, 30)), std::vector<std::string>{"A Press Shared (30,30)"});
  // The scroll starts at B, and the 15 left after B's 10 goes out to the enclosing A.
  EXPECT_EQ(deliver(2, Wheel(30, 30, 0, 25)),
            (std::vector<std::string>{"B Scroll Shared (20,20) scroll (0,10)", "A Scroll Shared (30,30) scroll (0,15)"}));
  // The root area holds no handler and index 7 names no area, so neither delivers anything.
  EXPECT_EQ(deliver(0, Touch(Kind::kPress, 0, 30, 30)), std::vector<std::string>{});
  EXPECT_EQ(deliver(7, Touch(Kind::kPress, 0, 30, 30)), std::vector<std::string>{});
}

TEST(DeliveryTest, UnsupportedKindStops) {
  // Drag, Enter and Leave are kinds the deliveries produce rather than take, the zero kind is
  // none, and two kinds at once are not one event; pushing any of them must stop with that
  // message.
  for (Kind k : {Kind::kDrag, Kind::kEnter, Kind::kLeave, Kind{}, Kind::kPress | Kind::kRelease}) {
    // The Window is built inside the death statement so each kind runs in a fresh one, and the
    // kind's number labels a failure.
    EXPECT_DEATH(
        {
          Window w;
          w.Push(Mouse(k, 0, 0));
        },
        "^unsupported pointer event type\n")
        << static_cast<int>(k);
  }
}

TEST(PointerFilterTest, AddMergeMatchAndClamp) {
  int a = 0;
  event::Tag t = event::TagOf(&a);
  PointerFilter f;
  // Press with ranges x -5..10 and y 0..3, then Release with x -20..3.
  f.Add(pointer::Filter{t, Kind::kPress, {-5, 10}, {0, 3}});
  f.Add(pointer::Filter{t, Kind::kRelease, {-20, 3}, {}});
  // The same source type added twice is kept once, and the focus filter adds no kind or type.
  f.Add(transfer::SourceFilter{t, "text/plain"});
  f.Add(transfer::SourceFilter{t, "text/plain"});
  f.Add(transfer::TargetFilter{t, "image/png"});
  f.Add(key::FocusFilter{t});
  EXPECT_EQ(f.kinds, Kind::kPress | Kind::kRelease);
  // x is the union -20..10 of -5..10 and -20..3.
  EXPECT_EQ(f.scroll_x, (pointer::ScrollRange{-20, 10}));
  EXPECT_EQ(f.scroll_y, (pointer::ScrollRange{0, 3}));
  EXPECT_EQ(f.source_mimes, std::vector<std::string>{"text/plain"});
  EXPECT_EQ(f.target_mimes, std::vector<std::string>{"image/png"});

  PointerFilter g;
  g.Add(pointer::Filter{t, Kind::kScroll, {}, {-7, 0}});
  g.Add(transfer::SourceFilter{t, "text/plain"});
  // Merge, unlike Add, appends types without checking, so text/plain appears twice; y becomes
  // -7..3.
  PointerFilter merged = f;
  merged.Merge(g);
  EXPECT_EQ(merged.kinds, Kind::kPress | Kind::kRelease | Kind::kScroll);
  EXPECT_EQ(merged.scroll_y, (pointer::ScrollRange{-7, 3}));
  EXPECT_EQ(merged.source_mimes, (std::vector<std::string>{"text/plain", "text/plain"}));

  struct Row {
    const char* what;
    event::Event e;
    bool want;
  };
  // f takes Press and Release, targets image/png and sources text/plain.
  const Row rows[] = {
      {"a kind it takes", pointer::Event{.Kind = Kind::kPress}, true},
      {"a kind it does not take", pointer::Event{.Kind = Kind::kMove}, false},
      {"several kinds, all taken", pointer::Event{.Kind = Kind::kPress | Kind::kRelease}, true},
      {"several kinds, one not taken", pointer::Event{.Kind = Kind::kPress | Kind::kCancel}, false},
      {"data of a target type", transfer::DataEvent{"image/png", nullptr}, true},
      {"data of a source type", transfer::DataEvent{"text/plain", nullptr}, false},
      {"a request of a source type", transfer::RequestEvent{"text/plain"}, true},
      {"a request of a target type", transfer::RequestEvent{"image/png"}, false},
      {"initiate with types", transfer::InitiateEvent{}, true},
      {"cancel with types", transfer::CancelEvent{}, true},
      {"a key event", key::Event{"A", {}, key::State::kPress}, false},
      {"a focus event", key::FocusEvent{true}, false},
  };
  // A pointer event with several kind bits matches only when every bit is taken, and key and focus
  // events never match a PointerFilter.
  for (const Row& r : rows) EXPECT_EQ(f.Matches(r.e), r.want) << r.what;
  // Without any type, Initiate and Cancel do not match.
  EXPECT_FALSE(PointerFilter{}.Matches(event::Event{transfer::InitiateEvent{}}));
  EXPECT_FALSE(PointerFilter{}.Matches(event::Event{transfer::CancelEvent{}}));

  // With x -20..10 and y 0..3, an x of 25 takes 10 and leaves 15, and a y of -4 is below 0, so it
  // takes 0 and leaves -4.
  PointerFilter::Clamped c = f.ClampScroll({25, -4});
  EXPECT_EQ(c.scrolled, (f32::Point{10, 0}));
  EXPECT_EQ(c.left, (f32::Point{15, -4}));
  // An x of -30 takes -20 and leaves -10; a y of 2 is inside 0..3 and is taken whole.
  c = f.ClampScroll({-30, 2});
  EXPECT_EQ(c.scrolled, (f32::Point{-20, 2}));
  EXPECT_EQ(c.left, (f32::Point{-10, 0}));

  // Clear brings the merged filter back to equal a default one.
  merged.Clear();
  EXPECT_EQ(merged, PointerFilter{});
}

TEST(PointerHandlerTest, ResetEventOnce) {
  PointerHandler h;
  // A fresh handler hands out its Cancel once.
  std::optional<pointer::Event> e = h.ResetEvent();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (pointer::Event{.Kind = Kind::kCancel}));
  EXPECT_FALSE(h.ResetEvent().has_value());
  h.area_plus_one = 4;
  // Reset clears only the area; setup stays true, so no second Cancel follows.
  h.Reset();
  EXPECT_EQ(h.area_plus_one, 0);
  EXPECT_TRUE(h.setup);
}

TEST(HandlerTableTest, InsertionOrderAndStableRecords) {
  HandlerTable t;
  int objs[5];
  // The record address is kept to check that later inserts and erasures do not move it.
  Handler* first = &t.Insert(event::TagOf(&objs[0]));
  for (int i = 1; i < 5; ++i) t.Insert(event::TagOf(&objs[i])).pointer.area_plus_one = i;
  // Inserting a tag that is present returns the existing record.
  EXPECT_EQ(&t.Insert(event::TagOf(&objs[0])), first);
  // Erases objs[1] and objs[3]; the survivors keep insertion order, read back through
  // area_plus_one as 0, 2, 4.
  t.EraseIf([&](const HandlerTable::Entry& e) { return e.tag == event::TagOf(&objs[1]) || e.tag == event::TagOf(&objs[3]); });
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_EQ(t.Find(event::TagOf(&objs[1])), nullptr);
  EXPECT_EQ(t.Find(event::TagOf(&objs[0])), first);
  std::vector<int> order;
  for (const HandlerTable::Entry& e : t) order.push_back(e.handler.pointer.area_plus_one);
  EXPECT_EQ(order, (std::vector<int>{0, 2, 4}));
  // Re-inserted after removal: at the end, as a fresh record.
  t.Insert(event::TagOf(&objs[1]));
  EXPECT_EQ(t.Find(event::TagOf(&objs[1]))->pointer.area_plus_one, 0);
  order.clear();
  // The index into objs is recovered from each tag's address.
  for (const HandlerTable::Entry& e : t) order.push_back(static_cast<int>(static_cast<const int*>(e.tag.Address()) - objs));
  EXPECT_EQ(order, (std::vector<int>{0, 2, 4, 1}));
}

// Every state returned stays what it was when returned, whatever follows.
TEST(DeliveryTest, StatesAreValues) {
  // Each kept step holds the state and, beside it, its own copy of the cursor and pointer list, so
  // a later step changing an earlier state shows up.
  struct Kept {
    PointerState state;
    pointer::Cursor cursor;
    std::vector<PointerInfo> copy;
  };
  // S and T overlap in a pass scope, A encloses B, and U at (60,0)-(80,20) sets the text cursor.
  auto draw = [](op::Ops& o, Window& w) {
    Area(o, w, Rect(0, 0, 20, 20), 'S');
    pointer::PassStack pass = pointer::PassOp{}.Push(o);
    Area(o, w, Rect(10, 10, 30, 30), 'T');
    pass.Pop();
    Nested(o, w);
    op::clip::Stack s = op::clip::Rect{Rect(60, 0, 80, 20)}.Push(o);
    event::Op(o, w.T('U'));
    pointer::Add(o, pointer::Cursor::kText);
    s.Pop();
  };
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    std::mt19937 rng(seed);
    Window w;
    // Every handler takes every kind with -5..5 scroll on both axes; S is a source and T and U are
    // targets of text/plain, so offers from S can reach both.
    for (char c : std::string("ABSTU")) w.Filter(c, kAll, {-5, 5}, {-5, 5});
    w.Source('S', "text/plain");
    w.Target('T', "text/plain");
    w.Target('U', "text/plain");
    w.Frame(draw);
    std::vector<Kept> kept;
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    // Eight seeds by 400 steps; each step is one of four calls chosen by what, drawn from 0..19.
    for (int i = 0; i < 400; ++i) {
      int what = pick(20);
      PointerQueue::Events out;
      if (what == 0) {
        // One in twenty steps records a frame, and one in four of those removes S; S is added back
        // as a source so offers from S keep their type.
        w.Frame(draw, pick(4) == 0 ? "S" : "");
        if (w.handlers.Find(w.T('S')) == nullptr) w.Source('S', "text/plain");
      } else if (what == 1) {
        // A grab by any of the five tags of pointer 0, 1 or 2, whether or not that pointer exists.
        w.state = w.queue.Grab(w.state, pointer::GrabCmd{w.T("ABSTU"[pick(5)]), static_cast<pointer::ID>(pick(3))}, out);
      } else if (what == 2) {
        w.state = w.queue
                      .OfferData(w.handlers, w.state,
                                 transfer::OfferCmd{w.T('S'), "text/plain", std::make_shared<BytesReader>("x")}, out)
                      .state;
      } else {
        // Move is listed twice to weight it. Cancel is last, so only what == 3, with pick(6), can
        // choose it, while the other steps pick from the first five.
        static constexpr Kind kKinds[] = {Kind::kPress, Kind::kRelease, Kind::kMove, Kind::kMove, Kind::kScroll,
                                          Kind::kCancel};
        // Positions cover 0..89 by 0..59, past every area, and scroll runs -10..10, past the -5..5
        // ranges.
        pointer::Event e{.Kind = kKinds[pick(what == 3 ? 6 : 5)],
                         .Source = static_cast<pointer::Source>(pick(3)),
                         .PointerID = static_cast<pointer::ID>(pick(3)),
                         .Position = {static_cast<float>(pick(90)), static_cast<float>(pick(60))},
                         .Scroll = {static_cast<float>(pick(21) - 10), static_cast<float>(pick(21) - 10)}};
        w.state = w.queue.Push(w.handlers, w.state, e, out);
      }
      // The copies are made now, before later steps run.
      kept.push_back({w.state, w.state.cursor, {w.state.pointers.begin(), w.state.pointers.end()}});
      // Every earlier state is compared with its copies after each step, so any shared data
      // changed in place fails at once with its seed and step.
      for (size_t k = 0; k < kept.size(); ++k) {
        const Kept& c = kept[k];
        ASSERT_EQ(c.state.cursor, c.cursor) << "seed " << seed << " step " << i << " state " << k;
        ASSERT_TRUE(std::equal(c.state.pointers.begin(), c.state.pointers.end(), c.copy.begin(), c.copy.end()))
            << "seed " << seed << " step " << i << " state " << k;
      }
    }
  }
}

}  // namespace
}  // namespace teglo::io::input
