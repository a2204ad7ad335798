// The pointer selection the editor and the selectable text share: a counted click moves the caret
// of their text view and selects by its modifiers and its count.
#pragma once

#include <cstdint>

#include "teglo/gesture/gesture.h"
#include "teglo/io/key.h"
#include "teglo/widget/text_view.h"

namespace teglo::widget::internal {

// Moves v's caret to the click. Exactly Shift extends the selection from the old end that lies
// farther from the click (the other end on a tie); any other modifiers clear it. A double click
// selects the word, three or more the laid-out line. Whether a drag may now extend the selection
// (a single click).
inline bool SelectByClick(TextView& v, const gesture::ClickEvent& e) {
  const int64_t prev = v.Selection().first;
  v.MoveCoord(e.Position);
  if (e.Modifiers == io::key::Modifiers::kShift) {
    const auto [start, end] = v.Selection();
    const int64_t kept = end > start ? end - start : start - end;
    const int64_t old = start > prev ? start - prev : prev - start;
    if (kept < old) v.SetCaret(start, prev);
  } else {
    v.ClearSelection();
  }
  if (e.NumClicks == 2) {
    v.MoveWord(-1, SelectionAction::kClear);
    v.MoveWord(1, SelectionAction::kExtend);
    return false;
  }
  if (e.NumClicks >= 3) {
    v.MoveLineStart(SelectionAction::kClear);
    v.MoveLineEnd(SelectionAction::kExtend);
    return false;
  }
  return true;
}

// Whether a click event counts as a selecting click: a mouse press, or a completed click of touch
// or pen (whose drags scroll instead).
inline bool SelectingClick(const gesture::ClickEvent& e) {
  return (e.Kind == gesture::ClickKind::kPress && e.Source == io::pointer::Source::kMouse) ||
         (e.Kind == gesture::ClickKind::kClick && e.Source != io::pointer::Source::kMouse);
}

}  // namespace teglo::widget::internal
