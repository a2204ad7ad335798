// Paragraph line layout: LayoutRunes of a 5,000-rune paragraph (Latin prose with Hebrew and CJK
// spans) wrapped at a narrow width (many lines) and at a wide one, against the floor of what any
// layout must do first, measured in the same run: ShapeText of the same runes plus one pass of
// ICU's line iterator over them (with the UTF-16 copy it needs). The difference is the wrapper's
// own cost: fitting, cutting runs, shaping unsafe cuts again, visual order and the document.
#include <benchmark/benchmark.h>
#include <unicode/ubrk.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/teglo_text_corpus.h"
#include "teglo/text/document.h"
#include "teglo/text/shaper_impl.h"
#include "teglo/text/wrapper.h"

namespace {

using namespace teglo;

constexpr size_t kRunes = 5000;
constexpr int kNarrow = 200;  // pixels: about 25 runes a line
constexpr int kWide = 2000;   // pixels: about 250 runes a line

std::u32string Paragraph() { return zorvik::bench::MixedParagraph(kRunes); }
std::vector<font::FontFace> Faces() { return zorvik::bench::MixedParagraphFaces(); }

text::Parameters Params(int width) {
  text::Parameters p;
  p.PxPerEm = text::Fixed::FromInt(16);
  p.MaxWidth = width;
  p.Locale = {"en", io::system::kLTR};
  return p;
}

void BM_LayoutRunes(benchmark::State& state) {
  const std::u32string text = Paragraph();
  text::ShaperImpl d(false, Faces());
  const text::Parameters p = Params(static_cast<int>(state.range(0)));
  std::u32string runes = text;
  size_t lines = d.LayoutRunes(p, runes).lines.size();  // warm: every rune resolved once
  for (auto _ : state) {
    runes = text;
    text::Document doc = d.LayoutRunes(p, runes);
    benchmark::DoNotOptimize(doc.lines.data());
  }
  state.counters["lines"] = static_cast<double>(lines);
}

void BM_ShapeAndBreak(benchmark::State& state) {
  const std::u32string text = Paragraph();
  text::ShaperImpl d(false, Faces());
  const text::Parameters p = Params(static_cast<int>(state.range(0)));
  d.SetQuery(p.Font);
  d.ShapeText(p.PxPerEm, p.Locale, text);
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(ubrk_open(UBRK_LINE, "en", nullptr, 0, &err),
                                                             &ubrk_close);
  std::u16string utf16;
  std::vector<int> map;
  for (auto _ : state) {
    auto outs = d.ShapeText(p.PxPerEm, p.Locale, text);
    text::internal::ToUtf16(text, 0, static_cast<int>(text.size()), utf16, map);
    ubrk_setText(it.get(), reinterpret_cast<const UChar*>(utf16.data()), static_cast<int32_t>(utf16.size()), &err);
    int breaks = 0;
    for (int32_t pos = ubrk_first(it.get()); (pos = ubrk_next(it.get())) != UBRK_DONE;) {
      breaks += map[static_cast<size_t>(pos)] > 0 ? 1 : 0;
    }
    benchmark::DoNotOptimize(outs.data());
    benchmark::DoNotOptimize(breaks);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("LayoutRunes/narrow", BM_LayoutRunes)->Arg(kNarrow);
  benchmark::RegisterBenchmark("ShapeAndBreak/narrow", BM_ShapeAndBreak)->Arg(kNarrow);
  benchmark::RegisterBenchmark("LayoutRunes/wide", BM_LayoutRunes)->Arg(kWide);
  benchmark::RegisterBenchmark("ShapeAndBreak/wide", BM_ShapeAndBreak)->Arg(kWide);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zorvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({{"LayoutRunes/narrow/200", "ShapeAndBreak/narrow/200"},
                        {"LayoutRunes/wide/2000", "ShapeAndBreak/wide/2000"}});
  benchmark::Shutdown();
  return 0;
}
