// parallel::Rows over a 3840x2160 BGRA frame, one memcpy per row (the shape of the capture
// path's damaged-row copy), against the same pass on one thread in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "src/parallel/parallel.h"

namespace {

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;
constexpr size_t kStride = kWidth * 4;

struct Frames {
  std::vector<unsigned char> src = std::vector<unsigned char>(kStride * kHeight, 0x5A);
  std::vector<unsigned char> dst = std::vector<unsigned char>(kStride * kHeight, 0);

  void CopyRows(int lo, int hi) {
    for (int y = lo; y < hi; ++y) std::memcpy(dst.data() + y * kStride, src.data() + y * kStride, kStride);
  }
};

Frames& TheFrames() {
  static Frames f;
  return f;
}

double SecondsPerPass(void (*pass)(Frames&), int passes) {
  Frames& f = TheFrames();
  pass(f);  // warm
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < passes; ++i) pass(f);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / passes;
}

void OneThread(Frames& f) { f.CopyRows(0, kHeight); }
void WithRows(Frames& f) {
  zorvik::parallel::Rows(kHeight, [&f](int lo, int hi) { f.CopyRows(lo, hi); });
}

void BM_RowCopyOneThread(benchmark::State& state) {
  Frames& f = TheFrames();
  for (auto _ : state) {
    OneThread(f);
    benchmark::DoNotOptimize(f.dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kStride) * kHeight);
}
BENCHMARK(BM_RowCopyOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RowCopyRows(benchmark::State& state) {
  Frames& f = TheFrames();
  for (auto _ : state) {
    WithRows(f);
    benchmark::DoNotOptimize(f.dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kStride) * kHeight);
  // The speed-up over one thread, both measured here and now so the ratio holds on any machine.
  double one = SecondsPerPass(OneThread, 20);
  double rows = SecondsPerPass(WithRows, 20);
  state.counters["speedup"] = one / rows;
  state.counters["workers"] = zorvik::parallel::PlanFor(kHeight, zorvik::parallel::Processors()).workers;
}
BENCHMARK(BM_RowCopyRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
