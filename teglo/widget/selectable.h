// Selectable: read-only text the user can select with the mouse, by touch and with the keyboard,
// and copy to the clipboard. A text view over an immutable string that draws its selection while
// it holds the keyboard focus; it shows no caret and never scrolls (what lies beyond its
// constraints is clipped). The material label lays it out when given one as its state.
//
//   widget::Selectable about;                  // kept across frames
//   about.SetText(text);                       // the same text every frame keeps the layout
//   about.Layout(gtx, &shaper, font, unit::Sp(14), text_colour, selection_colour);
//
// A zero Selectable holds the empty text. Its address is its input tag, so it is neither copied
// nor moved. One window thread, no locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "teglo/font/font.h"
#include "teglo/gesture/gesture.h"
#include "teglo/io/key.h"
#include "teglo/layout/context.h"
#include "teglo/op/op.h"
#include "teglo/text/text.h"
#include "teglo/unit/unit.h"
#include "teglo/widget/glyph_index.h"
#include "teglo/widget/text_source.h"
#include "teglo/widget/text_view.h"

namespace teglo::text {
class Shaper;
}

namespace teglo::widget {

class Selectable {
 public:
  // The label settings, copied into the text view at every Layout.
  text::Alignment Alignment = text::Alignment::kStart;
  int MaxLines = 0;
  std::string Truncator;
  text::WrapPolicy WrapPolicy = text::WrapPolicy::kHeuristically;
  unit::Sp LineHeight{};
  float LineHeightScale = 0;

  Selectable();
  Selectable(const Selectable&) = delete;
  Selectable& operator=(const Selectable&) = delete;
  ~Selectable();

  // A text equal to the last one given changes nothing (the layout stays valid). The caret is
  // kept and clamped into a new text at the next operation.
  void SetText(std::string_view s);
  std::string Text();
  bool Truncated() const { return text_.Truncated(); }

  // The caret and the other end, in runes.
  std::pair<int64_t, int64_t> Selection();
  int64_t SelectionLen();
  void SetCaret(int64_t start, int64_t end);
  void ClearSelection();
  std::string SelectedText();
  // The highlight regions of a rune range, relative to the widget.
  void Regions(int64_t start, int64_t end, std::vector<Region>& regions);

  bool Focused() const { return focused_; }
  // Processes the pending pointer and key input; whether the selection changed.
  bool Update(const layout::Context& gtx);
  // Update, then the text laid out and drawn, the selection under it while focused.
  layout::Dimensions Layout(const layout::Context& gtx, text::Shaper* lt, const font::Font& font, unit::Sp size,
                            op::CallOp text_material, op::CallOp selection_material);

 private:
  friend class SelectableTesting;

  io::event::Tag Tag() const { return io::event::TagOf(this); }
  void Init();
  void ProcessPointer(const layout::Context& gtx);
  void ProcessKeys(const layout::Context& gtx);
  void Command(const layout::Context& gtx, const io::key::Event& k);

  bool initialized_ = false;
  StringSource source_;
  std::string scratch_;
  std::string last_value_;
  TextView text_;
  bool focused_ = false;
  bool dragging_ = false;
  gesture::Drag dragger_;
  gesture::Click clicker_;
};

}  // namespace teglo::widget
