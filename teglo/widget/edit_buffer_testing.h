// What only tests reach of an EditBuffer: its storage size, gap and storage address.
#pragma once

#include <cstdint>

#include "teglo/widget/edit_buffer.h"

namespace teglo::widget {

class EditBufferTesting {
 public:
  static int64_t Storage(const EditBuffer& b) { return static_cast<int64_t>(b.text_.size()); }
  static int64_t GapStart(const EditBuffer& b) { return b.gap_start_; }
  static int64_t GapEnd(const EditBuffer& b) { return b.gap_end_; }
  static const void* Data(const EditBuffer& b) { return b.text_.data(); }
  static void DeleteRunes(EditBuffer& b, int64_t caret, int64_t count) { b.DeleteRunes(caret, count); }
};

}  // namespace teglo::widget
