// The edit buffer: the text of an Editor as UTF-8 bytes in a gap buffer, so that edits at or near
// the caret move few bytes. It is the text source the editor hands to its text view.
//
//   EditBuffer b;
//   b.ReplaceRunes(0, 0, "héllo");   // insert at byte 0
//   b.ReplaceRunes(1, 1, "e");       // "hello": the rune at byte 1 replaced
//
// The content is always valid UTF-8: inserted text is repaired (one U+FFFD per invalid byte) and
// deletions remove whole encoded characters. Offsets are content bytes (0..Size), never storage
// indices. One thread, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "teglo/widget/text_source.h"

namespace teglo::widget {

class EditBuffer final : public TextSource {
 public:
  // The smallest gap a replaced storage gets.
  static constexpr int64_t kMinSpace = 5;

  // Size in bytes of the content (storage minus gap).
  int64_t Size() override { return static_cast<int64_t>(text_.size()) - (gap_end_ - gap_start_); }
  // Whether bytes were inserted or removed since the last call; clears the flag.
  bool Changed() override;
  // Copies content bytes from offset on, across the gap. An empty buf returns 0; a negative offset
  // is an error ("negative offset"); at or past Size a non-empty buf gets kEof. A short count is
  // never the end.
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  // Removes rune_count characters from byte_offset on, then inserts s there.
  void ReplaceRunes(int64_t byte_offset, int64_t rune_count, std::string_view s) override;

 private:
  friend class EditBufferTesting;

  // The gap begins at content offset caret and is at least space bytes long.
  void MoveGap(int64_t caret, int64_t space);
  // Removes count characters after caret (count > 0) or -count before it (count < 0).
  void DeleteRunes(int64_t caret, int64_t count);
  // Inserts s at caret; the gap then begins right after it.
  void Prepend(int64_t caret, std::string_view s);

  int64_t gap_start_ = 0;
  int64_t gap_end_ = 0;
  std::vector<uint8_t> text_;  // its size is the storage's: content before the gap, gap, content after
  bool changed_ = false;
};

}  // namespace teglo::widget
