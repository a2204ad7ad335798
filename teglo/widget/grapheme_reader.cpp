/*
 * Gives the grapheme-cluster boundaries of each line-feed-ended paragraph as rune offsets of the
 * whole text. Graphemes has Next decode the paragraph's runes, converts them to UTF-16 with a map
 * back to rune indices, and runs ICU's character break iterator over them. cursor_, runes_ and
 * rune_offset_ carry across calls; SetSource restarts all three.
 */
#include "teglo/widget/grapheme_reader.h"

#include <unicode/ubrk.h>

#include "teglo/text/wrapper.h"
#include "teglo/widget/text_source.h"

namespace teglo::widget {

void GraphemeReader::BreakIteratorDeleter::operator()(UBreakIterator* it) const { ubrk_close(it); }

GraphemeReader::GraphemeReader() = default;
GraphemeReader::~GraphemeReader() = default;

void GraphemeReader::SetSource(TextSource* source) {
  source_ = source;
  cursor_ = 0;
  runes_.Reset();
  rune_offset_ = 0;
}

bool GraphemeReader::Next() {
  paragraph_.clear();
  // A short read is no end; only an error (the end of the text included) or nothing read is.
  auto read = [&](std::span<uint8_t> b) -> Result<size_t> {
    if (source_ == nullptr) return Fail(kEof);
    auto n = source_->ReadAt(b, cursor_);
    if (n) cursor_ += static_cast<int64_t>(*n);
    return n;
  };
  while (std::optional<char32_t> r = runes_.Next(read)) {
    paragraph_.push_back(*r);
    // The line feed stays the paragraph's last rune, so "ab\ncd" gives {0,1,2,3}, then {3,4,5}.
    if (*r == U'\n') return true;
  }
  return false;
}

std::span<const int64_t> GraphemeReader::Graphemes() {
  graphemes_.clear();
  const bool whole = Next();
  // Only a read that decoded nothing ends the text: "a\n" gives one list, then an empty one.
  if (paragraph_.empty() && !whole) return {};
  text::internal::ToUtf16(paragraph_, 0, static_cast<int>(paragraph_.size()), utf16_, utf16_to_rune_);
  UErrorCode err = U_ZERO_ERROR;
  if (!it_) it_.reset(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err));
  if (it_ && U_SUCCESS(err)) {
    ubrk_setText(it_.get(), reinterpret_cast<const UChar*>(utf16_.data()),
                 static_cast<int32_t>(utf16_.size()), &err);
  }
  if (it_ && U_SUCCESS(err)) {
    for (int32_t b = ubrk_first(it_.get()); b != UBRK_DONE; b = ubrk_next(it_.get())) {
      // b counts UTF-16 units; the map counts a surrogate pair as one rune.
      graphemes_.push_back(rune_offset_ + utf16_to_rune_[static_cast<size_t>(b)]);
    }
  } else {
    // Without a segmenter every rune is a cluster of its own.
    for (size_t i = 0; i <= paragraph_.size(); ++i)
      graphemes_.push_back(rune_offset_ + static_cast<int64_t>(i));
  }
  rune_offset_ += static_cast<int64_t>(paragraph_.size());
  return graphemes_;
}

}  // namespace teglo::widget
