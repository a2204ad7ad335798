// The frame pool's copy of a 1920×1080 buffer into its slot, beside memcpy of the same bytes in
// the same run, as ratios (counters) that read the same on any machine:
// - a whole copy (the slot's history cannot describe the change) against memcpy of the frame;
// - a copy of 10 % damage, a band of 108 rows that moves each frame, against memcpy of the rows
//   the slot must take: its own band and the one of the frame the other slot got in between.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench/seconds_per_call.h"
#include "src/screen/frame_pool.h"

namespace {

using zorvik::screen::Chunk;
using zorvik::screen::FrameFormat;
using zorvik::screen::FramePool;
using zorvik::screen::Rect;
using zorvik::screen::TakeResult;

constexpr uint32_t kW = 1920, kH = 1080, kStride = kW * 4;
constexpr int kBand = kH / 10;

using zorvik::bench::SecondsPerCall;

struct Setup {
  std::vector<uint8_t> src = std::vector<uint8_t>(size_t{kStride} * kH, 0x5A);
  std::vector<uint8_t> dst = std::vector<uint8_t>(size_t{kStride} * kH, 0);
  FrameFormat fmt{kW, kH, kStride, zorvik::screen::kFormatBGRx};
  Chunk chunk{src.data(), uint32_t(src.size()), 0, uint32_t(src.size()), int32_t(kStride), 0};
};

void BM_TakeWhole(benchmark::State& state) {
  Setup s;
  FramePool pool;
  pool.ForceWholeCopies();
  auto take = [&] {
    if (pool.TakeChunk(s.chunk, s.fmt) != TakeResult::kPublished) state.SkipWithError("not published");
  };
  for (auto _ : state) take();
  const double subject = SecondsPerCall(take);
  const double roof = SecondsPerCall([&] {
    std::memcpy(s.dst.data(), s.src.data(), s.src.size());
    benchmark::DoNotOptimize(s.dst.data());
  });
  state.counters["vs_memcpy"] = subject / roof;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.src.size()));
}
BENCHMARK(BM_TakeWhole)->Unit(benchmark::kMicrosecond);

void BM_TakeDamage10Percent(benchmark::State& state) {
  Setup s;
  FramePool pool;
  int frame = 0;
  auto take = [&] {
    const Rect band{0, (frame++ % 10) * kBand, int(kW), kBand};
    pool.AddDamage({&band, 1});
    if (pool.TakeChunk(s.chunk, s.fmt) != TakeResult::kPublished) state.SkipWithError("not published");
  };
  take();
  take();  // both slots hold a frame: from here on only damaged rows are copied
  for (auto _ : state) take();
  const double subject = SecondsPerCall(take);
  // The rows the slot takes: two bands, row by row as the pool copies them.
  const double roof = SecondsPerCall([&] {
    for (int band = 0; band < 2; ++band) {
      const size_t at = size_t(band * 3 * kBand) * kStride;
      for (int y = 0; y < kBand; ++y) {
        std::memcpy(s.dst.data() + at + size_t(y) * kStride, s.src.data() + at + size_t(y) * kStride, kStride);
      }
    }
    benchmark::DoNotOptimize(s.dst.data());
  });
  state.counters["vs_memcpy_rows"] = subject / roof;
}
BENCHMARK(BM_TakeDamage10Percent)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
