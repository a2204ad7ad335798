// The text engine under the editor and the selectable text: holds a text source, lays the text
// out through the shaper, keeps its glyph index and grapheme boundaries, and offers reading by
// bytes and runes, conversions between rune offsets, byte offsets, lines and columns and pixel
// positions, a caret with a selection, caret moves (grapheme, word, line, page, line and text
// ends, a point), scrolling within bounds, replacement of rune ranges, highlight regions and the
// painting of selection, text and caret. It handles no input: its owner turns events into calls.
//
//   TextView view;
//   view.SetSource(&source);
//   view.Layout(gtx, &shaper, font, unit::Sp(14));   // every frame, settings copied in first
//   view.PaintSelection(gtx, selection_colour);
//   view.PaintText(gtx, text_colour);
//   view.PaintCaret(gtx, caret_colour);
//
// Places in the text are rune offsets; every operation that moves an end of the caret clamps it
// into the text and leaves it on a grapheme boundary (Replace only shifts the ends, SetSource
// keeps them). The layout is lazy: it is rebuilt at the first query or Layout after the text,
// the settings or the size changed. Scrolling, painting and Regions read the current layout as
// it is, so owners call them after Layout. One thread, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "teglo/base/error.h"
#include "teglo/base/function_ref.h"
#include "teglo/f32/f32.h"
#include "teglo/font/font.h"
#include "teglo/image/image.h"
#include "teglo/io/stream.h"
#include "teglo/layout/context.h"
#include "teglo/op/op.h"
#include "teglo/text/text.h"
#include "teglo/unit/unit.h"
#include "teglo/widget/glyph_index.h"
#include "teglo/widget/grapheme_reader.h"
#include "teglo/widget/mask_reader.h"
#include "teglo/widget/text_source.h"

namespace teglo::text {
class Shaper;
}

namespace teglo::widget {

// What a caret move does to the other end of the selection.
enum class SelectionAction : uint8_t {
  kExtend = 0,  // it stays: the move extends the selection
  kClear = 1,   // it follows the caret: nothing stays selected
};

// One rune as read from the text.
struct RuneRead {
  char32_t rune = 0;
  int size = 0;  // bytes
};

// The caret's box data in view coordinates.
struct CaretInfo {
  image::Point pos{};  // x of the caret, y of its line's baseline
  int32_t ascent = 0;
  int32_t descent = 0;
};

class TextView {
 public:
  TextView();
  TextView(const TextView&) = delete;
  TextView& operator=(const TextView&) = delete;
  ~TextView();

  // Settings, written by the owner before each Layout.
  text::Alignment Alignment = text::Alignment::kStart;
  unit::Sp LineHeight{};
  float LineHeightScale = 0;
  int MaxLines = 0;
  std::string Truncator;
  text::WrapPolicy WrapPolicy = text::WrapPolicy::kHeuristically;
  bool DisableSpaceTrim = false;
  // No width limit; the text scrolls horizontally.
  bool SingleLine = false;
  // When not 0, every rune but a line feed is shaped and shown as this one.
  char32_t Mask = 0;

  // Source and layout.
  void SetSource(TextSource* source);
  bool Changed();
  void Layout(const layout::Context& gtx, text::Shaper* lt, const font::Font& font, unit::Sp size);
  // The visible area's size, with the first line's baseline.
  layout::Dimensions Dimensions() const;
  // The whole laid-out text's.
  layout::Dimensions FullDimensions() const { return dims_; }
  bool Truncated() const { return index_.Truncated(); }

  // Reading.
  int64_t Len();
  // The whole text, in buf's storage.
  std::string_view Text(std::string& buf);
  Result<RuneRead> ReadRuneAt(int64_t off);
  Result<RuneRead> ReadRuneBefore(int64_t off);
  // The byte offset of a rune offset (clamped into the text first).
  int64_t ByteOffset(int64_t rune);
  // Byte-stream access over the source: a cursor of its own.
  Result<size_t> Read(std::span<uint8_t> p);
  Result<size_t> ReadAt(std::span<uint8_t> p, int64_t offset);
  // whence 0: from the start, 1: from the cursor, 2: from the end; other values leave it.
  int64_t Seek(int64_t offset, int whence);
  // Everything from byte 0 into w; the bytes written, or the first error other than the end.
  Result<int64_t> WriteTo(FunctionRef<Status(std::span<const uint8_t>)> w);

