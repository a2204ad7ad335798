// The line wrapper: fits a paragraph's shaped runs into lines of a maximum width. Lines end only
// where Unicode line breaking (ICU's line iterator) allows, inside a word at grapheme boundaries
// (ICU's character iterator) when the policy lets them, and always at a cluster boundary of the
// shaped runs. A run cut where HarfBuzz marks the cut unsafe is shaped again with the paragraph as
// context. Each line's runs keep their paragraph embedding levels; the line's visual order is
// rule L2 of the bidi algorithm over them.
//
// White space at the end of a line hangs: it never counts toward the fit. By default it gets zero
// advance too; with the trim disabled it keeps its advance and may pass the width.
//
// A line limit cuts the text on the last allowed line back to the last break (by the policy; a
// grapheme boundary when there is none) that leaves room for the truncator, which ends that line.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "teglo/io/system.h"
#include "teglo/text/fixed.h"
#include "teglo/text/shaper_impl.h"

struct UBreakIterator;

namespace teglo::text {

enum class BreakPolicy : uint8_t {
  kWhenNecessary,  // inside a word only when the word alone does not fit on a line
  kNever,          // never inside a word: the line overflows
  kAlways,         // at any grapheme boundary
};

struct WrapConfig {
  io::system::TextDirection direction;  // the paragraph's
  uint8_t paragraph_level = 0;          // the paragraph's embedding level, for the truncator
  int truncate_after_lines = 0;         // 0 or less: no limit
  const ShapingOutput* truncator = nullptr;  // the shaped truncator; needed under a line limit
  bool text_continues = false;  // more text follows: the last allowed line shows the truncator
  BreakPolicy policy = BreakPolicy::kWhenNecessary;
  bool disable_trailing_whitespace_trim = false;
  std::string locale;  // the language tag, for ICU's line breaking rules
};

// A line's part of one shaped run, or the truncator.
struct WrappedRun {
  ShapingOutput run;
  int visual_index = 0;
  bool truncator = false;
};

struct WrappedLine {
  std::span<const WrappedRun> Runs() const { return {runs.data(), count}; }

  std::vector<WrappedRun> runs;  // capacity kept across wraps; the first `count` are the line's
  size_t count = 0;
};

class LineWrapper {
 public:
  LineWrapper();
  ~LineWrapper();
  LineWrapper(const LineWrapper&) = delete;
  LineWrapper& operator=(const LineWrapper&) = delete;

  struct Result {
    std::span<const WrappedLine> lines;  // valid until the next Wrap
    int truncated = 0;                   // runes cut off by the line limit
  };
  // Wraps `runs`, the shaping of `paragraph` in logical order, to `max_width` pixels. `shaper`
  // shapes the pieces cut at unsafe places again. An empty paragraph gives one line holding its
  // one empty run.
  Result Wrap(ShaperImpl& shaper, std::span<const char32_t> paragraph, std::span<const ShapingOutput> runs,
              int max_width, const WrapConfig& config);

 private:
  struct BreakIteratorDeleter {
    void operator()(UBreakIterator* it) const;
  };
  struct LineEnd {
    int end = 0;
    uint8_t mask = 0;     // the kind of break it is, for stepping back
    bool forced = false;  // the first unit alone did not fit
  };

  void Prepare(std::span<const char32_t> paragraph, std::span<const ShapingOutput> runs);
  void EnsureGraphemes();
  int64_t Width(int from, int to) const { return prefix_[to] - prefix_[from]; }
  int TrimEnd(int start, int end) const;
  bool Allowed(int pos, uint8_t mask) const;
  LineEnd NextLineEnd(int start);
  int PrevAllowed(int start, int end, uint8_t mask) const;
  int TruncationCut(int start, int end);
  // Fills the next line with runes [start, end) and, when asked, the truncator; returns its width
  // without the hanging white space.
  int64_t BuildLine(int start, int end, bool with_truncator);
  void AddPiece(WrappedLine& line, const ShapingOutput& run, int from, int to);

  ShaperImpl* shaper_ = nullptr;
  std::span<const char32_t> text_;
  std::span<const ShapingOutput> runs_;
  const WrapConfig* config_ = nullptr;
  int64_t limit_ = 0;

  std::u16string utf16_;
  std::vector<int> utf16_to_rune_;
  std::vector<uint8_t> flags_;   // per rune position 0 ... n: the k* bits of wrapper.cpp
  std::vector<int64_t> prefix_;  // 26.6 advance of the clusters before a cluster boundary
  std::vector<int> ws_start_;    // where the white space ending at a position starts
  bool graphemes_ = false;
  std::unique_ptr<UBreakIterator, BreakIteratorDeleter> line_it_, char_it_;
  std::string line_locale_;

  std::vector<WrappedLine> lines_;
  size_t line_count_ = 0;
  std::vector<uint8_t> levels_;
  std::vector<int32_t> visual_map_;
};

namespace internal {
// Runes [start, end) of `text` as UTF-16; `map` gets, for each code unit, the index of its rune,
// and `end` for the end. Values that are no Unicode scalar become U+FFFD.
void ToUtf16(std::span<const char32_t> text, int start, int end, std::u16string& out, std::vector<int>& map);
}  // namespace internal

}  // namespace teglo::text
