// The toolkit's operation list: recording a typical frame (about 10,000 operations of
// transforms, rectangle and rounded-rectangle clips, colours, gradients, paints, calls of cached
// recordings and a few stroked paths) after Reset, and reading it back with the reader. The
// floors, measured in the same run over the same bytes: a memcpy into a reserved vector, and a
// plain scan that walks the operations through the size table (jumping over recordings, as the
// reader does). The summary gives each case as a ratio to its floor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/ratio_reporter.h"
#include "teglo/base/le.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/ops.h"
#include "teglo/op/paint/paint.h"
#include "teglo/op/reader.h"

namespace {

using namespace teglo;
using namespace teglo::op;

// A settings-like window: rows of rounded cards with a label (a cached glyph recording), an
// input area and a gradient strip, some with a stroked icon path.
class Window {
 public:
  Window() {
    clip::Path p;
    p.Begin(*glyph_cache_);
    p.MoveTo({0, 0});
    p.QuadTo({4, 8}, {8, 0});
    p.LineTo({8, 10});
    glyph_path_ = p.End();
    MacroOp m = op::Record(*glyph_cache_);
    for (int i = 0; i < 3; ++i) {
      clip::Stack s = clip::Outline{glyph_path_}.Op().Push(*glyph_cache_);
      paint::Fill(*glyph_cache_, {20, 20, 20, 255});
      s.Pop();
    }
    glyphs_ = m.Stop();
  }

  void Draw(Ops& o, int rows) {
    TransformStack root = Offset({8, 8}).Push(o);
    for (int row = 0; row < rows; ++row) {
      TransformStack t = Offset({0, row * 40}).Push(o);
      paint::FillShape(o, {250, 250, 250, 255}, clip::UniformRRect(image::Rect(0, 0, 480, 36), 6).Op(o));
      clip::Stack input = clip::Rect{image::Rect(0, 0, 480, 36)}.Push(o);
      o.Write1(kTypeInputLen, io::event::TagOf(this))[0] = static_cast<uint8_t>(OpType::kInput);
      paint::Fill(o, {0, 0, 0, 16});
      TransformStack label = Offset({12, 10}).Push(o);
      glyphs_.Add(o);
      label.Pop();
      input.Pop();
      clip::Stack strip = clip::Rect{image::Rect(400, 4, 470, 32)}.Push(o);
      paint::LinearGradientOp{{400, 0}, {0, 120, 255, 255}, {470, 0}, {0, 200, 120, 255}}.Add(o);
      paint::PaintOp{}.Add(o);
      strip.Pop();
      if (row % 8 == 0) {
        clip::Path p;
        p.Begin(o);
        p.MoveTo({440, 8});
        p.LineTo({452, 20});
        p.ArcTo({446, 20}, {446, 20}, 3.0f);
        p.CubeTo({440, 30}, {430, 20}, {440, 8});
        clip::Stack s = clip::Stroke{p.End(), 1.5f}.Op().Push(o);
        paint::Fill(o, {0, 0, 0, 200});
        s.Pop();
      }
      Affine(f32::Affine2D().Rotate({240, 18}, 0.01f)).Add(o);
      t.Pop();
    }
    root.Pop();
  }

 private:
  std::shared_ptr<Ops> glyph_cache_ = std::make_shared<Ops>();
  clip::PathSpec glyph_path_;
  CallOp glyphs_;
};

constexpr int kRows = 240;

size_t CountOps(const Ops& o) {
  Reader r;
  r.Reset(o);
  size_t n = 0;
  while (r.Decode()) ++n;
  return n;
}

void BM_Record(benchmark::State& state) {
  Window w;
  Ops o;
  w.Draw(o, kRows);  // warm-up: the list reaches its frame's size
  for (auto _ : state) {
    o.Reset();
    w.Draw(o, kRows);
    benchmark::DoNotOptimize(o.Data().data());
  }
  state.counters["ops"] = static_cast<double>(CountOps(o));
}

void BM_Read(benchmark::State& state) {
  Window w;
  Ops o;
  w.Draw(o, kRows);
  Reader r;
  for (auto _ : state) {
    r.Reset(o);
    uint64_t sum = 0;
    while (std::optional<EncodedOp> e = r.Decode()) sum += e->data[0] + e->refs.size();
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ops"] = static_cast<double>(CountOps(o));
}

void BM_Memcpy(benchmark::State& state) {
  Window w;
  Ops o;
  w.Draw(o, kRows);
  std::vector<uint8_t> dst;
  dst.reserve(o.Data().size());
  for (auto _ : state) {
    dst.assign(o.Data().begin(), o.Data().end());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * o.Data().size()));
}

// Every top-level operation's type byte, stepping by the size table; a recording is jumped over
// through its end field.
void BM_Scan(benchmark::State& state) {
  Window w;
  Ops o;
  w.Draw(o, kRows);
  std::span<const uint8_t> d = o.Data();
  size_t steps = 0;
  for (auto _ : state) {
    uint64_t sum = 0;
    steps = 0;
    for (size_t pc = 0; pc < d.size(); ++steps) {
      uint8_t t = d[pc];
      sum += t;
      pc = t == static_cast<uint8_t>(OpType::kMacro) ? le::U32(&d[pc + 1]) : pc + kOpProps[t].size;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ops"] = static_cast<double>(steps);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("Record/frame", BM_Record);
  benchmark::RegisterBenchmark("Read/frame", BM_Read);
  benchmark::RegisterBenchmark("Memcpy/frame", BM_Memcpy);
  benchmark::RegisterBenchmark("Scan/frame", BM_Scan);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zorvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({{"Record/frame", "Scan/frame"},
                        {"Read/frame", "Scan/frame"},
                        {"Record/frame", "Memcpy/frame"},
                        {"Read/frame", "Memcpy/frame"}});
  benchmark::Shutdown();
  return 0;
}
