// The grapheme reader: reads a text source paragraph by paragraph (a paragraph ends after a line
// feed) and returns the grapheme-cluster boundaries of each as rune offsets of the whole text, so
// that a caret never stops inside a cluster. The clusters are Unicode's extended grapheme clusters
// (ICU's character break iterator).
//
//   GraphemeReader r;
//   r.SetSource(&src);
//   for (auto b = r.Graphemes(); !b.empty(); b = r.Graphemes()) ...
//
// Runes are counted with the toolkit's UTF-8 decoder (each invalid byte one U+FFFD), like every
// other rune count. The storage is kept across texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "teglo/base/error.h"
#include "teglo/widget/rune_buffer.h"

struct UBreakIterator;

namespace teglo::widget {

class TextSource;

class GraphemeReader {
 public:
  GraphemeReader();
  ~GraphemeReader();
  GraphemeReader(const GraphemeReader&) = delete;
  GraphemeReader& operator=(const GraphemeReader&) = delete;

  // Starts reading `source` from its first byte.
  void SetSource(TextSource* source);
  // The boundaries of the next paragraph: the first cluster's start and every cluster's end,
  // ascending; empty once the text is exhausted. Valid until the next call.
  std::span<const int64_t> Graphemes();

 private:
  struct BreakIteratorDeleter {
    void operator()(UBreakIterator* it) const;
  };

  // Reads the next paragraph into paragraph_; false when a read error (the end included) ended it.
  bool Next();

  TextSource* source_ = nullptr;
  int64_t cursor_ = 0;  // the next byte offset to read from the source
  internal::RuneBuffer runes_;
  int64_t rune_offset_ = 0;  // of the paragraph's first rune
  std::u32string paragraph_;
  std::u16string utf16_;
  std::vector<int> utf16_to_rune_;
  std::vector<int64_t> graphemes_;
  std::unique_ptr<UBreakIterator, BreakIteratorDeleter> it_;
};

}  // namespace teglo::widget
