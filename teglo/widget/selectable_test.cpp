// Selectable text through the real router (FrameHarness), laid out with the real shaper over the
// built-in faces: the layout kept for the same text, word and line selection by clicks, Shift+
// click, copy and cut, select all, keys without the focus, touch taps and drags.
#include "teglo/widget/selectable.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "teglo/io/key.h"
#include "teglo/widget/selectable_testing.h"
#include "teglo/widget/text_view_testing.h"
#include "teglo/widget/widget_testing.h"
#include "testing/teglo_frame_harness.h"

namespace teglo::widget {
namespace {

using namespace std::chrono_literals;
using io::key::Modifiers;
namespace key = io::key;
using Strings = std::vector<std::string>;
using Sel = std::pair<int64_t, int64_t>;

using widgettest::kInk;
using widgettest::kSel;

struct SelectableRig {
  testing::FrameHarness h;
  text::Shaper shaper = widgettest::BuiltinShaper();
  Selectable s;
  std::string text = "hello world";
  image::Point size{400, 100};
  int changes = 0;  // frames whose Update reported a changed selection

  void Frame() {
    h.Frame([&](op::Ops& ops, io::input::Source src) {
      layout::Context gtx = widgettest::Ctx(ops, size);
      gtx.Source = src;
      gtx.Now = h.Now();
      s.SetText(text);
      if (s.Update(gtx)) ++changes;
      s.Layout(gtx, &shaper, font::Font{}, unit::Sp(16), widgettest::Material(ops, kInk),
               widgettest::Material(ops, kSel));
    });
  }
  void Key(std::string name, Modifiers m = {}) {
    h.KeyPress(name, m);
    h.KeyRelease(std::move(name), m);
  }
  f32::Point At(int64_t r) { return widgettest::RuneCentre(s, r); }
  void Click(f32::Point p, Modifiers m = {}) {
    now += 1s;  // never a multi-click with the one before
    Press(p, m);
  }
  void Press(f32::Point p, Modifiers m = {}) {
    now += 1ms;
    h.Queue(io::pointer::Event{.Kind = io::pointer::Kind::kPress, .Time = now,
                               .Buttons = io::pointer::Buttons::kPrimary, .Position = p, .Modifiers = m});
    now += 1ms;
    h.Queue(io::pointer::Event{.Kind = io::pointer::Kind::kRelease, .Time = now, .Position = p, .Modifiers = m});
  }
  std::chrono::nanoseconds now{1h};
};

TEST(SelectableTest, TheSameTextEveryFrameKeepsTheLayoutAndSelection) {
  SelectableRig r;
  r.Frame();
  r.s.SetCaret(1, 4);
  r.Frame();
  const TextView& view = SelectableTesting::View(r.s);
  for (int i = 0; i < 3; ++i) {
    r.s.SetText("hello world");
    EXPECT_TRUE(TextViewTesting::Valid(view));
    r.Frame();
  }
  EXPECT_EQ(r.s.Selection(), (Sel{1, 4}));
  EXPECT_EQ(r.s.Text(), "hello world");
  EXPECT_EQ(r.changes, 0);
  // A new text replaces the source; the caret is kept, read within the text, and clamped into
  // it by the next move.
  r.text = "hi";
  r.s.SetText(r.text);
  EXPECT_FALSE(TextViewTesting::Valid(view));
  r.Frame();
  EXPECT_EQ(r.s.Text(), "hi");
  EXPECT_EQ(r.s.SelectedText(), "i");
  r.s.SetCaret(9, 1);
  EXPECT_EQ(r.s.Selection(), (Sel{2, 1}));
  // A zero Selectable is an empty text.
  Selectable z;
  EXPECT_EQ(z.Text(), "");
  EXPECT_EQ(z.SelectedText(), "");
  EXPECT_FALSE(z.Focused());
}

TEST(SelectableTest, WordAndLineByClicks) {
  SelectableRig r;
  r.size = {110, 100};
  r.text = "hello world again";
  r.Frame();
  const f32::Point l = r.At(2);
  r.now += 1s;
  r.Press(l);
  r.Press(l);
  r.Frame();
  EXPECT_EQ(r.s.Selection(), (Sel{5, 0}));
  EXPECT_EQ(r.s.SelectedText(), "hello");
  EXPECT_TRUE(r.s.Focused());
  r.Press(l);
  r.Frame();
  // The laid-out line: the text wraps within 110 px, before "again".
  const auto [end, start] = r.s.Selection();
  EXPECT_EQ(start, 0);
  EXPECT_GE(end, 11);
  EXPECT_LT(end, 17);
  EXPECT_EQ(r.changes, 2);
}

TEST(SelectableTest, ShiftClickOnBothSidesOfTheAnchor) {
  struct Case {
    const char* what;
    Sel before;  // caret, anchor
    int64_t click;
    Sel after;
  };
  const Case cases[] = {
      {"after the caret: extends from the anchor", {4, 2}, 8, {8, 2}},
      {"past the anchor, nearer it: the old caret anchors", {4, 2}, 1, {1, 4}},
      {"between them, nearer the caret", {6, 2}, 5, {5, 2}},
      {"before the anchor, farther from the caret", {8, 6}, 0, {0, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SelectableRig r;
    r.Frame();
    r.s.SetCaret(c.before.first, c.before.second);
    r.Click(r.At(c.click), Modifiers::kShift);
    r.Frame();
    // A click lands on the grapheme boundary nearest its point: the box's centre may round up.
    auto [caret, anchor] = r.s.Selection();
    if (caret == c.click + 1) caret = c.click;
    EXPECT_EQ((Sel{caret, anchor}), c.after);
  }
  // Without Shift a click only places the caret.
  SelectableRig r;
  r.Frame();
  r.s.SetCaret(4, 2);
  r.Click(r.At(8), Modifiers::kCtrl);
  r.Frame();
  EXPECT_EQ(r.s.SelectionLen(), 0);
}

TEST(SelectableTest, CopyCutSelectAllAndNothingWithoutFocus) {
  SelectableRig r;
  r.Frame();
  // Not focused: keys go nowhere and the selection is not drawn.
  r.s.SetCaret(0, 5);
  r.Key("C", Modifiers::kCtrl);
  r.Key("A", Modifiers::kCtrl);
  r.Key(std::string(key::kNameRightArrow));
  r.Frame();
  r.Frame();
  EXPECT_EQ(r.s.Selection(), (Sel{0, 5}));
  EXPECT_EQ(r.h.ClipboardText(), "");
  EXPECT_TRUE(widgettest::PaintsOf(r.h.ops(), kSel).empty());
  // Focused by a click: drawn, and the keys act.
  r.Click(r.At(0));
  r.Frame();
  ASSERT_TRUE(r.s.Focused());
  r.Key("C", Modifiers::kCtrl);  // an empty selection: no command
  r.Frame();
  EXPECT_EQ(r.h.ClipboardText(), "");
  r.Key("A", Modifiers::kCtrl);
  r.Frame();
  EXPECT_EQ(r.s.Selection(), (Sel{0, 11}));
  EXPECT_FALSE(widgettest::PaintsOf(r.h.ops(), kSel).empty());
  r.s.SetCaret(6, 11);
  r.Key("X", Modifiers::kCtrl);
  r.Frame();
  EXPECT_EQ(r.h.ClipboardText(), "world");
  EXPECT_EQ(r.h.ClipboardMime(), "application/text");
  EXPECT_EQ(r.s.Text(), "hello world") << "cut only copies";
  // Arrows: Shift extends, Ctrl+Shift by words, Ctrl alone does nothing.
  r.s.SetCaret(6, 6);
  r.Key(std::string(key::kNameRightArrow), Modifiers::kShift);
  r.Frame();
  EXPECT_EQ(r.s.Selection(), (Sel{7, 6}));
  r.Key(std::string(key::kNameRightArrow), Modifiers::kCtrl);
  r.Frame();
  EXPECT_EQ(r.s.Selection(), (Sel{7, 6}));
  r.Key(std::string(key::kNameLeftArrow), Modifiers::kCtrl | Modifiers::kShift);
  r.Frame();
  EXPECT_EQ(r.s.Selection(), (Sel{6, 6}));
  r.Key(std::string(key::kNameLeftArrow), Modifiers::kCtrl | Modifiers::kShift);
  r.Frame();
  EXPECT_EQ(r.s.Selection(), (Sel{0, 6}));
  r.Key(std::string(key::kNameEnd));
  r.Frame();
  EXPECT_EQ(r.s.Selection(), (Sel{11, 11}));
  r.Key(std::string(key::kNameLeftArrow));
  r.Frame();
  EXPECT_EQ(r.s.Selection(), (Sel{10, 10}));
}

TEST(SelectableTest, ATouchTapVersusATouchDrag) {
  SelectableRig r;
  r.Frame();
  const f32::Point a = r.At(1), b = r.At(8);
  r.h.TouchPress(1, a);
  for (float x = a.X; x <= b.X; x += 5) r.h.TouchMove(1, {x, a.Y});
  r.h.TouchRelease(1, b);
  r.Frame();
  EXPECT_EQ(r.s.SelectionLen(), 0) << "a touch drag selects nothing";
  r.now += 1s;
  r.h.AdvanceEvents(1s);
  r.h.TouchPress(2, r.At(3));
  r.h.TouchRelease(2, r.At(3));
  r.Frame();
  EXPECT_TRUE(r.s.Focused());
  const int64_t caret = r.s.Selection().first;
  EXPECT_TRUE(caret == 3 || caret == 4) << caret;
  EXPECT_EQ(r.s.SelectionLen(), 0);
  // A mouse drag selects.
  r.h.AdvanceEvents(1s);
  r.h.MousePress(r.At(0));
  r.h.MouseMove(r.At(2));
  r.h.MouseMove(r.At(4));
  r.h.MouseRelease(r.At(4));
  r.Frame();
  const auto [c, anchor] = r.s.Selection();
  EXPECT_EQ(anchor, 0);
  EXPECT_TRUE(c == 4 || c == 5) << c;
}

}  // namespace
}  // namespace teglo::widget
