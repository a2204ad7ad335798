/*
 * Implements a text view over a TextSource. Layout compares each parameter with the one last used
 * and lays the text out again only when something changed, filling a glyph index, a list of
 * grapheme boundaries and the text's dimensions. Positions go through that index; byte offsets go
 * through a rune-to-byte cache that Invalidate empties together with the layout. The caret holds
 * two rune positions, start and end, plus xoff, a horizontal offset that vertical moves reuse;
 * moves land on grapheme boundaries. Every position query calls MakeValid first, so it lays the
 * text out again with the last shaper and parameters when needed.
 */
#include "teglo/widget/text_view.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "teglo/base/utf8.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"
#include "teglo/text/shaper.h"
#include "teglo/widget/label.h"
#include "teglo/widget/text_iterator.h"

namespace teglo::widget {
namespace {

using internal::PxFixed;

// Used as a rune beyond any text, so the index clamps it to the last position.
constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

bool IsSpace(char32_t r) { return u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE) != 0; }

RuneRead DecodeLastRune(std::span<const uint8_t> b) {
  const utf8::Decoded d = utf8::DecodeLastRune(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return {d.rune, static_cast<int>(d.size)};
}

int64_t Abs(int64_t v) { return v < 0 ? -v : v; }

}  // namespace

TextView::TextView() = default;
TextView::~TextView() = default;

// Layout is deferred to the next query; the shared seek cursor is rewound to the new source's
// start.
void TextView::SetSource(TextSource* source) {
  rr_ = source;
  Invalidate();
  seek_cursor_ = 0;
}

bool TextView::Changed() { return rr_ != nullptr && rr_->Changed(); }

// Cached byte offsets depend on the text, so they are dropped together with the layout.
void TextView::Invalidate() {
  off_index_.clear();
  valid_ = false;
}

// Uses the shaper from the last Layout. Before any Layout it is null, which selects LayoutText's
// fallback of one position per rune.
void TextView::MakeValid() {
  if (valid_) return;
  LayoutText(shaper_);
  valid_ = true;
}

void TextView::Layout(const layout::Context& gtx, text::Shaper* lt, const font::Font& font, unit::Sp size) {
  const layout::Constraints& cs = gtx.Constraints;
  // Any parameter that differs from its stored value is stored and marks the layout stale.
  auto set = [&](auto& field, const auto& value) {
    if (field != value) {
      field = value;
      Invalidate();
    }
  };
  set(params_.Locale, gtx.Locale.Get());
  if (params_.Font != font || params_.PxPerEm != PxFixed(gtx.Sp(size))) {
    params_.Font = font;
    params_.PxPerEm = PxFixed(gtx.Sp(size));
    Invalidate();
  }
  set(params_.MaxWidth, SingleLine ? std::numeric_limits<int>::max() : internal::ClampToInt(cs.Max.X));
  set(params_.MinWidth, internal::ClampToInt(cs.Min.X));
  set(shaper_, lt);
  set(last_mask_, Mask);
  set(params_.Alignment, Alignment);
  set(params_.Truncator, Truncator);
  set(params_.MaxLines, MaxLines);
  set(params_.WrapPolicy, WrapPolicy);
  set(params_.LineHeight, PxFixed(gtx.Sp(LineHeight)));
  set(params_.LineHeightScale, LineHeightScale);  // a NaN never equals itself: always a change
  set(params_.DisableSpaceTrim, DisableSpaceTrim);
  // Lays out first so that dims_ is current for the view size. A changed view size invalidates
  // again, and the second MakeValid lays the text out once more.
  MakeValid();
  set(view_size_, CalculateViewSize(gtx));
  MakeValid();
}

// Half a dp in whole pixels, with a floor of 1. For example, a dp of 3 px gives 3/2 = 1 and a dp
// of 4 px gives 2.
int64_t TextView::CaretWidth(const layout::Context& gtx) {
  return std::max<int64_t>(gtx.Dp(unit::Dp(1)) / 2, 1);
}

// The view is at least a caret wide, so an empty text still leaves room for the caret before the
// constraints apply.
image::Point TextView::CalculateViewSize(const layout::Context& gtx) const {
  image::Point s = dims_.Size;
  s.X = std::max(s.X, CaretWidth(gtx));
  return gtx.Constraints.Constrain(s);
}

layout::Dimensions TextView::Dimensions() const {
  // The baseline keeps its distance from the bottom. For example, text 40 tall with its baseline
  // at 30 in a view 50 tall puts the baseline at 40.
  return {.Size = view_size_, .Baseline = view_size_.Y - (dims_.Size.Y - dims_.Baseline)};
}

// Reads the whole text from the start through the view's own seek cursor, so it moves that cursor.
void TextView::LayoutText(text::Shaper* lt) {
  Seek(0, 0);
  io::Reader* r = &seq_;
  if (Mask != 0) {
    mask_reader_.Reset(&seq_, Mask);
    r = &mask_reader_;
  }
  index_.Reset();
  // Every glyph counts as visible: the iterator only measures here.
  TextIterator it{.viewport = {{0, 0}, {INT_MAX, INT_MAX}}};
  if (lt != nullptr) {
    lt->Layout(params_, r);
    while (true) {
      std::optional<text::Glyph> g = lt->NextGlyph();
      // The final, all-zero glyph counts too: the bounds always hold the origin.
      const text::Glyph gl = g.value_or(text::Glyph{});
      // The viewport is unbounded and max_lines is 0, so only the end of the glyphs stops the
      // walk. The closing zero glyph is measured but never indexed.
      if (!it.ProcessGlyph(gl, g.has_value())) break;
      index_.Glyph(gl);
    }
  } else {
    // No shaper yet: one position per rune, all at the origin, so offsets can be clamped and
    // counted before the first layout.
    scratch_.clear();
    std::array<uint8_t, 4096> chunk;
    while (true) {
      auto n = r->Read(chunk);
      if (!n || *n == 0) break;
      scratch_.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    text::Glyph g;
    g.Runes = 1;
    g.Flags = text::kFlagClusterBreak;
    for (size_t pos = 0; pos < scratch_.size();) {
      // Each step advances at least one byte, so an invalid byte still makes one zero-width
      // position and the loop ends.
      pos += std::max<size_t>(utf8::DecodeRune(scratch_, pos).size, 1);
      it.ProcessGlyph(g, true);
      index_.Glyph(g);
    }
  }
  // Grapheme boundaries come from the source itself, not from the masked reader.
  paragraph_reader_.SetSource(rr_);
  graphemes_.clear();
  for (auto b = paragraph_reader_.Graphemes(); !b.empty(); b = paragraph_reader_.Graphemes()) {
    // Consecutive batches can repeat a boundary; for example, {0,3,5} followed by {5,8} is stored
    // as {0,3,5,8}.
    const size_t from = !graphemes_.empty() && b.front() == graphemes_.back() ? 1 : 0;
    graphemes_.insert(graphemes_.end(), b.begin() + static_cast<ptrdiff_t>(from), b.end());
  }
  dims_.Size = it.bounds.Size();
  // The baseline is stored as its distance up from the bottom of the bounds.
  dims_.Baseline = dims_.Size.Y - it.baseline;
}

// Reading.

int64_t TextView::Len() { return ClosestToRune(kLargest).runes; }

Result<size_t> TextView::ReadAt(std::span<uint8_t> p, int64_t offset) {
  // Without a source the view reads as an empty text, following the TextSource contract.
  if (rr_ == nullptr) return p.empty() ? Result<size_t>(0) : Fail(kEof);
  return rr_->ReadAt(p, offset);
}

Result<size_t> TextView::Read(std::span<uint8_t> p) {
  auto n = ReadAt(p, seek_cursor_);
  // Only a successful read moves the cursor.
  if (n) seek_cursor_ += static_cast<int64_t>(*n);
  return n;
}

// Whence 0 sets the cursor, 1 moves it and 2 places it relative to the source's size. Any other
// value leaves it as it is. Nothing is clamped.
int64_t TextView::Seek(int64_t offset, int whence) {
  switch (whence) {
    case 0:
      seek_cursor_ = offset;
      break;
    case 1:
      seek_cursor_ += offset;
      break;
    case 2:
      seek_cursor_ = (rr_ != nullptr ? rr_->Size() : 0) + offset;
      break;
    default:
      break;
  }
  return seek_cursor_;
}

namespace {
// Reads into p from off until it is full or the source ends; the bytes read, or the error when
// there were none.
Result<size_t> ReadFull(TextView& v, std::span<uint8_t> p, int64_t off) {
  size_t n = 0;
  while (n < p.size()) {
    auto r = v.ReadAt(p.subspan(n), off + static_cast<int64_t>(n));
    if (!r) {
      // An error after some bytes ends the read with what was read. An error on the first read is
      // returned.
      if (n > 0) break;
      return r;
    }
    if (*r == 0) break;
    n += *r;
  }
  return n;
}
}  // namespace

std::string_view TextView::Text(std::string& buf) {
  const int64_t size = rr_ != nullptr ? rr_->Size() : 0;
  // The buffer is sized from Size (a negative size reads as 0), then trimmed to the bytes actually
  // read.
  buf.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
  Seek(0, 0);
  size_t n = 0;
  while (n < buf.size()) {
    auto r = Read(std::span(reinterpret_cast<uint8_t*>(buf.data()) + n, buf.size() - n));
    if (!r || *r == 0) break;
    n += *r;
  }
  buf.resize(n);
  return buf;
}

Result<RuneRead> TextView::ReadRuneAt(int64_t off) {
  std::array<uint8_t, 4> b{};
  const size_t n = TEGLO_TRY(ReadFull(*this, b, off));
  // At or past the end this yields an error rune of size 0, not a failure.
  if (n == 0) return RuneRead{utf8::kRuneError, 0};
  if (b[0] < 0x80) return RuneRead{b[0], 1};
  utf8::Decoded d = utf8::DecodeRune(std::string_view(reinterpret_cast<const char*>(b.data()), n));
  return RuneRead{d.rune, static_cast<int>(d.size)};
}

Result<RuneRead> TextView::ReadRuneBefore(int64_t off) {
  std::array<uint8_t, 4> b{};
  // Reads the up to four bytes that end at off. For example, off 2 reads bytes 0 and 1 only.
  int64_t start = off - 4;
  size_t len = 4;
  if (off < 4) {
    start = 0;
    len = static_cast<size_t>(std::max<int64_t>(off, 0));
  }
  const size_t n = TEGLO_TRY(ReadFull(*this, std::span(b).first(len), start));
  return DecodeLastRune(std::span(b).first(n));
}

Result<int64_t> TextView::WriteTo(FunctionRef<Status(std::span<const uint8_t>)> w) {
  Seek(0, 0);
  std::array<uint8_t, 4096> chunk;
  int64_t total = 0;
  while (true) {
    auto n = Read(chunk);
    if (!n) {
      // kEof is the normal end and returns the total. The writer's error at the next step returns
      // without a total.
      if (n.error().Is(kEof)) return total;
      return Fail(std::move(n).error());
    }
    if (*n == 0) return total;
    TEGLO_TRY(w(std::span<const uint8_t>(chunk.data(), *n)));
    total += static_cast<int64_t>(*n);
  }
}

// The cache is seeded with {0,0}. partition_point finds the first entry at or past r, and stepping
// back gives the nearest entry below it. For example, entries 0, 49 and 99 with r = 60 give 49.
TextView::OffEntry TextView::IndexRune(int64_t r) {
  if (off_index_.empty()) off_index_.push_back({0, 0});
  auto it = std::partition_point(off_index_.begin(), off_index_.end(),
                                 [&](const OffEntry& e) { return e.runes < r; });
  size_t i = static_cast<size_t>(it - off_index_.begin());
  if (i > 0) --i;
  return off_index_[i];
}

int64_t TextView::RuneOffset(int64_t r) {
  OffEntry e = IndexRune(r);
  // The text is read a chunk at a time and decoded rune by rune (as ReadRuneAt would, each
  // invalid byte one rune); a place is remembered every 50 runes, so a later conversion walks at
  // most 50 from one.
  std::array<uint8_t, 256> chunk;
  while (e.runes < r) {
    auto n = ReadFull(*this, chunk, e.bytes);
    if (!n || *n == 0) break;  // past the end: the text's length
    // A chunk shorter than 256 bytes means the source ended inside it.
    const bool last = *n < chunk.size();
    const std::string_view bytes(reinterpret_cast<const char*>(chunk.data()), *n);
    for (size_t pos = 0; e.runes < r && pos < bytes.size();) {
      // A rune the chunk's end may cut is read again with the next chunk.
      if (!last && bytes.size() - pos < 4) break;
      const size_t size = chunk[pos] < 0x80 ? 1 : utf8::DecodeRune(bytes, pos).size;
      pos += size;
      e.bytes += static_cast<int64_t>(size);
      ++e.runes;
      // Entries are added only past the last stored one, at runes 49, 99, 149 and so on, which
      // keeps the cache sorted for partition_point.
      if (e.runes > off_index_.back().runes && e.runes % 50 == 49) off_index_.push_back(e);
    }
  }
  return e.bytes;
}

// The rune is first clamped to a laid-out position, so an out-of-range rune gives the end of the
// text.
int64_t TextView::ByteOffset(int64_t rune) { return RuneOffset(ClosestToRune(rune).runes); }

// Positions.

CombinedPos TextView::ClosestToRune(int64_t rune) {
  MakeValid();
  return index_.ClosestToRune(rune).first;
}

CombinedPos TextView::ClosestToLineCol(int line, int col) {
  MakeValid();
  return index_.ClosestToLineCol({line, col});
}

CombinedPos TextView::ClosestToXY(Fixed x, int32_t y) {
  MakeValid();
  return index_.ClosestToXY(x, y);
}

// lower_bound takes the first boundary at or after start, steps n boundaries and stops at the
// ends. For example, boundaries {0,1,3,4} with start 2 give 3 for n = 0 and 1 for n = -1.
int64_t TextView::MoveByGraphemes(int64_t start, int64_t n) {
  if (graphemes_.empty()) return start;
  const int64_t last = static_cast<int64_t>(graphemes_.size()) - 1;
  const int64_t i = std::lower_bound(graphemes_.begin(), graphemes_.end(), start) - graphemes_.begin();
  // Without overflow: a huge distance just reaches an end.
  int64_t j = n >= 0 ? (n > last - i ? last : i + n) : (n < -i ? 0 : i + n);
  j = std::clamp<int64_t>(j, 0, last);
  return ClosestToRune(graphemes_[static_cast<size_t>(j)]).runes;
}

void TextView::ClampCursorToGraphemes() {
  // Snaps both ends forward to a grapheme boundary.
  caret_.start = MoveByGraphemes(caret_.start, 0);
  caret_.end = MoveByGraphemes(caret_.end, 0);
}

CombinedPos TextView::ClosestToXYGraphemes(Fixed x, int32_t y) {
  const CombinedPos p = ClosestToXY(x, y);
  // The nearest index position is snapped forward to a boundary. The other candidate is the
  // boundary on the far side of the position, and the closer x wins, with ties going to the first.
  const int64_t first = MoveByGraphemes(p.runes, 0);
  const int64_t second = MoveByGraphemes(first, p.runes < first ? -1 : 1);
  const CombinedPos fp = ClosestToRune(first);
  const CombinedPos sp = ClosestToRune(second);
  if (Abs(int64_t{sp.x.v} - x.v) < Abs(int64_t{fp.x.v} - x.v)) return sp;
  return fp;
}

void TextView::UpdateSelection(SelectionAction a) {
  // Every other action keeps end as the anchor, so the move extends the selection.
  if (a == SelectionAction::kClear) ClearSelection();
}

// Caret.

void TextView::SetCaret(int64_t start, int64_t end) {
  // Both ends are clamped by the index, then snapped; for example, 9 in "hi" becomes 2.
  caret_.start = ClosestToRune(start).runes;
  caret_.end = ClosestToRune(end).runes;
  ClampCursorToGraphemes();
}

std::string_view TextView::SelectedText(std::string& buf) {
  int64_t a = RuneOffset(caret_.start), b = RuneOffset(caret_.end);
  // Works with the caret either side of the anchor.
  if (a > b) std::swap(a, b);
  buf.resize(static_cast<size_t>(b - a));
  auto n = ReadFull(*this, std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()), a);
  // A failed read gives an empty selection.
  buf.resize(n ? *n : 0);
  return buf;
}

void TextView::MoveCaret(int64_t start_delta, int64_t end_delta) {
  // A horizontal move forgets the remembered column.
  caret_.xoff = {};
  caret_.start = MoveByGraphemes(caret_.start, start_delta);
  caret_.end = MoveByGraphemes(caret_.end, end_delta);
}

void TextView::MoveTextStart(SelectionAction a) {
  const CombinedPos p = ClosestToRune(caret_.end);
  caret_.start = 0;
  caret_.end = p.runes;
  caret_.xoff = -p.x;
  UpdateSelection(a);
  ClampCursorToGraphemes();
}

void TextView::MoveTextEnd(SelectionAction a) {
  const CombinedPos p = ClosestToRune(kLargest);
  caret_.start = p.runes;
  // After the move, MoveLines aims at p.x + xoff, which here is the maximum width, so vertical
  // moves stay at the right edge.
  caret_.xoff = PxFixed(params_.MaxWidth) - p.x;
  UpdateSelection(a);
  ClampCursorToGraphemes();
}

void TextView::MoveLineStart(SelectionAction a) {
  CombinedPos p = ClosestToRune(caret_.start);
  p = ClosestToLineCol(p.line_col.line, 0);
  caret_.start = p.runes;
  // p.x + xoff is 0, so later vertical moves aim at the left edge.
  caret_.xoff = -p.x;
  UpdateSelection(a);
  ClampCursorToGraphemes();
}

void TextView::MoveLineEnd(SelectionAction a) {
  CombinedPos p = ClosestToRune(caret_.start);
  // INT_MAX as the column clamps to the line's last position.
  p = ClosestToLineCol(p.line_col.line, INT_MAX);
  caret_.start = p.runes;
  caret_.xoff = PxFixed(params_.MaxWidth) - p.x;
  UpdateSelection(a);
  ClampCursorToGraphemes();
}

void TextView::MoveLines(int distance, SelectionAction a) {
  const CombinedPos p = ClosestToRune(caret_.start);
  // The remembered column comes back into the target. For example, a caret stopped at x 40 with
  // xoff 20 aims at x 60 on the next line.
  const Fixed x = p.x + caret_.xoff;
  // Computed in 64 bits and clamped, so a huge distance cannot overflow the line number.
  const int line =
      static_cast<int>(std::clamp<int64_t>(int64_t{p.line_col.line} + distance, INT_MIN, INT_MAX));
  // Only the target line's y is used. The x comes from the remembered column, and the shortfall is
  // kept in xoff.
  const CombinedPos q = ClosestToLineCol(line, 0);
  const CombinedPos r = ClosestToXYGraphemes(x, q.y);
  caret_.start = r.runes;
  caret_.xoff = x - r.x;
  UpdateSelection(a);
}

void TextView::MovePages(int pages, SelectionAction a) {
  const CombinedPos p = ClosestToRune(caret_.start);
  const Fixed x = p.x + caret_.xoff;
  // Moves by whole view heights, then clamps to the index's 32-bit y.
  const int64_t y = int64_t{p.y} + int64_t{pages} * view_size_.Y;
  const CombinedPos r =
      ClosestToXYGraphemes(x, static_cast<int32_t>(std::clamp<int64_t>(y, INT32_MIN, INT32_MAX)));
  caret_.start = r.runes;
  caret_.xoff = x - r.x;
  UpdateSelection(a);
}

void TextView::MoveCoord(image::Point pos) {
  // View coordinates become text coordinates by adding the scroll offset. Only start moves, so end
  // can stay the anchor of a drag.
  const int64_t y = pos.Y + scroll_off_.Y;
  const CombinedPos r = ClosestToXYGraphemes(
      PxFixed(pos.X + scroll_off_.X), static_cast<int32_t>(std::clamp<int64_t>(y, INT32_MIN, INT32_MAX)));
  caret_.start = r.runes;
  caret_.xoff = {};
}

bool TextView::IsSpaceNext(int direction) {
  const int64_t off = RuneOffset(caret_.start);
  // A failed read counts as not a space.
  auto r = direction > 0 ? ReadRuneAt(off) : ReadRuneBefore(off);
  return r && IsSpace(r->rune);
}

// Each step skips spaces, moves once, then skips non-spaces until a space or an end. For example,
// in "hello world", moving left from 7 stops at 6 and moving left from 6 reaches 0.
void TextView::MoveWord(int distance, SelectionAction a) {
  const int direction = distance < 0 ? -1 : 1;
  const int64_t len = Len();
  // Rune 0 and the last position are ends whichever way the caret moves.
  auto at_end = [&] { return caret_.start == 0 || caret_.start == len; };
  for (int64_t i = 0; i < Abs(distance); ++i) {
    while (IsSpaceNext(direction) && !at_end()) MoveCaret(direction, 0);
    MoveCaret(direction, 0);
    while (!IsSpaceNext(direction) && !at_end()) MoveCaret(direction, 0);
  }
  UpdateSelection(a);
  ClampCursorToGraphemes();
}

ScreenPos TextView::CaretPos() { return ClosestToRune(caret_.start).line_col; }

f32::Point TextView::CaretCoords() {
  const CombinedPos p = ClosestToRune(caret_.start);
  return {p.x.Float() - static_cast<float>(scroll_off_.X), static_cast<float>(int64_t{p.y} - scroll_off_.Y)};
}

widget::CaretInfo TextView::CaretInfo() {
  const CombinedPos p = ClosestToRune(caret_.start);
  // The caret's x is rounded to a pixel and its ascent and descent are rounded up, in view
  // coordinates.
  return {.pos = {p.x.Round() - scroll_off_.X, int64_t{p.y} - scroll_off_.Y},
          .ascent = p.ascent.Ceil(),
          .descent = p.descent.Ceil()};
}

// Editing.

int64_t TextView::Replace(int64_t start, int64_t end, std::string_view s) {
  // The ends may come in either order; both are clamped to laid-out positions.
  if (start > end) std::swap(start, end);
  const CombinedPos start_pos = ClosestToRune(start);
  const CombinedPos end_pos = ClosestToRune(end);
  const int64_t start_off = RuneOffset(start_pos.runes);
  const int64_t sc = static_cast<int64_t>(utf8::RuneCount(s));
  const int64_t new_end = start_pos.runes + sc;
  if (rr_ != nullptr) rr_->ReplaceRunes(start_off, end_pos.runes - start_pos.runes, s);
  auto adjust = [&](int64_t& p) {
    // Replacing runes 2..5 with "ab" gives new_end 4. A caret at 5 moves to 4, one at 8 moves to
    // 7, and one at 3 stays.
    if (new_end < p && p <= end_pos.runes) {
      p = new_end;
    } else if (p > end_pos.runes) {
      p += new_end - end_pos.runes;
    }
  };
  adjust(caret_.start);
  adjust(caret_.end);
  // The layout and cached offsets go stale, even when the source ignores the replacement.
  Invalidate();
  return sc;
}

// Scrolling.

image::Rectangle TextView::ScrollBounds() const {
  image::Rectangle b;
  if (SingleLine) {
    const auto lines = index_.Lines();
    // The first line of a single line may start left of 0, and that lowers the minimum. Otherwise
    // scrolling is vertical only, from 0.
    if (!lines.empty() && lines[0].x_off.Floor() < 0) b.Min.X = lines[0].x_off.Floor();
    b.Max.X = dims_.Size.X + b.Min.X - view_size_.X;
  } else {
    b.Max.Y = dims_.Size.Y - view_size_.Y;
  }
  return b;
}

void TextView::ScrollAbs(int64_t x, int64_t y) {
  const image::Rectangle b = ScrollBounds();
  // The minimum is applied last, so when the text is smaller than the view, making Max below Min,
  // the offset settles at Min, and at 0 vertically.
  scroll_off_.X = std::max(std::min(x, b.Max.X), b.Min.X);
  scroll_off_.Y = std::max<int64_t>(std::min(y, b.Max.Y), 0);
}

void TextView::ScrollRel(int64_t dx, int64_t dy) { ScrollAbs(scroll_off_.X + dx, scroll_off_.Y + dy); }

void TextView::ScrollToCaret() {
  const CombinedPos p = ClosestToRune(caret_.start);
  if (SingleLine) {
    // d is negative when the caret is left of the view. Otherwise it is how far the caret passes
    // the right edge; for example, view 100 wide, scroll 0 and caret at 130 give 30.
    int64_t d = p.x.Floor() - scroll_off_.X;
    if (d >= 0) d = std::max<int64_t>(p.x.Ceil() - scroll_off_.X - view_size_.X, 0);
    ScrollRel(d, 0);
  } else {
    // The same test vertically, using the caret's ascent and descent.
    int64_t d = int64_t{p.y} - p.ascent.Ceil() - scroll_off_.Y;
    if (d >= 0) d = std::max<int64_t>(int64_t{p.y} + p.descent.Ceil() - scroll_off_.Y - view_size_.Y, 0);
    ScrollRel(0, d);
  }
}

// Painting.

void TextView::Regions(int64_t start, int64_t end, std::vector<Region>& regions) const {
  index_.Locate({scroll_off_, scroll_off_.Add(view_size_)}, start, end, regions);
}

void TextView::PaintSelection(const layout::Context& gtx, op::CallOp material) {
  op::Ops& ops = *gtx.Ops;
  // Each region is clipped again inside the view's rectangle, so nothing is painted outside the
  // view.
  op::clip::Stack outer = op::clip::Rect{{{0, 0}, view_size_}}.Push(ops);
  Regions(caret_.start, caret_.end, regions_);
  for (const Region& r : regions_) {
    op::clip::Stack c = op::clip::Rect{r.Bounds}.Push(ops);
    material.Add(ops);
    op::paint::PaintOp{}.Add(ops);
    c.Pop();
  }
  outer.Pop();
}

void TextView::PaintText(const layout::Context& gtx, op::CallOp material) {
  op::Ops& ops = *gtx.Ops;
  // Recorded, because the clip needs the ink padding, which is only known after the walk. The clip
  // is pushed before the recording is replayed.
  op::MacroOp m = op::Record(ops);
  TextIterator it{.viewport = {scroll_off_, scroll_off_.Add(view_size_)}, .material = material};
  // Lines above the viewport are skipped by their stored metrics, with their glyphs.
  size_t skip = 0;
  for (const LineInfo& line : index_.Lines()) {
    // Lines whose bottom lies above the viewport are skipped whole, so their glyphs never affect
    // the padding or the bounds.
    if (int64_t{line.y_off} + line.descent.Ceil() >= it.viewport.Min.Y) break;
    skip += static_cast<size_t>(line.glyphs);
  }
  GlyphBatch batch;
  if (shaper_ != nullptr) {
    const auto glyphs = index_.Glyphs();
    for (size_t i = std::min(skip, glyphs.size()); i < glyphs.size(); ++i) {
      if (!it.PaintGlyph(ops, *shaper_, glyphs[i], batch)) break;
    }
    // Paints whatever batch is left when the glyphs run out.
    it.Flush(ops, *shaper_, batch);
  }
  op::CallOp call = m.Stop();
  // The clip reaches past the view by the ink padding, so glyph ink past the boxes at the edges is
  // kept.
  op::clip::Stack c = op::clip::Rect{{it.padding.Min, view_size_.Add(it.padding.Max)}}.Push(ops);
  call.Add(ops);
  c.Pop();
}

void TextView::PaintCaret(const layout::Context& gtx, op::CallOp material) {
  const int64_t w = CaretWidth(gtx);
  const widget::CaretInfo ci = CaretInfo();
  // A box two caret widths wide, centred on the caret and cut to the view. When the caret is
  // scrolled out of view, nothing is painted.
  const image::Rectangle box =
      image::Rectangle{{ci.pos.X - w, ci.pos.Y - ci.ascent}, {ci.pos.X + w, ci.pos.Y + ci.descent}}.Intersect(
          {{0, 0}, view_size_});
  if (box.Empty()) return;
  op::Ops& ops = *gtx.Ops;
  op::clip::Stack c = op::clip::Rect{box}.Push(ops);
  material.Add(ops);
  op::paint::PaintOp{}.Add(ops);
  c.Pop();
}

}  // namespace teglo::widget
