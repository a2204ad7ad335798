// The text view, each case beside a floor measured in the same run:
// - a steady frame of a multi-line view of about 2,000 characters (layout valid; selection, text
//   and caret painted), beside the shaper's own glyph walk of the same laid-out text (LayoutString
//   on a warm paragraph cache and every NextGlyph);
// - the byte offset of a rune near the end of a 100 kB text, warm (the sparse map filled: at most
//   50 runes walked) and cold (the map empty: the whole text walked, filling it), beside a plain
//   UTF-8 walk of the same bytes to that rune.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/ratio_reporter.h"
#include "teglo/base/utf8.h"
#include "teglo/font/builtin/builtin.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"
#include "teglo/text/shaper.h"
#include "teglo/widget/text_view.h"
#include "teglo/widget/text_view_testing.h"

namespace {

using namespace teglo;

text::Shaper NewBenchShaper() {
  return text::NewShaper(text::NoSystemFonts(), text::WithCollection(font::builtin::Regular()));
}

// About 2,000 characters in lines of a paragraph's length.
std::string TwoThousand() {
  std::string text;
  for (int i = 0; text.size() < 2000; ++i)
    text += "Paragraph " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog.\n";
  return text;
}

// 100 kB of mixed one-, two- and three-byte runes.
std::string HundredKilobytes() {
  std::string text;
  while (text.size() < 100 * 1024) text += "Zorvik \u00e9crit \u20ac 42 pixels; ";
  return text;
}

layout::Context Gtx(op::Ops& ops) {
  layout::Context gtx;
  gtx.Constraints = {{0, 0}, {500, 2000}};
  gtx.Metric = {1, 1};
  gtx.Locale = layout::SharedLocale({"en", io::system::kLTR});
  gtx.Ops = &ops;
  return gtx;
}

op::CallOp Colour(op::Ops& ops, image::NRGBA c) {
  op::MacroOp m = op::Record(ops);
  op::paint::ColorOp{c}.Add(ops);
  return m.Stop();
}

void BM_SteadyFrame(benchmark::State& state) {
  text::Shaper shaper = NewBenchShaper();
  widget::StringSource src(TwoThousand());
  widget::TextView v;
  v.SetSource(&src);
  op::Ops ops;
  const layout::Context gtx = Gtx(ops);
  v.SetCaret(100, 1500);
  size_t glyphs = 0;
  for (auto _ : state) {
    ops.Reset();
    v.Layout(gtx, &shaper, font::Font{}, unit::Sp(16));
    v.PaintSelection(gtx, Colour(ops, {0, 0, 255, 80}));
    v.PaintText(gtx, Colour(ops, {0, 0, 0, 255}));
    v.PaintCaret(gtx, Colour(ops, {0, 0, 0, 255}));
    glyphs = widget::TextViewTesting::Index(v).Glyphs().size();
  }
  state.counters["glyphs"] = static_cast<double>(glyphs);
}

void BM_ShaperWalk(benchmark::State& state) {
  text::Shaper shaper = NewBenchShaper();
  const std::string text = TwoThousand();
  text::Parameters p;
  p.PxPerEm = text::Fixed::FromInt(16);
  p.MaxWidth = 500;
  p.Locale = {"en", io::system::kLTR};
  for (auto _ : state) {
    shaper.LayoutString(p, text);
    uint64_t runes = 0;
    while (std::optional<text::Glyph> g = shaper.NextGlyph()) runes += g->Runes;
    benchmark::DoNotOptimize(runes);
  }
}

struct RuneText {
  widget::StringSource src{HundredKilobytes()};
  widget::TextView v;
  text::Shaper shaper = NewBenchShaper();
  int64_t target = 0;
  RuneText() {
    v.SetSource(&src);
    op::Ops ops;
    v.Layout(Gtx(ops), &shaper, font::Font{}, unit::Sp(16));
    target = v.Len() - 10;
  }
};

void BM_RuneOffsetWarm(benchmark::State& state) {
  RuneText t;
  benchmark::DoNotOptimize(t.v.ByteOffset(t.target));
  for (auto _ : state) benchmark::DoNotOptimize(widget::TextViewTesting::RuneOffset(t.v, t.target));
}

void BM_RuneOffsetCold(benchmark::State& state) {
  RuneText t;
  for (auto _ : state) {
    widget::TextViewTesting::ClearOffIndex(t.v);
    benchmark::DoNotOptimize(widget::TextViewTesting::RuneOffset(t.v, t.target));
  }
}

void BM_Utf8Walk(benchmark::State& state) {
  RuneText t;
  const std::string& s = t.src.Text();
  for (auto _ : state) {
    size_t pos = 0;
    for (int64_t r = 0; r < t.target; ++r) pos += teglo::utf8::DecodeRune(s, pos).size;
    benchmark::DoNotOptimize(pos);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("SteadyFrame/2000chars", BM_SteadyFrame);
  benchmark::RegisterBenchmark("ShaperWalk/2000chars", BM_ShaperWalk);
  benchmark::RegisterBenchmark("RuneOffsetWarm/100kB", BM_RuneOffsetWarm);
  benchmark::RegisterBenchmark("RuneOffsetCold/100kB", BM_RuneOffsetCold);
  benchmark::RegisterBenchmark("Utf8Walk/100kB", BM_Utf8Walk);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zorvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({{"SteadyFrame/2000chars", "ShaperWalk/2000chars"},
                        {"RuneOffsetWarm/100kB", "Utf8Walk/100kB"},
                        {"RuneOffsetCold/100kB", "Utf8Walk/100kB"}});
  benchmark::Shutdown();
  return 0;
}
