/*
 * Wraps a TextView over a StringSource to make immutable text selectable and copyable. Every
 * public method first calls Init, so a default-constructed object works before any text is set.
 * Layout runs Update, which handles pointer input and then key input, and copies the label
 * settings into the view. It then lays the text out and registers the clip, text cursor, input tag
 * and gestures over the laid-out box. Last it paints the selection, only while focused, and the
 * text over it. Keys act only while focused_, which is tracked from focus events.
 */
#include "teglo/widget/selectable.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "teglo/io/clipboard.h"
#include "teglo/io/pointer.h"
#include "teglo/io/stream.h"
#include "teglo/op/clip/clip.h"
#include "teglo/widget/click_select.h"

namespace teglo::widget {
namespace {

using io::key::Modifiers;
namespace key = io::key;

}  // namespace

Selectable::Selectable() = default;
Selectable::~Selectable() = default;

void Selectable::Init() {
  if (initialized_) return;
  // The view must point at source_ before any TextView call; the flag keeps later calls from
  // pointing it there again.
  source_ = StringSource();
  text_.SetSource(&source_);
  initialized_ = true;
}

void Selectable::SetText(std::string_view s) {
  Init();
  // An equal text returns here, leaving the source and the layout alone.
  if (s == last_value_) return;
  // The member is replaced in place, and the view is told again, since its contents changed.
  source_ = StringSource(std::string(s));
  last_value_ = s;
  text_.SetSource(&source_);
}

std::string Selectable::Text() {
  Init();
  return std::string(text_.Text(scratch_));
}

std::pair<int64_t, int64_t> Selectable::Selection() {
  Init();
  return text_.Selection();
}

int64_t Selectable::SelectionLen() {
  Init();
  return text_.SelectionLen();
}

void Selectable::SetCaret(int64_t start, int64_t end) {
  Init();
  text_.SetCaret(start, end);
}

void Selectable::ClearSelection() {
  Init();
  text_.ClearSelection();
}

std::string Selectable::SelectedText() {
  Init();
  return std::string(text_.SelectedText(scratch_));
}

void Selectable::Regions(int64_t start, int64_t end, std::vector<Region>& regions) {
  Init();
  text_.Regions(start, end, regions);
}

bool Selectable::Update(const layout::Context& gtx) {
  Init();
  // The lower end and the length are compared, not the raw pair, so reversing the same range is no
  // change: (5,2) becoming (2,5) gives low 2 and length 3 both times, and Update returns false.
  const auto [start, end] = text_.Selection();
  const int64_t low = std::min(start, end), len = text_.SelectionLen();
  ProcessPointer(gtx);
  ProcessKeys(gtx);
  const auto [s2, e2] = text_.Selection();
  return std::min(s2, e2) != low || text_.SelectionLen() != len;
}

void Selectable::ProcessPointer(const layout::Context& gtx) {
  while (std::optional<gesture::ClickEvent> e = clicker_.Update(gtx.Source)) {
    if (!internal::SelectingClick(*e)) continue;
    gtx.Execute(key::FocusCmd{Tag()});
    // Whether this click started a drag selection; later drag events only extend while it holds.
    dragging_ = internal::SelectByClick(text_, *e);
  }
  while (std::optional<io::pointer::Event> e = dragger_.Update(gtx.Metric, gtx.Source, gesture::Axis::kBoth)) {
    // Touch and pen drags do not select.
    if (e->Source != io::pointer::Source::kMouse) continue;
    // Only drags and the release move the caret, rounded to whole pixels; the release moves it to
    // its final point and then ends the drag selection.
    if (e->Kind != io::pointer::Kind::kDrag && e->Kind != io::pointer::Kind::kRelease) continue;
    if (!dragging_) continue;
    text_.MoveCoord({std::lround(e->Position.X), std::lround(e->Position.Y)});
    if (e->Kind == io::pointer::Kind::kRelease) dragging_ = false;
  }
}

void Selectable::ProcessKeys(const layout::Context& gtx) {
  const io::event::Tag tag = Tag();
  const Modifiers shortcut = Modifiers::kShortcut, shift = Modifiers::kShift;
  auto named = [&](std::string_view name, Modifiers required, Modifiers optional) {
    return key::Filter{.Focus = tag, .Required = required, .Optional = optional, .Name = std::string(name)};
  };
  // Arrows allow shortcut and shift; paging, Home and End allow only shift; C, X and A need the
  // shortcut and nothing else.
  const std::array<io::event::Filter, 12> filters{
      key::FocusFilter{tag},
      named(key::kNameLeftArrow, {}, shortcut | shift),
      named(key::kNameRightArrow, {}, shortcut | shift),
      named(key::kNameUpArrow, {}, shortcut | shift),
      named(key::kNameDownArrow, {}, shortcut | shift),
      named(key::kNamePageUp, {}, shift),
      named(key::kNamePageDown, {}, shift),
      named(key::kNameHome, {}, shift),
      named(key::kNameEnd, {}, shift),
      named("C", shortcut, {}),
      named("X", shortcut, {}),
      named("A", shortcut, {}),
  };
  while (std::optional<io::event::Event> e = gtx.Source.Event(std::span<const io::event::Filter>(filters))) {
    if (const auto* f = std::get_if<key::FocusEvent>(&*e)) {
      focused_ = f->Focus;
      continue;
    }
    const auto* k = std::get_if<key::Event>(&*e);
    // Only presses act, and only while focused.
    if (k == nullptr || !focused_ || k->State != key::State::kPress) continue;
    Command(gtx, *k);
  }
}

void Selectable::Command(const layout::Context& gtx, const key::Event& k) {
  // For text progressing toward the origin (right to left), d is -1, so Left arrow gives step +1
  // and moves forward through the runes.
  const int64_t d = gtx.Locale->Direction.Progression() == io::system::TextProgression::kTowardOrigin ? -1 : 1;
  const Modifiers m = k.Modifiers;
  const SelectionAction a = Any(m, Modifiers::kShift) ? SelectionAction::kExtend : SelectionAction::kClear;
  // Only the shortcut alone reaches here, and it returns whatever the key. Shortcut with an arrow
  // therefore does nothing, and shortcut with shift falls through to the keys below.
  if (m == Modifiers::kShortcut) {
    if (k.Name == "C" || k.Name == "X") {
      // Read-only text: cutting only copies.
      text_.SelectedText(scratch_);
      // An empty selection writes nothing to the clipboard.
      if (!scratch_.empty()) {
        gtx.Execute(io::clipboard::WriteCmd{"application/text", std::make_shared<io::BytesReader>(scratch_)});
      }
    } else if (k.Name == "A") {
      text_.SetCaret(0, text_.Len());
    }
    return;
  }
  if (k.Name == key::kNameLeftArrow || k.Name == key::kNameRightArrow) {
    const int64_t step = k.Name == key::kNameLeftArrow ? -d : d;
    // A plain arrow collapses the selection and moves both ends. Shift moves only the caret end
    // (second argument 0). Shortcut with shift extends by words.
    if (m == Modifiers{}) {
      text_.ClearSelection();
      text_.MoveCaret(step, step);
    } else if (m == Modifiers::kShift) {
      text_.MoveCaret(step, 0);
    } else if (m == (Modifiers::kShortcut | Modifiers::kShift)) {
      text_.MoveWord(static_cast<int>(step), SelectionAction::kExtend);
    }
  } else if (k.Name == key::kNameUpArrow || k.Name == key::kNameDownArrow) {
    // a is kExtend whenever shift is held.
    text_.MoveLines(k.Name == key::kNameUpArrow ? -1 : 1, a);
  } else if (k.Name == key::kNamePageUp || k.Name == key::kNamePageDown) {
    text_.MovePages(k.Name == key::kNamePageUp ? -1 : 1, a);
  } else if (k.Name == key::kNameHome) {
    text_.MoveLineStart(a);
  } else if (k.Name == key::kNameEnd) {
    text_.MoveLineEnd(a);
  }
}

layout::Dimensions Selectable::Layout(const layout::Context& gtx, text::Shaper* lt, const font::Font& font,
                                      unit::Sp size, op::CallOp text_material, op::CallOp selection_material) {
  Update(gtx);
  text_.LineHeight = LineHeight;
  text_.LineHeightScale = LineHeightScale;
  text_.Alignment = Alignment;
  text_.MaxLines = MaxLines;
  text_.Truncator = Truncator;
  text_.WrapPolicy = WrapPolicy;
  text_.Layout(gtx, lt, font, size);
  const layout::Dimensions dims = text_.Dimensions();
  op::Ops& ops = *gtx.Ops;
  // The clip is the laid-out size, so the input areas and the painting stay within the widget's
  // dimensions.
  op::clip::Stack area = op::clip::Rect{{{0, 0}, dims.Size}}.Push(ops);
  io::pointer::Add(ops, io::pointer::Cursor::kText);
  io::event::Op(ops, Tag());
  clicker_.Add(ops);
  dragger_.Add(ops);
  // The selection is painted first, so the glyphs lie on top of it.
  if (focused_) text_.PaintSelection(gtx, selection_material);
  text_.PaintText(gtx, text_material);
  area.Pop();
  return dims;
}

}  // namespace teglo::widget
