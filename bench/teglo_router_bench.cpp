// The input router over a settings window: 300 handlers (every third focusable), each drawn as an
// offset, a clip, its input operation, a colour and a paint, and the pops (2,100 operations).
// One frame is the router's Frame on that list plus one Event call per handler, as the next
// layout makes them. The floor, measured in the same run: the bare reader decoding the same list.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/ratio_reporter.h"
#include "teglo/io/event.h"
#include "teglo/io/input/router.h"
#include "teglo/io/key.h"
#include "teglo/io/pointer.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"
#include "teglo/op/reader.h"

namespace {

using namespace teglo;
using namespace teglo::io;

struct Widget {
  int id = 0;
};

class Window {
 public:
  static constexpr int kHandlers = 300;

  Window() : widgets_(kHandlers) {
    for (int i = 0; i < kHandlers; ++i) {
      event::Tag t = event::TagOf(&widgets_[static_cast<size_t>(i)]);
      // Every handler takes clicks and hovering; every third can take the focus.
      std::vector<event::Filter> f{pointer::Filter{t, pointer::Kind::kPress | pointer::Kind::kRelease |
                                                          pointer::Kind::kEnter | pointer::Kind::kLeave}};
      if (i % 3 == 0) f.push_back(key::FocusFilter{t});
      filters_.push_back(std::move(f));
    }
    for (int row = 0; row < kHandlers / 3; ++row) {
      for (int col = 0; col < 3; ++col) {
        int i = row * 3 + col;
        op::TransformStack t = op::Offset({10 + col * 200, 10 + row * 24})
                                   .Push(ops_);
        op::clip::Stack c = op::clip::Rect{image::Rect(0, 0, 190, 22)}.Push(ops_);
        event::Op(ops_, event::TagOf(&widgets_[static_cast<size_t>(i)]));
        op::paint::ColorOp{image::NRGBA{200, 200, 200, 255}}.Add(ops_);
        op::paint::PaintOp{}.Add(ops_);
        c.Pop();
        t.Pop();
      }
    }
    for (int i = 0; i < 3; ++i) Frame();
  }

  // One frame of the router; returns the events handed out.
  size_t Frame() {
    router_.Frame(ops_);
    input::Source src = router_.Source();
    size_t n = 0;
    for (const std::vector<event::Filter>& f : filters_) {
      while (src.Event(std::span<const event::Filter>(f))) ++n;
    }
    return n;
  }

  // The floor: every operation of the list decoded.
  size_t Decode() {
    reader_.Reset(ops_);
    size_t n = 0;
    while (std::optional<op::EncodedOp> e = reader_.Decode()) n += e->data[0];
    return n;
  }

  size_t NumOps() {
    reader_.Reset(ops_);
    size_t n = 0;
    while (reader_.Decode()) ++n;
    return n;
  }

 private:
  std::vector<Widget> widgets_;
  std::vector<std::vector<event::Filter>> filters_;
  op::Ops ops_;
  input::Router router_;
  op::Reader reader_;
};

void BM_RouterFrame(benchmark::State& state) {
  Window w;
  size_t events = 0;
  for (auto _ : state) events += w.Frame();
  benchmark::DoNotOptimize(events);
  state.counters["ops"] = static_cast<double>(w.NumOps());
}
BENCHMARK(BM_RouterFrame);

void BM_Decode(benchmark::State& state) {
  Window w;
  size_t sum = 0;
  for (auto _ : state) {
    sum += w.Decode();
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(sum);
  state.counters["ops"] = static_cast<double>(w.NumOps());
}
BENCHMARK(BM_Decode);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zorvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({{"BM_RouterFrame", "BM_Decode"}});
  benchmark::Shutdown();
  return 0;
}
