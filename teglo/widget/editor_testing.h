// What only tests reach of an Editor: the undo history's size and position, whether the caret
// shows in the current frame, and the view's scroll offset.
#pragma once

#include <cstddef>

#include "teglo/image/image.h"
#include "teglo/widget/editor.h"

namespace teglo::widget {

class EditorTesting {
 public:
  static size_t HistorySize(const Editor& e) { return e.history_.size(); }
  static size_t NextHistoryIdx(const Editor& e) { return e.next_history_idx_; }
  static bool ShowCaret(const Editor& e) { return e.show_caret_; }
  static image::Point ScrollOff(const Editor& e) { return e.text_.ScrollOff(); }
};

}  // namespace teglo::widget
