// What only tests reach of a TextView: its grapheme boundaries, its glyph index, the sparse
// rune-to-byte map and the conversion behind it, and whether its layout is valid.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "teglo/widget/text_view.h"

namespace teglo::widget {

class TextViewTesting {
 public:
  static std::span<const int64_t> Graphemes(const TextView& v) { return v.graphemes_; }
  static const GlyphIndex& Index(const TextView& v) { return v.index_; }
  // The (runes, bytes) entries of the rune-to-byte map.
  static std::vector<std::pair<int64_t, int64_t>> OffIndex(const TextView& v) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& e : v.off_index_) out.emplace_back(e.runes, e.bytes);
    return out;
  }
  static int64_t RuneOffset(TextView& v, int64_t rune) { return v.RuneOffset(rune); }
  // Whether the layout is up to date with the text and the settings.
  static bool Valid(const TextView& v) { return v.valid_; }
  // Forgets the rune-to-byte map, keeping the layout.
  static void ClearOffIndex(TextView& v) { v.off_index_.clear(); }
};

}  // namespace teglo::widget
