// Layout each frame.
//
// BM_SettingsTree lays out a settings page: a column of 30 sections, each an inset column of a
// header and three rows, each row an inset label, a flexed field and a fixed-size button — 300
// leaves, each writing a clip, a colour and a paint. Its floor, BM_SettingsFlat, writes the same
// leaf operations at the offsets the layout found, each under one pushed offset.
//
// BM_ListScroll lays out a List of 10,000 (or 100) 40 px elements in a 600 px viewport, scrolled
// by 7 px a frame. Its floor, BM_ListByHand, lays out only the elements in view (plus one), each
// under one pushed offset inside the viewport's clip; BM_ListByHandSameElements adds the element
// before the viewport that the list draws too.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "bench/ratio_reporter.h"
#include "teglo/layout/context.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/layout/layout_testing.h"
#include "teglo/layout/list.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace {

using namespace teglo;
using layout::Context;
using layout::Dimensions;

// A leaf: its size within the constraints, a clip of it, a colour and a paint.
Dimensions Leaf(Context gtx, image::Point size, uint8_t shade) {
  const image::Point s = gtx.Constraints.Constrain(size);
  op::clip::Stack c = op::clip::Rect{{{0, 0}, s}}.Push(*gtx.Ops);
  op::paint::ColorOp{{shade, shade, shade, 255}}.Add(*gtx.Ops);
  op::paint::PaintOp{}.Add(*gtx.Ops);
  c.Pop();
  return {s, 0};
}

Context Root(op::Ops& ops, image::Point size) {
  Context gtx;
  gtx.Metric = {1.5F, 1.5F};
  gtx.Constraints = layout::Constraints::Exact(size);
  gtx.Ops = &ops;
  return gtx;
}

constexpr int kSections = 30;
constexpr int kRows = 3;

Dimensions SettingsPage(Context gtx) {
  using layout::Flexed;
  using layout::Rigid;
  auto row = [](Context g) {
    auto label = [](Context c) {
      return layout::Inset{.Right = unit::Dp(8)}.Layout(c, [](Context l) { return Leaf(l, {120, 20}, 10); });
    };
    auto field = [](Context c) { return Leaf(c, {0, 24}, 20); };
    auto button = [](Context c) {
      return layout::Inset::Uniform(unit::Dp(2)).Layout(c, [](Context b) { return Leaf(b, {60, 24}, 30); });
    };
    return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(g,
                                                                       {Rigid(label), Flexed(1, field), Rigid(button)});
  };
  auto section = [&](Context g) {
    return layout::Inset::Uniform(unit::Dp(6)).Layout(g, [&](Context c) {
      auto header = [](Context h) { return Leaf(h, {300, 28}, 40); };
      return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
          c, {Rigid(header), Rigid(row), Rigid(row), Rigid(row)});
    });
  };
  std::array<layout::FlexChild, kSections> children;
  children.fill(Rigid(section));
  return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(gtx, children);
}

void BM_SettingsTree(benchmark::State& state) {
  op::Ops ops;
  for (auto _ : state) {
    ops.Reset();
    benchmark::DoNotOptimize(SettingsPage(Root(ops, {800, 6000})));
  }
  state.counters["leaves"] = kSections * (1 + kRows * kRows);
}
BENCHMARK(BM_SettingsTree);

// Where each leaf of the page was drawn, read back once (its id is its shade).
std::vector<layout::testing::Drawn> PlaceLeaves() {
  op::Ops ops;
  SettingsPage(Root(ops, {800, 6000}));
  return layout::testing::Read(ops);
}

void BM_SettingsFlat(benchmark::State& state) {
  const std::vector<layout::testing::Drawn> leaves = PlaceLeaves();
  op::Ops ops;
  for (auto _ : state) {
    ops.Reset();
    Context gtx = Root(ops, {800, 6000});
    for (const layout::testing::Drawn& p : leaves) {
      op::TransformStack t = op::Offset(p.at).Push(ops);
      gtx.Constraints = layout::Constraints::Exact(p.size);
      Leaf(gtx, p.size, static_cast<uint8_t>(p.id));
      t.Pop();
    }
    benchmark::DoNotOptimize(ops.Data().data());
  }
  state.counters["leaves"] = static_cast<double>(leaves.size());
}
BENCHMARK(BM_SettingsFlat);