  // Caret and selection.
  std::pair<int64_t, int64_t> Selection() const { return {caret_.start, caret_.end}; }
  int64_t SelectionLen() const {
    return caret_.start > caret_.end ? caret_.start - caret_.end : caret_.end - caret_.start;
  }
  void ClearSelection() { caret_.end = caret_.start; }
  void SetCaret(int64_t start, int64_t end);
  std::string_view SelectedText(std::string& buf);
  void MoveCaret(int64_t start_delta, int64_t end_delta);
  void MoveTextStart(SelectionAction a);
  void MoveTextEnd(SelectionAction a);
  void MoveLineStart(SelectionAction a);
  void MoveLineEnd(SelectionAction a);
  void MoveWord(int distance, SelectionAction a);
  void MoveLines(int distance, SelectionAction a);
  void MovePages(int pages, SelectionAction a);
  void MoveCoord(image::Point pos);
  ScreenPos CaretPos();
  f32::Point CaretCoords();
  widget::CaretInfo CaretInfo();

  // Puts s in place of the runes from start to end (either order, clamped); the number of runes
  // inserted. The caret's ends shift with the text; they are not moved to the insertion.
  int64_t Replace(int64_t start, int64_t end, std::string_view s);

  // Scrolling.
  image::Rectangle ScrollBounds() const;
  void ScrollRel(int64_t dx, int64_t dy);
  image::Point ScrollOff() const { return scroll_off_; }
  // Sets the offset, kept within ScrollBounds (a text smaller than the view ends at its minimum).
  void ScrollAbs(int64_t x, int64_t y);
  void ScrollToCaret();

  // Painting, in view coordinates.
  void PaintSelection(const layout::Context& gtx, op::CallOp material);
  void PaintText(const layout::Context& gtx, op::CallOp material);
  void PaintCaret(const layout::Context& gtx, op::CallOp material);

  // The highlight regions of a rune range, relative to the view, in regions' storage.
  void Regions(int64_t start, int64_t end, std::vector<Region>& regions) const;

 private:
  friend class TextViewTesting;
  struct OffEntry {
    int64_t runes = 0;
    int64_t bytes = 0;
  };
  // The view's own sequential reading, as the shaper's reader.
  class SeqReader final : public io::Reader {
   public:
    explicit SeqReader(TextView& v) : v_(v) {}
    Result<size_t> Read(std::span<uint8_t> buf) override { return v_.Read(buf); }

   private:
    TextView& v_;
  };

  void MakeValid();
  void Invalidate();
  void LayoutText(text::Shaper* lt);
  image::Point CalculateViewSize(const layout::Context& gtx) const;
  static int64_t CaretWidth(const layout::Context& gtx);
  CombinedPos ClosestToRune(int64_t rune);
  CombinedPos ClosestToLineCol(int line, int col);
  CombinedPos ClosestToXY(Fixed x, int32_t y);
  CombinedPos ClosestToXYGraphemes(Fixed x, int32_t y);
  int64_t MoveByGraphemes(int64_t start, int64_t n);
  void ClampCursorToGraphemes();
  void UpdateSelection(SelectionAction a);
  OffEntry IndexRune(int64_t r);
  int64_t RuneOffset(int64_t r);
  bool IsSpaceNext(int direction);

  text::Parameters params_;
  text::Shaper* shaper_ = nullptr;
  int64_t seek_cursor_ = 0;
  TextSource* rr_ = nullptr;
  SeqReader seq_{*this};
  MaskReader mask_reader_;
  std::vector<int64_t> graphemes_;
  GraphemeReader paragraph_reader_;
  char32_t last_mask_ = 0;
  image::Point view_size_{};
  bool valid_ = false;
  std::vector<Region> regions_;
  layout::Dimensions dims_;
  std::vector<OffEntry> off_index_;
  GlyphIndex index_;
  struct {
    int64_t start = 0;
    int64_t end = 0;
    Fixed xoff;
  } caret_;
  image::Point scroll_off_{};
  std::string scratch_;  // the text read rune by rune before a shaper is known
};

}  // namespace teglo::widget
