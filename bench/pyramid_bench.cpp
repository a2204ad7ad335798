// The tile pyramid's pixel paths beside same-run roofs, reported as ratios so they read the same
// on any machine:
// - level-0 tile hashing (one thread, and as the build does it through the row splitter) against
//   one-shot XXH64 of the same bytes packed in one buffer, and memcpy of them;
// - BuildPyramidHashed at 2560×1440 and 3840×2160, depths 1 and 3: a full build, known-empty
//   damage, one damaged tile and 400 damaged tiles (every tile where a screen has fewer),
//   against memcpy of the frame and against XXH64 of the bytes hashed plus memcpy of the bytes the
//   halvings read; the build's own counters show which path ran;
// - the 2×2 average, SSE2 against portable, and a whole 4K halving against memcpy of its source.
#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "bench/seconds_per_call.h"
#include "src/parallel/parallel.h"
#include "src/parallel/parallel_testing.h"
#include "src/streamer/pyramid.h"
#include "testing/test_images.h"

namespace {

using zorvik::screen::Rect;
using namespace zorvik::streamer;

struct Size {
  int w, h;
};
constexpr Size kSizes[] = {{1920, 1080}, {2560, 1440}, {3840, 2160}};

const testimages::TestImage& Frame(Size s) {
  static std::map<int, std::unique_ptr<testimages::TestImage>> frames;
  auto& f = frames[s.w];
  if (!f) f = std::make_unique<testimages::TestImage>(testimages::Desktop(s.w, s.h, 77));
  return *f;
}

using zorvik::bench::SecondsPerCall;

struct Buffers {
  std::vector<uint8_t> src, dst;
  explicit Buffers(size_t n) : src(n, 0x5A), dst(n, 0) {}
};

double MemcpySeconds(size_t bytes) {
  if (bytes == 0) return 0;
  Buffers b(bytes);
  return SecondsPerCall([&] {
    std::memcpy(b.dst.data(), b.src.data(), bytes);
    benchmark::ClobberMemory();
  });
}

double XXH64Seconds(size_t bytes) {
  if (bytes == 0) return 0;
  std::vector<uint8_t> buf(bytes, 0x3C);
  return SecondsPerCall([&] { benchmark::DoNotOptimize(XXH64(buf.data(), bytes, 0)); });
}

size_t FrameBytes(Size s) { return static_cast<size_t>(s.w) * s.h * 4; }

void HashAllTilesOneThread(ImageView v, std::vector<uint64_t>& out) {
  const GridDim g = GridOf({v.width, v.height});
  for (int ty = 0; ty < g.rows; ++ty) {
    for (int tx = 0; tx < g.cols; ++tx) {
      out[tx + ty * g.cols] = TileHash(v, tx * kTileSize, ty * kTileSize, std::min(kTileSize, v.width - tx * kTileSize),
                                       std::min(kTileSize, v.height - ty * kTileSize));
    }
  }
}

void Roofs(benchmark::State& state, double seconds, size_t bytes) {
  state.counters["x_memcpy"] = seconds / MemcpySeconds(bytes);
  state.counters["x_xxh64"] = seconds / XXH64Seconds(bytes);
}

// TileHash called tile after tile on one thread: 128 short rows per tile, far apart in memory.
void BM_TileHashPerTileCalls(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  const ImageView v = Frame(s).View();
  const GridDim g = GridOf({s.w, s.h});
  std::vector<uint64_t> out(static_cast<size_t>(g.cols) * g.rows);
  for (auto _ : state) HashAllTilesOneThread(v, out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(FrameBytes(s)));
  Roofs(state, SecondsPerCall([&] { HashAllTilesOneThread(v, out); }), FrameBytes(s));
}
BENCHMARK(BM_TileHashPerTileCalls)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Level-0 hashing as the build does it (the tiles of a tile row swept together, row by row): a
// build at depth 1 without previous hashes, whose upper levels are only folds of tiny grids. On
// one thread, then through the row splitter with the machine's processors.
void TileHashBuild(benchmark::State& state, int processors) {
  zorvik::parallel::SetProcessorsForTesting(processors);
  const Size s = kSizes[state.range(0)];
  const ImageView v = Frame(s).View();
  LevelBuffers bufs;
  auto build = [&] { benchmark::DoNotOptimize(BuildPyramidHashed(v, kLevelLimit, 1, bufs, nullptr, {}, false)); };
  for (auto _ : state) build();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(FrameBytes(s)));
  Roofs(state, SecondsPerCall(build), FrameBytes(s));
  const GridDim g = GridOf({s.w, s.h});
  state.counters["workers"] = zorvik::parallel::PlanFor(g.cols * g.rows * kTileSize, zorvik::parallel::Processors()).workers;
  zorvik::parallel::SetProcessorsForTesting(0);
}
void BM_TileHashOneThread(benchmark::State& state) { TileHashBuild(state, 1); }
void BM_TileHashRows(benchmark::State& state) { TileHashBuild(state, 0); }
BENCHMARK(BM_TileHashOneThread)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TileHashRows)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

