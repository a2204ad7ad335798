// Clickable and Bool through the real router: pointer and key events queued the way a window
// queues them (FrameHarness), frames laid out with the root context at the harness's frame time.
#include "teglo/widget/clickable.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "teglo/io/key.h"
#include "teglo/layout/layout_testing.h"
#include "teglo/op/op.h"
#include "testing/teglo_frame_harness.h"

namespace teglo::widget {
namespace {

using namespace std::chrono_literals;
using io::key::Modifiers;
using layout::testing::Leaf;

// A clickable (or a Bool) with a 40 × 20 content laid out at (10, 10) of a 200 × 100 window, and
// the transcript of what the frames reported.
struct Rig {
  enum class Mode { kUpdate, kLayoutOnly, kBool };

  testing::FrameHarness h;
  Clickable c;
  Bool b;
  Leaf content{.id = 1, .size = {40, 20}, .baseline = 7, .exact = true};
  layout::Dimensions got{};
  std::vector<std::string> log;

  // One frame; "|" marks its start in the log, then what it reported.
  void Frame(Mode mode = Mode::kUpdate) {
    log.push_back("|");
    got = h.Layout({200, 100}, {1, 1}, [&](layout::Context gtx) {
      op::TransformStack t = op::Offset({10, 10}).Push(*gtx.Ops);
      layout::Dimensions d;
      switch (mode) {
        case Mode::kUpdate:
          while (std::optional<widget::Click> k = c.Update(gtx))
            log.push_back(fmt::format("click {} {}", k->NumClicks, io::key::String(k->Modifiers)));
          d = c.Layout(gtx, content);
          break;
        case Mode::kLayoutOnly:
          d = c.Layout(gtx, content);
          break;
        case Mode::kBool:
          if (b.Update(gtx)) log.push_back(fmt::format("bool {}", b.Value));
          d = b.Layout(gtx, content);
          break;
      }
      t.Pop();
      return d;
    });
  }
  // A mouse click at p (window coordinates), press and release 1 ms apart.
  void ClickAt(f32::Point p) {
    h.MousePress(p);
    h.MouseRelease(p);
  }
  void History() {
    for (const Press& p : c.History()) {
      log.push_back(fmt::format("press {} {}{}", p.Position.String(),
                                p.End == std::chrono::steady_clock::time_point{}
                                    ? "open"
                                    : fmt::format("ended {}ms", (p.End - p.Start) / 1ms),
                                p.Cancelled ? " cancelled" : ""));
    }
  }
  // Gives the clickable the keyboard focus the way the window's focus movement does.
  void Focus() {
    h.router().MoveFocus(io::key::FocusDirection::kForward);
    Frame();
  }
};

struct Case {
  std::string name;
  std::function<void(Rig&)> run;
  std::vector<std::string> want;
};

std::vector<Case> Cases() {
  return {
      {"RequestedClicksComeOutAsOne",
       [](Rig& r) {
         r.c.Click();
         r.c.Click();
         r.Frame();
         r.Frame();
       },
       {"|", "click 2 ", "|"}},
      {"RequestedClicksGoBeforePointerInput",
       [](Rig& r) {
         r.Frame();
         r.ClickAt({20, 20});
         r.c.Click();
         r.Frame();
       },
       {"|", "|", "click 1 ", "click 1 "}},
      {"DoubleClickInsideTheInterval",
       [](Rig& r) {
         r.Frame();
         r.ClickAt({20, 20});
         // The presses are 199 ms apart by their own timestamps (1 ms per event).
         r.h.AdvanceEvents(197ms);
         r.ClickAt({20, 20});
         r.Frame();
       },
       {"|", "|", "click 1 ", "click 2 "}},
      {"PressesTwoHundredMillisecondsApartStartAgain",
       [](Rig& r) {
         r.Frame();
         r.ClickAt({20, 20});
         r.h.AdvanceEvents(198ms);
         r.ClickAt({20, 20});
         r.Frame();
       },
       {"|", "|", "click 1 ", "click 1 "}},
      {"ReleaseOutsideIsACancelledPress",
       [](Rig& r) {
         r.Frame();
         r.h.MouseMove({20, 20});
         r.h.MousePress({20, 20});
         r.h.MouseMove({150, 80});
         r.h.MouseRelease({150, 80});
         r.h.Advance(30ms);
         r.Frame();
         r.History();
       },
       {"|", "|", "press (10,10) ended 0ms cancelled"}},
      {"ModifiersOfTheReleaseAreReported",
       [](Rig& r) {
         r.Frame();
         r.h.MousePress({20, 20});
         r.h.Queue(io::pointer::Event{.Kind = io::pointer::Kind::kRelease,
                                      .Time = 500ms,
                                      .Position = {20, 20},
                                      .Modifiers = Modifiers::kCtrl | Modifiers::kShift});
         r.Frame();
       },
       {"|", "|", "click 1 Ctrl-Shift"}},
      {"HistoryIsPrunedFromTheFrontOnly",
       [](Rig& r) {
         r.Frame();
         r.ClickAt({12, 12});  // A: pressed and ended at t=0
         r.Frame();
         r.h.Advance(600ms);
         r.h.AdvanceEvents(600ms);
         r.h.MousePress({30, 25});  // B: pressed at 0.6 s and held
         r.Frame();
         r.h.Advance(400ms);  // A ended 1 s ago: it leaves; B is still in progress
         r.Frame();
         r.History();
         r.h.Advance(5s);  // a press in progress stays however long it lasts
         r.Frame();
         r.History();
         r.h.MouseRelease({30, 25});  // B ends at 6 s
         r.Frame();
         r.History();
         r.h.Advance(999ms);
         r.Frame();
         r.History();
         r.h.Advance(1ms);
         r.Frame();
         r.History();
       },
       {"|", "|", "click 1 ", "|", "|", "press (20,15) open", "|", "press (20,15) open", "|", "click 1 ",
        "press (20,15) ended 5400ms", "|", "press (20,15) ended 5400ms", "|"}},
      {"SpaceThenReturnRemembersReturn",
       [](Rig& r) {
         r.Frame();
         r.Focus();
         r.h.KeyPress("Space");
         r.h.KeyPress("⏎");
         r.h.KeyRelease("Space");
         r.Frame();
         r.h.KeyRelease("⏎");
         r.Frame();
       },
       {"|", "|", "|", "|", "click 1 "}},
      {"ModifierWithSpaceDoesNothing",
       [](Rig& r) {
         r.Frame();
         r.Focus();
         r.h.KeyPress("Space", Modifiers::kShift);
         r.h.KeyRelease("Space", Modifiers::kShift);
         r.Frame();
         r.h.KeyPress("Space");
         r.h.KeyRelease("Space");
         r.Frame();
       },
       {"|", "|", "|", "|", "click 1 "}},
      {"KeysWithoutFocusDoNothing",
       [](Rig& r) {
         r.Frame();
         r.h.KeyPress("Space");
         r.h.KeyRelease("Space");
         r.h.KeyPress("⏎");
         r.h.KeyRelease("⏎");
         r.Frame();
       },
       {"|", "|"}},
      {"GainingFocusForgetsTheHeldKey",
       [](Rig& r) {
         r.Frame();
         r.Focus();
         r.h.KeyPress("Space");
         r.Frame();
         r.h.router().Source().Execute(io::key::FocusCmd{});
         r.Frame();
         r.Focus();
         r.h.KeyRelease("Space");
         r.Frame();
       },
       {"|", "|", "|", "|", "|", "|"}},
      {"LayoutSwallowsUndrainedClicks",
       [](Rig& r) {
         r.Frame();
         r.ClickAt({20, 20});
         r.c.Click();
         r.Frame(Rig::Mode::kLayoutOnly);
         r.Frame();
       },
       {"|", "|", "|"}},
      {"BoolClickedTwiceInOneFrameKeepsItsValue",
       [](Rig& r) {
         r.Frame(Rig::Mode::kBool);
         r.ClickAt({20, 20});
         r.h.AdvanceEvents(300ms);
         r.ClickAt({20, 20});
         r.Frame(Rig::Mode::kBool);
         r.ClickAt({20, 20});
         r.Frame(Rig::Mode::kBool);
       },
       {"|", "|", "bool false", "|", "bool true"}},
      {"InputAreaIsTheContentsRectangle",
       [](Rig& r) {
         r.Frame();
         r.ClickAt({10, 10});
         r.h.AdvanceEvents(300ms);
         r.ClickAt({49.5f, 29.5f});
         r.h.AdvanceEvents(300ms);
         r.ClickAt({50.5f, 20});
         r.ClickAt({20, 30.5f});
         r.ClickAt({9.5f, 20});
         r.Frame();
       },
       {"|", "|", "click 1 ", "click 1 "}},
  };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ClickableTable : public ::testing::TestWithParam<Case> {};

TEST_P(ClickableTable, Transcript) {
  Rig r;
  GetParam().run(r);
  EXPECT_EQ(r.log, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Clickable, ClickableTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// Layout hands back the content's dimensions, baseline included; the area registered is exactly
// the content's rectangle, and the Bool marks it selected by its value.
TEST(ClickableTest, LayoutKeepsTheDimensionsAndMarksTheArea) {
  Rig r;
  r.Frame();
  EXPECT_EQ(r.got, (layout::Dimensions{{40, 20}, 7}));
  r.Frame(Rig::Mode::kBool);
  EXPECT_EQ(r.got, (layout::Dimensions{{40, 20}, 7}));
  std::vector<io::input::SemanticNode> nodes;
  r.h.router().AppendSemantics(nodes);
  bool found = false;
  for (const auto& n : nodes) {
    if (n.Desc.Bounds != image::Rect(10, 10, 50, 30)) continue;
    found = true;
    EXPECT_FALSE(n.Desc.Selected);
    EXPECT_FALSE(n.Desc.Disabled);
  }
  EXPECT_TRUE(found);
}

// Hovered and Pressed follow the gesture.
TEST(ClickableTest, HoveredAndPressed) {
  Rig r;
  r.Frame();
  r.h.MouseMove({20, 20});
  r.Frame();
  EXPECT_TRUE(r.c.Hovered());
  EXPECT_FALSE(r.c.Pressed());
  r.h.MousePress({20, 20});
  r.Frame();
  EXPECT_TRUE(r.c.Pressed());
  r.h.MouseRelease({20, 20});
  r.h.MouseMove({150, 80});
  r.Frame();
  EXPECT_FALSE(r.c.Pressed());
  EXPECT_FALSE(r.c.Hovered());
}

}  // namespace
}  // namespace teglo::widget
