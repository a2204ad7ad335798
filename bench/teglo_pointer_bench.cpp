// The pointer side of the input router: a mouse Move pushed through hit test and delivery over a
// frame of 1,000 nested areas (10 panels, each of 3 groups of 4 cards of 7 rows, every level under
// its own offset) with 200 hovering handlers (every panel, group and card, and the first row of
// 40 cards). The point lies in the first panel recorded, so the hit test walks back over every
// later area before it finds its handlers. The floor, measured in the same run: the same point
// tested against the same 1,000 rectangles (in window coordinates) in a flat loop.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/ratio_reporter.h"
#include "teglo/io/event.h"
#include "teglo/io/input/collect_walk.h"
#include "teglo/io/input/handler.h"
#include "teglo/io/input/pointer_queue.h"
#include "teglo/io/pointer.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"

namespace {

using namespace teglo;
using namespace teglo::io;

struct Widget {
  int id = 0;
};

class Frame {
 public:
  Frame() : widgets_(200) {
    Draw();
    input::testing::Collect(ops_, reader_, queue_, collector_, handlers_);
    for (input::HandlerTable::Entry& e : handlers_) {
      e.handler.filter.pointer.Add(pointer::Filter{e.tag, pointer::Kind::kEnter | pointer::Kind::kLeave |
                                                            pointer::Kind::kMove});
    }
    input::PointerQueue::Events out;
    state_ = queue_.Frame(handlers_, state_, out);
    for (const input::AreaNode& a : queue_.Areas().subspan(1)) rects_.push_back(a.Bounds());
  }

  size_t NumAreas() const { return queue_.Areas().size() - 1; }
  size_t NumHandlers() const { return handlers_.Size(); }

  // One move; returns the events delivered.
  size_t Move(f32::Point p) {
    out_.clear();
    state_ = queue_.Push(handlers_, state_, {.Kind = pointer::Kind::kMove, .Position = p}, out_);
    return out_.size();
  }

  // The floor: how many of the areas' window rectangles hold p.
  size_t Flat(f32::Point p) const {
    size_t n = 0;
    for (const image::Rectangle& r : rects_) {
      float x = p.X - static_cast<float>(r.Min.X);
      float y = p.Y - static_cast<float>(r.Min.Y);
      n += 0 <= x && x < static_cast<float>(r.Dx()) && 0 <= y && y < static_cast<float>(r.Dy());
    }
    return n;
  }

 private:
  void Area(image::Rectangle r, Widget* w) {
    stacks_.push_back(op::clip::Rect{r}.Push(ops_));
    if (w != nullptr) event::Op(ops_, event::TagOf(w));
  }
  void Pop() {
    stacks_.back().Pop();
    stacks_.pop_back();
  }
  Widget* Next() { return &widgets_[used_++]; }

  void Draw() {
    int with_row_handler = 0;
    for (int p = 0; p < 10; ++p) {
      op::TransformStack tp = op::Offset({0, p * 400}).Push(ops_);
      Area(image::Rect(0, 0, 800, 390), Next());
      for (int g = 0; g < 3; ++g) {
        op::TransformStack tg = op::Offset({8, 8 + g * 128}).Push(ops_);
        Area(image::Rect(0, 0, 780, 120), Next());
        for (int c = 0; c < 4; ++c) {
          op::TransformStack tc = op::Offset({4 + c * 194, 4}).Push(ops_);
          Area(image::Rect(0, 0, 190, 112), Next());
          for (int r = 0; r < 7; ++r) {
            op::TransformStack tr = op::Offset({2, 2 + r * 15}).Push(ops_);
            Area(image::Rect(0, 0, 186, 14), r == 0 && with_row_handler < 40 ? Next() : nullptr);
            with_row_handler += r == 0;
            Pop();
            tr.Pop();
          }
          Pop();
          tc.Pop();
        }
        Pop();
        tg.Pop();
      }
      Pop();
      tp.Pop();
    }
  }

  std::vector<Widget> widgets_;
  size_t used_ = 0;
  std::vector<op::clip::Stack> stacks_;
  op::Ops ops_;
  op::Reader reader_;
  input::HandlerTable handlers_;
  input::PointerQueue queue_;
  input::PointerCollector collector_;
  input::PointerState state_;
  input::PointerQueue::Events out_;
  std::vector<image::Rectangle> rects_;
};

// In the first row of the first card of the first panel, which has a handler of its own.
constexpr f32::Point kA{20, 16};
constexpr f32::Point kB{21, 16};

void BM_Move(benchmark::State& state) {
  Frame f;
  if (f.NumAreas() != 1000 || f.NumHandlers() != 200) state.SkipWithError("unexpected frame");
  f.Move(kA);
  bool flip = false;
  size_t events = 0;
  for (auto _ : state) {
    events += f.Move(flip ? kA : kB);
    flip = !flip;
  }
  benchmark::DoNotOptimize(events);
  // Panel, group, card and row handlers each get the move.
  state.counters["events/move"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Move);

void BM_FlatLoop(benchmark::State& state) {
  Frame f;
  bool flip = false;
  size_t hits = 0;
  for (auto _ : state) {
    hits += f.Flat(flip ? kA : kB);
    flip = !flip;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(hits);
  state.counters["hits/test"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FlatLoop);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zorvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({{"BM_Move", "BM_FlatLoop"}});
  benchmark::Shutdown();
  return 0;
}
