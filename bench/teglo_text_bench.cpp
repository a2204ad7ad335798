// The public text shaper, each case beside the least it can cost, measured in the same run:
// - LayoutString plus a full NextGlyph walk of a 100-line text on a warm paragraph cache (what
//   every label pays each frame), beside copying the same number of glyph records;
// - Shape of a 40-glyph run on a path-cache hit, beside the run hash alone plus a memcmp of the
//   run against a copy (the least a verified hit can cost);
// - Shape of a 40-glyph run on a miss, beside hb_font_get_glyph_shape of the same glyphs.
#include <benchmark/benchmark.h>
#include <hb.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "teglo/font/builtin/builtin.h"
#include "teglo/text/lru.h"
#include "teglo/text/shaper.h"

namespace {

using namespace teglo;

text::Parameters Params() {
  text::Parameters p;
  p.PxPerEm = text::Fixed::FromInt(16);
  p.MaxWidth = 400;
  p.Locale = {"en", io::system::kLTR};
  return p;
}

std::string HundredLines() {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "Line " + std::to_string(i) + " of a settings page, short enough\n";
  text.pop_back();
  return text;
}

text::Shaper NewBenchShaper() { return text::NewShaper(text::NoSystemFonts(), text::WithCollection(font::builtin::Collection())); }

std::vector<text::Glyph> Glyphs(text::Shaper& s, const std::string& text) {
  s.LayoutString(Params(), text);
  std::vector<text::Glyph> out;
  while (std::optional<text::Glyph> g = s.NextGlyph()) out.push_back(*g);
  return out;
}

void BM_LayoutWalk(benchmark::State& state) {
  text::Shaper s = NewBenchShaper();
  const std::string text = HundredLines();
  const size_t n = Glyphs(s, text).size();
  for (auto _ : state) {
    s.LayoutString(Params(), text);
    size_t count = 0;
    while (std::optional<text::Glyph> g = s.NextGlyph()) count += g->Runes;
    benchmark::DoNotOptimize(count);
  }
  state.counters["glyphs"] = static_cast<double>(n);
}

void BM_CopyGlyphs(benchmark::State& state) {
  text::Shaper s = NewBenchShaper();
  const std::vector<text::Glyph> src = Glyphs(s, HundredLines());
  std::vector<text::Glyph> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(text::Glyph));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}

std::vector<text::Glyph> Run40(text::Shaper& s) {
  std::vector<text::Glyph> g = Glyphs(s, "Forty glyphs of plain text in one run ok");
  g.resize(40);
  return g;
}

void BM_ShapeHit(benchmark::State& state) {
  text::Shaper s = NewBenchShaper();
  const std::vector<text::Glyph> run = Run40(s);
  s.Shape(run);
  for (auto _ : state) benchmark::DoNotOptimize(s.Shape(run).hash);
}

void BM_HashAndCompare(benchmark::State& state) {
  text::Shaper s = NewBenchShaper();
  const std::vector<text::Glyph> run = Run40(s);
  const std::vector<text::Glyph> copy = run;
  text::GlyphLRU<int> cache;
  for (auto _ : state) {
    uint64_t h = cache.Hash(run);
    int same = std::memcmp(run.data(), copy.data(), run.size() * sizeof(text::Glyph));
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(same);
  }
}

void BM_ShapeMiss(benchmark::State& state) {
  text::Shaper s = NewBenchShaper();
  std::vector<text::Glyph> run = Run40(s);
  int32_t shift = 0;
  for (auto _ : state) {
    // A new spacing each time: every call misses the cache.
    run.back().X.v += 1;
    benchmark::DoNotOptimize(s.Shape(run).hash);
    ++shift;
  }
  benchmark::DoNotOptimize(shift);
}

void BM_HbGlyphShape(benchmark::State& state) {
  text::Shaper s = NewBenchShaper();
  const std::vector<text::Glyph> run = Run40(s);
  hb_font_t* font = hb_font_create(font::builtin::Regular()[0].Face->ShapingFace());
  hb_draw_funcs_t* funcs = hb_draw_funcs_create();
  hb_draw_funcs_set_line_to_func(
      funcs, [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x, float y, void*) { *static_cast<float*>(d) += x + y; },
      nullptr, nullptr);
  hb_draw_funcs_set_quadratic_to_func(
      funcs,
      [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float, float, float x, float y, void*) {
        *static_cast<float*>(d) += x + y;
      },
      nullptr, nullptr);
  for (auto _ : state) {
    float sum = 0;
    for (const text::Glyph& g : run) hb_font_get_glyph_shape(font, text::UnpackGlyphID(g.ID).glyph, funcs, &sum);
    benchmark::DoNotOptimize(sum);
  }
  hb_draw_funcs_destroy(funcs);
  hb_font_destroy(font);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("LayoutWalk/100lines", BM_LayoutWalk);
  benchmark::RegisterBenchmark("CopyGlyphs/100lines", BM_CopyGlyphs);
  benchmark::RegisterBenchmark("ShapeHit/40", BM_ShapeHit);
  benchmark::RegisterBenchmark("HashAndCompare/40", BM_HashAndCompare);
  benchmark::RegisterBenchmark("ShapeMiss/40", BM_ShapeMiss);
  benchmark::RegisterBenchmark("HbGlyphShape/40", BM_HbGlyphShape);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zorvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({{"LayoutWalk/100lines", "CopyGlyphs/100lines"},
                        {"ShapeHit/40", "HashAndCompare/40"},
                        {"ShapeMiss/40", "HbGlyphShape/40"}});
  benchmark::Shutdown();
  return 0;
}