constexpr int64_t kElem = 40;
constexpr image::Point kViewport{400, 600};

void BM_ListScroll(benchmark::State& state) {
  const int64_t len = state.range(0);
  op::Ops ops;
  layout::List list;
  list.Axis = layout::Axis::kVertical;
  int64_t scrolled = 0;
  for (auto _ : state) {
    ops.Reset();
    // Scrolled by 7 px a frame, back to the start before the end.
    scrolled += 7;
    if (scrolled > len * kElem - 2 * kViewport.Y) scrolled = 0;
    list.Position.First = scrolled / kElem;
    list.Position.Offset = scrolled % kElem;
    benchmark::DoNotOptimize(list.Layout(Root(ops, kViewport), len, [](Context g, int64_t i) {
      return Leaf(g, {kViewport.X, kElem}, static_cast<uint8_t>(i));
    }));
  }
}
BENCHMARK(BM_ListScroll)->Arg(100)->Arg(10000);

void BM_ListByHand(benchmark::State& state) {
  const int64_t len = state.range(0);
  op::Ops ops;
  int64_t scrolled = 0;
  for (auto _ : state) {
    ops.Reset();
    scrolled += 7;
    if (scrolled > len * kElem - 2 * kViewport.Y) scrolled = 0;
    Context gtx = Root(ops, kViewport);
    gtx.Constraints = {{kViewport.X, 0}, {kViewport.X, layout::List::kInf}};
    op::clip::Stack c = op::clip::Rect{{{0, 0}, kViewport}}.Push(ops);
    const int64_t first = scrolled / kElem;
    for (int64_t i = first, y = -(scrolled % kElem); i < len && y < kViewport.Y + kElem; ++i, y += kElem) {
      op::TransformStack t = op::Offset({0, y}).Push(ops);
      Leaf(gtx, {kViewport.X, kElem}, static_cast<uint8_t>(i));
      t.Pop();
    }
    c.Pop();
    benchmark::DoNotOptimize(ops.Data().data());
  }
}
BENCHMARK(BM_ListByHand)->Arg(100)->Arg(10000);

// BM_ListByHand with the elements the List draws: the list also lays out and draws the element
// just before the viewport whenever the first in view is not the very first (one beyond each
// edge, as its tests require), and BM_ListByHand leaves that one out. Reported beside the
// original floor, which stays as it is.
void BM_ListByHandSameElements(benchmark::State& state) {
  const int64_t len = state.range(0);
  op::Ops ops;
  int64_t scrolled = 0;
  for (auto _ : state) {
    ops.Reset();
    scrolled += 7;
    if (scrolled > len * kElem - 2 * kViewport.Y) scrolled = 0;
    Context gtx = Root(ops, kViewport);
    gtx.Constraints = {{kViewport.X, 0}, {kViewport.X, layout::List::kInf}};
    op::clip::Stack c = op::clip::Rect{{{0, 0}, kViewport}}.Push(ops);
    int64_t first = scrolled / kElem;
    int64_t y = -(scrolled % kElem);
    if (first > 0) {
      --first;
      y -= kElem;
    }
    for (int64_t i = first; i < len && y < kViewport.Y + kElem; ++i, y += kElem) {
      op::TransformStack t = op::Offset({0, y}).Push(ops);
      Leaf(gtx, {kViewport.X, kElem}, static_cast<uint8_t>(i));
      t.Pop();
    }
    c.Pop();
    benchmark::DoNotOptimize(ops.Data().data());
  }
}
BENCHMARK(BM_ListByHandSameElements)->Arg(100)->Arg(10000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zorvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({{"BM_SettingsTree", "BM_SettingsFlat"},
                        {"BM_ListScroll/100", "BM_ListByHand/100"},
                        {"BM_ListScroll/10000", "BM_ListByHand/10000"},
                        {"BM_ListScroll/100", "BM_ListByHandSameElements/100"},
                        {"BM_ListScroll/10000", "BM_ListByHandSameElements/10000"}});
  benchmark::Shutdown();
  return 0;
}
