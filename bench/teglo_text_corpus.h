// The text benchmarks' shared material: a paragraph of Latin prose with Hebrew and CJK spans, and
// the faces that cover it without a system font scan (the built-in collection and WenQuanYi
// Micro Hei for the CJK runes).
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "teglo/font/builtin/builtin.h"
#include "teglo/font/font.h"
#include "teglo/font/opentype/opentype.h"

namespace zorvik::bench {

inline std::u32string MixedParagraph(size_t runes) {
  const std::u32string latin = U"The quick brown fox jumps over the lazy dog, then rests for 12 minutes. ";
  const std::u32string hebrew = U"שלום עולם, מה שלומך היום? ";
  const std::u32string cjk = U"漢字かな交じり文の例です。";
  std::u32string text;
  for (int i = 0; text.size() < runes; ++i) {
    text += latin;
    if (i % 2 == 0) text += hebrew;
    if (i % 3 == 0) text += cjk;
  }
  text.resize(runes);
  return text;
}

inline std::vector<teglo::font::FontFace> MixedParagraphFaces() {
  std::vector<teglo::font::FontFace> faces(teglo::font::builtin::Collection().begin(),
                                           teglo::font::builtin::Collection().end());
  std::ifstream in("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  auto cjk = teglo::font::opentype::ParseCollection({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  if (cjk) faces.push_back((*cjk)[0]);
  return faces;
}

}  // namespace zorvik::bench
