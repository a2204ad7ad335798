// Run shaping: ShapeText of a 2,000-rune paragraph (Latin prose with Hebrew and CJK spans) on a
// warm font map, against the floor of hb_shape over the same runs with their faces, directions,
// scripts and context already known, measured in the same run. The difference is what bidi
// analysis, face resolution, script itemisation and the glyph extents the layout needs cost.
#include <benchmark/benchmark.h>
#include <hb.h>

#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/teglo_text_corpus.h"
#include "teglo/text/shaper_impl.h"

namespace {

using namespace teglo;

std::u32string Paragraph() { return zorvik::bench::MixedParagraph(2000); }
std::vector<font::FontFace> Faces() { return zorvik::bench::MixedParagraphFaces(); }

const text::Fixed kPpem = text::Fixed::FromInt(16);
const io::system::Locale kLocale{"en", io::system::kLTR};

void BM_ShapeText(benchmark::State& state) {
  std::u32string text = Paragraph();
  text::ShaperImpl d(false, Faces());
  d.ShapeText(kPpem, kLocale, text);  // warm: every rune resolved once
  size_t glyphs = 0;
  for (auto _ : state) {
    auto outs = d.ShapeText(kPpem, kLocale, text);
    glyphs = 0;
    for (const auto& o : outs) glyphs += o.glyphs.size();
    benchmark::DoNotOptimize(glyphs);
  }
  state.counters["runs"] = static_cast<double>(d.ShapeText(kPpem, kLocale, text).size());
  state.counters["glyphs"] = static_cast<double>(glyphs);
}

void BM_HbShape(benchmark::State& state) {
  std::u32string text = Paragraph();
  text::ShaperImpl d(false, Faces());
  struct Run {
    hb_font_t* font;
    unsigned start, length;
    hb_direction_t dir;
    hb_script_t script;
    hb_language_t lang;
  };
  std::vector<Run> runs;
  std::vector<hb_font_t*> fonts;
  for (const auto& o : d.ShapeText(kPpem, kLocale, text)) {
    hb_font_t* f = hb_font_create(d.FaceAt(o.face)->ShapingFace());
    hb_font_set_scale(f, kPpem.v, kPpem.v);
    fonts.push_back(f);
    runs.push_back({f, static_cast<unsigned>(o.runes.Offset), static_cast<unsigned>(o.runes.Count),
                    o.direction == io::system::kRTL ? HB_DIRECTION_RTL : HB_DIRECTION_LTR,
                    static_cast<hb_script_t>(o.script), o.language});
  }
  hb_buffer_t* buf = hb_buffer_create();
  for (auto _ : state) {
    size_t glyphs = 0;
    for (const Run& r : runs) {
      hb_buffer_clear_contents(buf);
      hb_buffer_add_utf32(buf, reinterpret_cast<const uint32_t*>(text.data()), static_cast<int>(text.size()), r.start,
                          static_cast<int>(r.length));
      hb_buffer_set_direction(buf, r.dir);
      hb_buffer_set_script(buf, r.script);
      hb_buffer_set_language(buf, r.lang);
      hb_shape(r.font, buf, nullptr, 0);
      glyphs += hb_buffer_get_length(buf);
    }
    benchmark::DoNotOptimize(glyphs);
  }
  hb_buffer_destroy(buf);
  for (hb_font_t* f : fonts) hb_font_destroy(f);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("ShapeText/2000", BM_ShapeText);
  benchmark::RegisterBenchmark("HbShape/2000", BM_HbShape);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zorvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({{"ShapeText/2000", "HbShape/2000"}});
  benchmark::Shutdown();
  return 0;
}
