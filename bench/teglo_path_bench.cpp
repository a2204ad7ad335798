// The renderer's path geometry on the rendering thread's hot path:
//   - BuildVerts of a page of glyph outlines (about 3,000 quadratic and cubic segments in 300
//     contours), filled and stroked at width 1.5;
//   - StrokePathCommands (through a reused Stroker) of a rounded-rectangle border and of a
//     200-segment open polyline.
// Each case has a floor measured in the same run over the same data: a plain loop that decodes
// the path's 40-byte records and sums their points, plus a memcpy of the bytes the case produces
// (the vertex bytes, or the stroke's quadratic segments). The summary gives every case as a
// ratio to its floor; the counters give vertices (or segments) per second.
//
// The rounded border has a second floor beside it. Its output (about 300 segments, 8.5 kB) stays
// in the first-level cache, where a memcpy writes it at some 100 bytes a nanosecond: a third of
// what the same floor charges per byte for the polyline's 50 kB. Nearly every segment of the
// border is an offset point of a curve, and an offset point costs a normal (a square root and a
// division) whoever works it out. The offset floor decodes the records as the other floor does,
// then works out every output segment's end as a point plus the normal of a direction (both
// taken from the stroke's own output, four at a time in float lanes) and writes the segment.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "bench/ratio_reporter.h"
#include "teglo/gpu/path.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/clip/path_data_testing.h"
#include "teglo/scene/scene.h"
#include "teglo/stroke/stroke.h"

