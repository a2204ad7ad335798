// The editor style and the selectable label over the real editor and selectable text, through
// the frame harness: the hint sizing and drawn only over an empty field, the selection colours,
// and a label's text and settings handed to its Selectable.
#include "teglo/material/editor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "teglo/f32/color.h"
#include "teglo/material/label.h"
#include "teglo/material/material_testing.h"
#include "teglo/op/ops.h"
#include "teglo/widget/widget_testing.h"
#include "testing/teglo_frame_harness.h"

namespace teglo::material {
namespace {

using materialtest::BuiltinTheme;

// An editor (or a selectable label) at the origin of a 400 × 100 window, with a zero minimum.
struct FieldRig {
  Theme th = BuiltinTheme();
  testing::FrameHarness h;
  widget::Editor ed;
  std::string hint = "Device name";
  bool disabled = false;
  layout::Dimensions got{};

  void Frame() {
    got = h.Layout({400, 100}, {1, 1}, [&](layout::Context gtx) {
      gtx.Constraints.Min = {};
      if (disabled) gtx = gtx.Disabled();
      return Editor(th, ed, hint).Layout(gtx);
    });
  }
  void Focus() {
    Frame();
    h.router().MoveFocus(io::key::FocusDirection::kForward);
    Frame();
  }
};

TEST(EditorStyleTest, Defaults) {
  FieldRig r;
  r.th.Face = "Cantarell";
  const EditorStyle e = Editor(r.th, r.ed, "Hint");
  EXPECT_EQ(e.Hint, "Hint");
  EXPECT_EQ(e.TextSize, unit::Sp(16));
  EXPECT_EQ(e.Color, kDefaultPalette.Fg);
  EXPECT_EQ(e.HintColor, (image::NRGBA{0, 0, 0, 187}));
  EXPECT_EQ(e.SelectionColor, (image::NRGBA{63, 81, 181, 96}));
  EXPECT_EQ(e.Font, (font::Font{.Typeface = "Cantarell"}));
  EXPECT_EQ(e.LineHeight, unit::Sp(0));
  EXPECT_EQ(e.LineHeightScale, 0);
  EXPECT_EQ(e.Editor, &r.ed);
  EXPECT_EQ(e.Shaper, r.th.Shaper.get());
}

// The hint sizes the empty field and shows only while the text is empty.
TEST(EditorStyleTest, TheHintSizesTheEmptyFieldAndShowsOnlyWhileEmpty) {
  FieldRig r;
  const image::NRGBA hint{0, 0, 0, 187};
  layout::Dimensions hint_dims;
  {
    op::Ops ops;
    hint_dims = Body1(r.th, r.hint).Layout(widgettest::Ctx(ops, {400, 100}));
  }
  r.Frame();
  EXPECT_EQ(r.got.Size, hint_dims.Size);
  EXPECT_FALSE(widgettest::PaintsOf(r.h.ops(), hint).empty());
  r.ed.SetText("ab");
  r.Frame();
  EXPECT_TRUE(widgettest::PaintsOf(r.h.ops(), hint).empty());
  EXPECT_FALSE(widgettest::PaintsOf(r.h.ops(), kDefaultPalette.Fg).empty());
  // Still at least as large as the hint.
  EXPECT_GE(r.got.Size.X, hint_dims.Size.X);
  // A wider text widens it.
  r.ed.SetText("a text wider than the hint of the field");
  r.Frame();
  EXPECT_GT(r.got.Size.X, hint_dims.Size.X);
  r.ed.SetText("");
  r.Frame();
  EXPECT_FALSE(widgettest::PaintsOf(r.h.ops(), hint).empty());
  // A single-line editor's hint stays on one line.
  r.ed.SingleLine = true;
  r.hint = "a hint far too long for the field of four hundred pixels that holds it, on one line";
  r.Frame();
  EXPECT_EQ(r.got.Size.Y, hint_dims.Size.Y);
}

// Whether ops records a colour operation of c anywhere, recorded macros included (a macro the
// frame never calls is not seen by the reader).
bool RecordsColor(const op::Ops& ops, image::NRGBA c) {
  const uint8_t want[] = {static_cast<uint8_t>(op::OpType::kColor), c.R, c.G, c.B, c.A};
  const std::span<const uint8_t> d = ops.Data();
  return std::search(d.begin(), d.end(), std::begin(want), std::end(want)) != d.end();
}

// The selection is drawn in SelectionColor, and the call the editor gets in a disabled context
// carries its disabled look (a disabled context gives no focus, so the editor draws no selection
// there).
TEST(EditorStyleTest, DisabledSelectionColour) {
  FieldRig r;
  r.ed.SetText("hello");
  r.Focus();
  r.ed.SetCaret(0, 3);
  r.Frame();
  const image::NRGBA sel{63, 81, 181, 96};
  EXPECT_FALSE(widgettest::PaintsOf(r.h.ops(), sel).empty());
  EXPECT_FALSE(RecordsColor(r.h.ops(), f32::Disabled(sel)));
  r.disabled = true;
  r.Frame();
  EXPECT_TRUE(widgettest::PaintsOf(r.h.ops(), sel).empty());
  EXPECT_TRUE(RecordsColor(r.h.ops(), f32::Disabled(sel)));
  EXPECT_FALSE(RecordsColor(r.h.ops(), sel));
  // The text keeps its colour.
  EXPECT_FALSE(widgettest::PaintsOf(r.h.ops(), kDefaultPalette.Fg).empty());
}

// A label with a Selectable hands it its text (replacing other text) and its settings.
TEST(LabelStyleTest, SelectableLabel) {
  const Theme th = BuiltinTheme();
  testing::FrameHarness h;
  widget::Selectable sel;
  sel.SetText("old text");
  LabelStyle l = Body1(th, "new text");
  l.State = &sel;
  l.MaxLines = 1;
  l.Truncator = "~";
  l.Alignment = text::Alignment::kEnd;
  l.WrapPolicy = text::WrapPolicy::kGraphemes;
  l.LineHeightScale = 1.5f;
  l.Color = {1, 2, 3, 255};
  auto frame = [&] {
    return h.Layout({300, 100}, {1, 1}, [&](layout::Context gtx) {
      gtx.Constraints.Min = {};
      return l.Layout(gtx);
    });
  };
  const layout::Dimensions d = frame();
  EXPECT_EQ(sel.Text(), "new text");
  EXPECT_EQ(sel.MaxLines, 1);
  EXPECT_EQ(sel.Truncator, "~");
  EXPECT_EQ(sel.Alignment, text::Alignment::kEnd);
  EXPECT_EQ(sel.WrapPolicy, text::WrapPolicy::kGraphemes);
  EXPECT_EQ(sel.LineHeightScale, 1.5f);
  EXPECT_GT(d.Size.X, 0);
  EXPECT_FALSE(widgettest::PaintsOf(h.ops(), l.Color).empty());
  // Selected (while it holds the focus), the selection shows in the label's selection colour.
  h.router().MoveFocus(io::key::FocusDirection::kForward);
  frame();
  sel.SetCaret(0, 3);
  frame();
  EXPECT_FALSE(widgettest::PaintsOf(h.ops(), l.SelectionColor).empty());
  // The same text again keeps the selection.
  frame();
  EXPECT_EQ(sel.SelectionLen(), 3);
}

}  // namespace
}  // namespace teglo::material
