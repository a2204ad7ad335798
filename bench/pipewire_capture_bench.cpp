// The PipeWire back-end's capture of a 1920×1080 RGBx frame into the caller's reused buffer,
// converting to BGRA on the way, beside memcpy of the same bytes in the same run, as ratios
// (counters) that read the same on any machine:
// - a whole capture (the damage is unknown) against memcpy of the frame;
// - a capture of 10 % damage, a band of 108 rows that moves each time, against memcpy of those
//   rows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/seconds_per_call.h"
#include "src/screen/pipewire_backend.h"
#include "src/screen/pw_capture.h"

namespace {

using zorvik::bench::SecondsPerCall;
using namespace zorvik::screen;

constexpr uint32_t kW = 1920, kH = 1080, kStride = kW * 4;
constexpr int kBand = kH / 10;

class PoolFrames final : public PwFrames {
 public:
  explicit PoolFrames(FramePool& pool) : pool_(pool) {}
  std::optional<FramePool::Acquired> AcquireDamage() override { return pool_.Acquire(); }
  void PutDamage(const DamageAcc& damage) override { pool_.PutDamage(damage); }
  std::optional<FrameFormat> Format() const override { return pool_.Format(); }
  int StreamState() const override { return kPwStreamStreaming; }

 private:
  FramePool& pool_;
};

struct Setup {
  std::vector<uint8_t> src = std::vector<uint8_t>(size_t{kStride} * kH, 0x5A);
  std::vector<uint8_t> dst = std::vector<uint8_t>(size_t{kStride} * kH, 0);
  FramePool pool;
  std::unique_ptr<Backend> backend;
  RegionCapturerInto* into = nullptr;
  PixelBuffer buf;

  Setup() {
    Chunk chunk{src.data(), uint32_t(src.size()), 0, uint32_t(src.size()), int32_t(kStride), 0};
    pool.TakeChunk(chunk, {kW, kH, kStride, kFormatRGBx});
    PipeWireOptions opts;
    opts.watch_tick = std::chrono::hours(1);
    // A known desktop, so the bounds cache stays quiet.
    backend = pipewire::NewBackendOver(std::make_unique<PoolFrames>(pool), opts, {0, 0, int(kW), int(kH), true},
                                       [] { return DesktopRect{0, 0, int(kW), int(kH), true}; });
    into = dynamic_cast<RegionCapturerInto*>(backend.get());
  }
  ~Setup() { (void)backend->Close(); }
  bool Capture(benchmark::State& state) {
    auto img = into->CaptureRegionInto(buf, {0, 0, int(kW), int(kH)});
    if (!img) {
      state.SkipWithError(img.error().Text().c_str());
      return false;
    }
    buf = std::move(img->pix);
    return true;
  }
};

void BM_CaptureWhole(benchmark::State& state) {
  Setup s;
  auto capture = [&] {
    s.pool.PutDamage(DamageAcc::All());
    s.Capture(state);
  };
  for (auto _ : state) capture();
  const double subject = SecondsPerCall(capture);
  const double roof = SecondsPerCall([&] {
    std::memcpy(s.dst.data(), s.src.data(), s.src.size());
    benchmark::DoNotOptimize(s.dst.data());
  });
  state.counters["vs_memcpy"] = subject / roof;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.src.size()));
}
BENCHMARK(BM_CaptureWhole)->Unit(benchmark::kMicrosecond);

void BM_CaptureDamage10Percent(benchmark::State& state) {
  Setup s;
  s.pool.PutDamage(DamageAcc::All());
  s.Capture(state);  // the buffer holds the picture: from here on only damaged rows are converted
  int frame = 0;
  auto capture = [&] {
    const Rect band{0, (frame++ % 10) * kBand, int(kW), kBand};
    DamageAcc acc = DamageAcc::None();
    acc.Add({&band, 1});
    s.pool.PutDamage(acc);
    s.Capture(state);
  };
  for (auto _ : state) capture();
  const double subject = SecondsPerCall(capture);
  const double roof = SecondsPerCall([&] {
    const size_t at = size_t((frame++ % 10) * kBand) * kStride;
    for (int y = 0; y < kBand; ++y) {
      std::memcpy(s.dst.data() + at + size_t(y) * kStride, s.src.data() + at + size_t(y) * kStride, kStride);
    }
    benchmark::DoNotOptimize(s.dst.data());
  });
  state.counters["vs_memcpy_rows"] = subject / roof;
}
BENCHMARK(BM_CaptureDamage10Percent)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