namespace {

using namespace teglo;
using f32::Point;

// A page of glyph-like outlines: 150 glyphs of an outer and an inner contour, TrueType-like
// quadratics and CFF-like cubics with a few straight stems, at text size.
std::vector<uint8_t> GlyphPage() {
  return op::clip::RecordPathData([](op::clip::Path& p) {
    for (int g = 0; g < 150; ++g) {
      float x = 8 + 9.5f * (g % 50), y = 16 + 18 * (g / 50);
      float w = 6 + (g % 7) * 0.4f, h = 9 + (g % 5) * 0.3f;
      // Outer contour: 12 segments around an oval-ish bowl with a stem.
      p.MoveTo({x, y});
      p.LineTo({x, y - h});
      p.QuadTo({x + w * 0.1f, y - h - 1.2f}, {x + w * 0.5f, y - h - 1.4f});
      p.QuadTo({x + w * 0.9f, y - h - 1.2f}, {x + w, y - h * 0.7f});
      p.CubeTo({x + w * 1.05f, y - h * 0.45f}, {x + w * 1.05f, y - h * 0.25f}, {x + w, y - h * 0.05f});
      p.QuadTo({x + w * 0.9f, y + 1.1f}, {x + w * 0.5f, y + 1.3f});
      p.QuadTo({x + w * 0.2f, y + 1.2f}, {x + w * 0.1f, y + 0.6f});
      p.LineTo({x + w * 0.1f, y + 2.5f});
      p.LineTo({x - 0.6f, y + 2.5f});
      p.CubeTo({x - 0.6f, y + 1.5f}, {x - 0.3f, y + 0.8f}, {x, y + 0.4f});
      p.QuadTo({x - 0.1f, y + 0.2f}, {x, y});
      p.Close();
      // Inner contour: the counter, wound the other way.
      p.MoveTo({x + w * 0.3f, y - h * 0.4f});
      p.QuadTo({x + w * 0.3f, y - h * 0.1f}, {x + w * 0.5f, y - h * 0.05f});
      p.CubeTo({x + w * 0.7f, y - h * 0.05f}, {x + w * 0.75f, y - h * 0.3f}, {x + w * 0.75f, y - h * 0.45f});
      p.QuadTo({x + w * 0.75f, y - h * 0.8f}, {x + w * 0.5f, y - h * 0.85f});
      p.CubeTo({x + w * 0.35f, y - h * 0.85f}, {x + w * 0.3f, y - h * 0.7f}, {x + w * 0.3f, y - h * 0.55f});
      p.LineTo({x + w * 0.3f, y - h * 0.4f});
      p.Close();
    }
  });
}

std::vector<uint8_t> RoundedBorder() {
  op::Ops ops;
  op::clip::PathSpec spec = op::clip::RRect{image::Rect(0, 0, 320, 48), 8, 8, 8, 8}.Path(ops);
  return op::clip::PathDataOf(spec);
}

std::vector<uint8_t> Polyline() {
  return op::clip::RecordPathData([](op::clip::Path& p) {
    p.MoveTo({0, 0});
    for (int i = 1; i <= 200; ++i) p.LineTo({4.0f * i, (i % 2 ? 3.0f : -2.0f) + 0.05f * i});
  });
}

const f32::Affine2D kTransform = f32::AffineId().Scale({}, {1.25f, 1.25f}).Offset({0.5f, 0.25f});

// What a case produced, for its floor's memcpy.
struct Output {
  std::vector<std::byte> bytes;
  size_t items = 0;  // vertices or segments
};

Output VertsOf(const std::vector<uint8_t>& data, float width) {
  gpu::QuadSplitter s;
  gpu::BuiltVerts b = s.BuildVerts(data, kTransform, width == 0, width);
  std::span<const std::byte> v = s.Bytes(b.verts);
  return {{v.begin(), v.end()}, v.size() / gpu::kVertStride};
}

Output StrokeOf(const std::vector<uint8_t>& data, float width) {
  stroke::StrokeQuads q = stroke::StrokePathCommands({width}, data);
  Output o;
  o.bytes.resize(q.size() * sizeof(stroke::StrokeQuad));
  std::memcpy(o.bytes.data(), q.data(), o.bytes.size());
  o.items = q.size();
  return o;
}

void BM_BuildVerts(benchmark::State& state, const std::vector<uint8_t>* data, float width) {
  gpu::QuadSplitter s;
  size_t verts = 0;
  for (auto _ : state) {
    s.Reset();
    gpu::BuiltVerts b = s.BuildVerts(*data, kTransform, width == 0, width);
    verts = b.verts.length / gpu::kVertStride;
    benchmark::DoNotOptimize(s.Data().data());
    benchmark::ClobberMemory();
  }
  state.counters["verts/s"] = benchmark::Counter(double(verts), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Stroke(benchmark::State& state, const std::vector<uint8_t>* data, float width) {
  stroke::Stroker s;
  stroke::StrokeQuads out;
  for (auto _ : state) {
    s.Stroke({width}, *data, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["segments/s"] =
      benchmark::Counter(double(out.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// Every record decoded and its points summed: the floors' share for reading the path.
[[gnu::always_inline]] inline float SumRecords(const std::vector<uint8_t>& data) {
  float sum = 0;
  const uint8_t* p = data.data();
  for (size_t n = data.size() / scene::kRecordSize; n > 0; --n, p += scene::kRecordSize) {
    uint32_t words[10];
    std::memcpy(words, p, sizeof words);
    float pts[8];
    std::memcpy(pts, words + 2, sizeof pts);
    sum += float(words[0] & 1) + pts[0] + pts[1] + pts[2] + pts[3] + pts[4] + pts[5] + pts[6] + pts[7];
  }
  return sum;
}

// The floor: decode every record and sum its points, then copy the case's output bytes.
void BM_Floor(benchmark::State& state, const std::vector<uint8_t>* data, const Output* out) {
  std::vector<std::byte> dst(out->bytes.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(SumRecords(*data));
    std::memcpy(dst.data(), out->bytes.data(), dst.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.counters["verts/s"] = benchmark::Counter(double(out->items), benchmark::Counter::kIsIterationInvariantRate);
}

using F4 = float __attribute__((vector_size(16)));

// Four square roots at once, as the stroker's lanes take them.
F4 Sqrt(F4 v) {
#if defined(__SSE__)
  return _mm_sqrt_ps(v);
#else
  return F4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}

// The offset floor: the records decoded as in BM_Floor, then for each output segment its end as
// point + (y, −x)·hw/|(x, y)|, the direction (x, y) being the segment's own, written as a line
// from the previous end.
void BM_OffsetFloor(benchmark::State& state, const std::vector<uint8_t>* data, const Output* out, float hw) {
  const auto* segs = reinterpret_cast<const stroke::StrokeQuad*>(out->bytes.data());
  const size_t n = out->items, lanes = (n + 3) / 4;
  std::vector<F4> px(lanes), py(lanes), vx(lanes), vy(lanes);
  for (size_t i = 0; i < n; ++i) {
    const stroke::QuadSegment& q = segs[i].Quad;
    px[i / 4][i % 4] = q.To.X, py[i / 4][i % 4] = q.To.Y;
    vx[i / 4][i % 4] = q.To.X - q.From.X, vy[i / 4][i % 4] = q.To.Y - q.From.Y;
    if (vx[i / 4][i % 4] == 0 && vy[i / 4][i % 4] == 0) vx[i / 4][i % 4] = 1;
  }
  std::vector<stroke::StrokeQuad> dst(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(SumRecords(*data));
    Point from{};
    stroke::StrokeQuad* w = dst.data();
    for (size_t l = 0; l < lanes; ++l) {
      const F4 k = hw / Sqrt(vx[l] * vx[l] + vy[l] * vy[l]);
      const F4 ex = px[l] + vy[l] * k, ey = py[l] - vx[l] * k;
      for (size_t j = 0; j < 4 && 4 * l + j < n; ++j) {
        const Point to{ex[j], ey[j]};
        *w++ = {0, {from, stroke::Midpoint(from, to), to}};
        from = to;
      }
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.counters["verts/s"] = benchmark::Counter(double(out->items), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<uint8_t> glyphs = GlyphPage();
  static const std::vector<uint8_t> border = RoundedBorder();
  static const std::vector<uint8_t> polyline = Polyline();
  static const Output glyph_fill = VertsOf(glyphs, 0);
  static const Output glyph_stroke = VertsOf(glyphs, 1.5f);
  static const Output border_stroke = StrokeOf(border, 1.5f);
  static const Output polyline_stroke = StrokeOf(polyline, 1.5f);
  std::printf("glyph page: %zu records, %zu fill vertices, %zu stroke vertices; border: %zu records -> %zu "
              "segments; polyline: %zu records -> %zu segments\n",
              glyphs.size() / scene::kRecordSize, glyph_fill.items, glyph_stroke.items,
              border.size() / scene::kRecordSize, border_stroke.items, polyline.size() / scene::kRecordSize,
              polyline_stroke.items);

  benchmark::RegisterBenchmark("BuildVerts/glyphs", BM_BuildVerts, &glyphs, 0.0f);
  benchmark::RegisterBenchmark("Floor/glyphs", BM_Floor, &glyphs, &glyph_fill);
  benchmark::RegisterBenchmark("BuildVerts/glyphs_stroke", BM_BuildVerts, &glyphs, 1.5f);
  benchmark::RegisterBenchmark("Floor/glyphs_stroke", BM_Floor, &glyphs, &glyph_stroke);
  benchmark::RegisterBenchmark("Stroke/rrect_border", BM_Stroke, &border, 1.5f);
  benchmark::RegisterBenchmark("Floor/rrect_border", BM_Floor, &border, &border_stroke);
  benchmark::RegisterBenchmark("OffsetFloor/rrect_border", BM_OffsetFloor, &border, &border_stroke, 0.75f);
  benchmark::RegisterBenchmark("Stroke/polyline200", BM_Stroke, &polyline, 1.5f);
  benchmark::RegisterBenchmark("Floor/polyline200", BM_Floor, &polyline, &polyline_stroke);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zorvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({{"BuildVerts/glyphs", "Floor/glyphs"},
                        {"BuildVerts/glyphs_stroke", "Floor/glyphs_stroke"},
                        {"Stroke/rrect_border", "Floor/rrect_border"},
                        {"Stroke/rrect_border", "OffsetFloor/rrect_border"},
                        {"Stroke/polyline200", "Floor/polyline200"}});
  benchmark::Shutdown();
  return 0;
}