enum Case { kFullBuild, kKnownEmpty, kOneTile, kManyTiles };

// The bytes a build read to halve its levels, from what its stats say it did.
size_t HalvingReadBytes(const BuildStats& stats, const std::vector<Extent>& extents) {
  size_t bytes = 0;
  for (size_t l = 1; l < stats.levels.size(); ++l) {
    const Extent below = extents[l - 1];
    if (stats.levels[l].path == LevelPath::kFull) bytes += static_cast<size_t>(below.width) * below.height * 4;
    if (stats.levels[l].path == LevelPath::kSquares) {
      const size_t side = 2 * static_cast<size_t>(std::max(1, kTileSize >> l));
      bytes += stats.levels[l].squares * side * side * 4;
    }
  }
  return bytes;
}

void BM_BuildPyramid(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  const int depth = static_cast<int>(state.range(1));
  const Case c = static_cast<Case>(state.range(2));
  testimages::TestImage img = Frame(s);
  const GridDim g = GridOf({s.w, s.h});
  const int total = g.cols * g.rows;

  // The previous frame, built into the buffers the measured builds reuse.
  LevelBuffers bufs;
  PyramidBuild prev = BuildPyramidHashed(img.View(), kLevelLimit, depth, bufs, nullptr, {}, false);
  std::vector<Rect> damage;
  const int touched = c == kOneTile ? 1 : c == kManyTiles ? std::min(400, total) : 0;
  for (int k = 0; k < touched; ++k) {
    const int i = static_cast<int>((static_cast<int64_t>(k) * 7919) % total);  // spread over the screen
    const int x = (i % g.cols) * kTileSize + 3, y = (i / g.cols) * kTileSize + 3;
    for (int dy = 0; dy < 20; ++dy) {
      for (int dx = 0; dx < 20; ++dx) img.Px(x + dx, y + dy)[1] ^= 0x5A;
    }
    damage.push_back({x, y, 20, 20});
  }
  const LevelHashes* previous = c == kFullBuild ? nullptr : prev.hashes.get();
  // Each measured build repeats the same work: the buffers hold the changed frame after the first,
  // and the previous hashes stay those of the unchanged one.
  auto build = [&] {
    benchmark::DoNotOptimize(BuildPyramidHashed(img.View(), kLevelLimit, depth, bufs, previous, damage, true));
  };
  for (auto _ : state) build();
  const double seconds = SecondsPerCall(build);
  // The same build on the calling thread alone: its cost without waiting for helpers, which on a
  // machine busy with other work may be scheduled late.
  zorvik::parallel::SetProcessorsForTesting(1);
  const double one_thread = SecondsPerCall(build);
  zorvik::parallel::SetProcessorsForTesting(0);
  const BuildStats& stats = bufs.stats;

  const size_t frame = FrameBytes({s.w, s.h});
  const size_t tile_bytes = static_cast<size_t>(kTileSize) * kTileSize * 4;
  const size_t hashed = c == kFullBuild ? frame : std::min(frame, stats.tiles_hashed * tile_bytes);
  const size_t halved = HalvingReadBytes(stats, LevelExtents(s.w, s.h, kLevelLimit));
  const double memcpy_frame = MemcpySeconds(frame);
  state.counters["x_memcpy_frame"] = seconds / memcpy_frame;
  state.counters["x_memcpy_frame_1thread"] = one_thread / memcpy_frame;
  state.counters["x_hash_halve_roof"] = seconds / (XXH64Seconds(hashed) + MemcpySeconds(halved));
  state.counters["hashed"] = stats.tiles_hashed;
  state.counters["copied"] = stats.tiles_copied;
  state.counters["changed"] = stats.tiles_changed;
  for (int l = 1; l < 3 && l < static_cast<int>(stats.levels.size()); ++l) {
    // 0 no pixels, 2 full halving, 3 squares (then the count of squares).
    const LevelStats& ls = stats.levels[l];
    state.counters["l" + std::to_string(l)] =
        ls.path == LevelPath::kSquares ? 300 + ls.squares : static_cast<int>(ls.path);
  }
  state.SetLabel(c == kFullBuild ? "full" : c == kKnownEmpty ? "known-empty" : c == kOneTile ? "one-tile" : "400-tiles");
}
BENCHMARK(BM_BuildPyramid)
    ->ArgsProduct({{1, 2}, {1, 3}, {kFullBuild, kKnownEmpty, kOneTile, kManyTiles}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

constexpr int kRowPixels = 1920;  // one 4K row halved

struct Rows {
  std::vector<uint8_t> upper = std::vector<uint8_t>(kRowPixels * 8, 0x31);
  std::vector<uint8_t> lower = std::vector<uint8_t>(kRowPixels * 8, 0xC7);
  std::vector<uint8_t> dst = std::vector<uint8_t>(kRowPixels * 4);
};

using AvgRowFn = void (*)(std::span<uint8_t>, std::span<const uint8_t>, std::span<const uint8_t>, int);

double AvgRowSeconds(Rows& r, AvgRowFn fn) {
  return SecondsPerCall([&] { fn(r.dst, r.upper, r.lower, kRowPixels); benchmark::ClobberMemory(); }, 2000);
}

void AvgRows(benchmark::State& state, AvgRowFn fn) {
  Rows r;
  for (auto _ : state) {
    fn(r.dst, r.upper, r.lower, kRowPixels);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRowPixels * 16);
  state.counters["x_portable"] = AvgRowSeconds(r, fn) / AvgRowSeconds(r, Avg2x2RowPortable);
}

void BM_Avg2x2RowPortable(benchmark::State& state) { AvgRows(state, Avg2x2RowPortable); }
void BM_Avg2x2Row(benchmark::State& state) { AvgRows(state, Avg2x2Row); }
BENCHMARK(BM_Avg2x2RowPortable);
BENCHMARK(BM_Avg2x2Row);

void BM_Halve4K(benchmark::State& state) {
  const testimages::TestImage& src = Frame(kSizes[2]);
  std::vector<uint8_t> out(static_cast<size_t>(1920) * 1080 * 4);
  MutableImageView dst{out.data(), 1920, 1080, 1920 * 4};
  auto halve = [&] { ScaleBgraInto(src.View(), dst); benchmark::ClobberMemory(); };
  for (auto _ : state) halve();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(FrameBytes(kSizes[2])));
  state.counters["x_memcpy_src"] = SecondsPerCall(halve) / MemcpySeconds(FrameBytes(kSizes[2]));
}
BENCHMARK(BM_Halve4K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
