// Tile encoding, selection and planning beside baselines measured in the same run, reported as
// counters that read the same on any machine:
// - encoding one tile on the LZ4 path against raw LZ4_compress_fast_extState on the same packed
//   bytes, and on the JPEG path (qualities 60, 75, 90) against raw tjCompress2 on the same packed
//   tiles with the same settings; of_raw is the share of the raw call's throughput (goal ≥ 0.85),
//   with the row copy (LZ4) or the LZ4 try every tile gets first (JPEG) shown beside it;
// - SelectWithinBudget over a whole 1080p frame with 1, 2, 4 and 8 encoder threads, with and
//   without a byte budget: speed-up over one thread, and the pool's own cost per frame (the same
//   selection with an encoder that does nothing);
// - PlanSend + SortPlan + InkFramePrefix + PropagateDerived at 4K, 16384² and 40000² against a
//   loop that only reads the same hash and grade arrays.
// Case and baseline alternate in rounds and each keeps its best round, so a busy neighbour on the
// machine inflates neither.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "src/parallel/parallel_testing.h"
#include "src/streamer/bgra.h"
#include "src/streamer/planning.h"
#include "src/streamer/tile_encoder.h"
#include "src/streamer/tile_state.h"
#include "testing/test_images.h"

namespace {

using namespace zorvik::streamer;
using Bytes = std::vector<uint8_t>;
using testimages::TestImage;

// Best seconds per call of `subject` and of `base`, measured in alternating rounds.
template <class F, class G>
std::pair<double, double> PairedSeconds(F&& subject, G&& base, int calls, int rounds = 7) {
  auto time = [&](auto& fn) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
  };
  subject();
  base();
  double s = 1e9, b = 1e9;
  for (int r = 0; r < rounds; ++r) {
    s = std::min(s, time(subject));
    b = std::min(b, time(base));
  }
  return {s, b};
}

template <class F>
double BestSeconds(F&& fn, int calls) {
  return PairedSeconds(fn, [] {}, calls).first;
}

// A picture with mild grain on smooth shading, as photographs and video give: too busy for LZ4.
TestImage Photo(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  TestImage img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int grain = static_cast<int>(rng() % 17) - 8;
      auto c = [&](int v) { return static_cast<uint32_t>(std::clamp(v + grain, 0, 255)); };
      img.Set(x, y, c(x / 5 + y / 7) | c(128 + (x - y) / 9) << 8 | c(255 - y / 4) << 16 | 0xFF000000u);
    }
  }
  return img;
}

TestImage Flat(int w, int h) {
  TestImage img(w, h);
  testimages::FillRect(img, 0, 0, w, h, 0xFFE8E4E0u);
  return img;
}

enum Class { kFlat, kDesktop, kText, kPhoto, kNoise };
const char* const kClassNames[] = {"flat", "desktop", "text", "photo", "noise"};

// One class of tiles: the level-0 tiles of a 1024 × 1024 picture that take the path asked for.
struct TileSet {
  TestImage img;
  LevelBuffers bufs;
  PyramidBuild build;
  std::vector<PlannedTile> tiles;
  std::vector<Bytes> packed;
};

Bytes Packed(ImageView v, int tx, int ty) {
  Bytes out;
  for (int y = 0; y < kTileSize; ++y) {
    const uint8_t* row = v.pix + static_cast<size_t>(ty * kTileSize + y) * v.stride + tx * kTileSize * 4;
    out.insert(out.end(), row, row + kTileSize * 4);
  }
  return out;
}

const TileSet& Tiles(Class c, bool lz4_path) {
  static std::map<int, std::unique_ptr<TileSet>> sets;
  auto& s = sets[c * 2 + (lz4_path ? 1 : 0)];
  if (s) return *s;
  s = std::make_unique<TileSet>();
  switch (c) {
    case kFlat: s->img = Flat(1024, 1024); break;
    case kDesktop: s->img = testimages::Desktop(1024, 1024, 7); break;
    case kText: s->img = testimages::TextStrokes(1024, 1024, 7); break;
    case kPhoto: s->img = Photo(1024, 1024, 7); break;
    case kNoise: s->img = testimages::Noise(1024, 1024, 7); break;
  }
  s->build = BuildPyramidHashed(s->img.View(), kLevelLimit, 1, s->bufs, nullptr, {}, false);
  std::vector<char> dst(kLz4OutputLimit);
  for (int ty = 0; ty < 8; ++ty) {
    for (int tx = 0; tx < 8; ++tx) {
      Bytes p = Packed(s->img.View(), tx, ty);
      const int n = LZ4_compress_default(reinterpret_cast<const char*>(p.data()), dst.data(),
                                         static_cast<int>(p.size()), kLz4OutputLimit);
      if ((n > 0 && n < kLz4OutputLimit) != lz4_path) continue;
      s->tiles.push_back({0, static_cast<uint16_t>(tx), static_cast<uint16_t>(ty), s->build.hashes->Get(0, tx, ty)});
      s->packed.push_back(std::move(p));
    }
  }
  return *s;
}

// Raw LZ4_compress_fast_extState over the set's packed tiles, as the encoder calls it.
class RawLz4 {
 public:
  explicit RawLz4(const TileSet& s) : s_(s), state_((static_cast<size_t>(LZ4_sizeofState()) + 7) / 8), dst_(kLz4OutputLimit) {}
  void operator()() {
    for (const Bytes& p : s_.packed) {
      benchmark::DoNotOptimize(LZ4_compress_fast_extState(state_.data(), reinterpret_cast<const char*>(p.data()),
                                                          dst_.data(), static_cast<int>(p.size()), kLz4OutputLimit, 1));
    }
  }

 private:
  const TileSet& s_;
  std::vector<uint64_t> state_;
  std::vector<char> dst_;
};

// Raw tjCompress2 over the set's packed tiles with the encoder's settings.
class RawJpeg {
 public:
  RawJpeg(const TileSet& s, int quality)
      : s_(s), quality_(quality), tj_(tjInitCompress()), jpg_(tjBufSize(kTileSize, kTileSize, TJSAMP_420)) {}
  ~RawJpeg() { tjDestroy(tj_); }
  void operator()() {
    for (const Bytes& p : s_.packed) {
      unsigned char* buf = jpg_.data();
      unsigned long size = jpg_.size();  // NOLINT(runtime/int)
      benchmark::DoNotOptimize(tjCompress2(tj_, p.data(), kTileSize, kTileSize * 4, kTileSize, TJPF_BGRX, &buf, &size,
                                           TJSAMP_420, quality_, TJFLAG_NOREALLOC));
    }
  }

 private:
  const TileSet& s_;
  int quality_;
  tjhandle tj_;
  Bytes jpg_;
};

// Copying each tile's rows into one buffer, as the encoder does before LZ4 and TurboJPEG read it.
double PackSecondsPerTile(const TileSet& s) {
  Bytes raw(static_cast<size_t>(kTileSize) * kTileSize * 4);
  const ImageView v = s.img.View();
  auto pack = [&] {
    for (const PlannedTile& t : s.tiles) {
      for (int y = 0; y < kTileSize; ++y) {
        std::memcpy(raw.data() + y * kTileSize * 4,
                    v.pix + static_cast<size_t>(t.tile_y * kTileSize + y) * v.stride + t.tile_x * kTileSize * 4,
                    kTileSize * 4);
      }
      benchmark::ClobberMemory();
    }
  };
  return BestSeconds(pack, 10) / static_cast<double>(s.tiles.size());
}

// Turning each tile into the RGBA image a JPEG encoder without BGRX input would read.
double RGBASecondsPerTile(const TileSet& s) {
  const ImageView v = s.img.View();
  auto convert = [&] {
    for (const PlannedTile& t : s.tiles) {
      benchmark::DoNotOptimize(BgraTileToRgba(v, t.tile_x * kTileSize, t.tile_y * kTileSize, kTileSize, kTileSize));
    }
  };
  return BestSeconds(convert, 10) / static_cast<double>(s.tiles.size());
}

// Encodes the set as selection does, beside `raw` on the same packed tiles. The parts that are
// not the raw call are reported too: the row copy, and on the JPEG path the LZ4 attempt every
// tile gets first.
template <class Raw>
void EncodeCase(benchmark::State& state, const TileSet& s, const EncodeParams& params, Raw& raw, int calls,
                bool jpeg_path) {
  EncodeScratch scratch;
  EncodedTile out;
  int lz4_tiles = 0;
  auto encode = [&] {
    lz4_tiles = 0;
    for (const PlannedTile& t : s.tiles) {
      out = EncodedTile{};
      LibraryTileEncoder().Encode(s.build.pyramid, t, params, scratch, out);
      lz4_tiles += out.encoding == zorvik::protocol::kEncodingLz4 ? 1 : 0;
      benchmark::DoNotOptimize(out.frags.Size());
    }
  };
  for (auto _ : state) encode();
  const auto [seconds, raw_seconds] = PairedSeconds(encode, raw, calls);
  const double n = static_cast<double>(s.tiles.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.tiles.size() * s.packed[0].size()));
  state.counters["of_raw"] = raw_seconds / seconds;
  state.counters["us_tile"] = seconds * 1e6 / n;
  state.counters["raw_us_tile"] = raw_seconds * 1e6 / n;
  state.counters["tiles"] = n;
  state.counters["lz4_tiles"] = lz4_tiles;
  const double pack = PackSecondsPerTile(s);
  state.counters["pack_us_tile"] = pack * 1e6;
  if (jpeg_path) {
    // Every tile is tried as LZ4 first; on grainy content that try costs about as much as the
    // JPEG. The share of raw JPEG plus that try shows what the encoder adds beyond both.
    RawLz4 attempt(s);
    const double lz4_try = BestSeconds(attempt, calls) / n;
    state.counters["lz4_try_us_tile"] = lz4_try * 1e6;
    state.counters["of_raw_and_try"] = (raw_seconds + lz4_try * n) / seconds;
    // The RGBA copy TurboJPEG would need if it did not read the packed tile as BGRX.
    state.counters["rgba_us_tile"] = RGBASecondsPerTile(s) * 1e6;
  } else {
    // On flat content LZ4 runs at copy speed, so the row copy alone costs as much as the call.
    state.counters["of_raw_and_copy"] = (raw_seconds + pack * n) / seconds;
  }
}

void BM_EncodeLZ4(benchmark::State& state) {
  const TileSet& s = Tiles(static_cast<Class>(state.range(0)), true);
  if (s.tiles.empty()) {
    state.SkipWithError("no tile of this class takes the LZ4 path");
    return;
  }
  RawLz4 raw(s);
  EncodeCase(state, s, {}, raw, 20, false);
  state.SetLabel(kClassNames[state.range(0)]);
}
BENCHMARK(BM_EncodeLZ4)->DenseRange(kFlat, kText)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EncodeJPEG(benchmark::State& state) {
  const TileSet& s = Tiles(static_cast<Class>(state.range(0)), false);
  const int quality = static_cast<int>(state.range(1));
  if (s.tiles.empty()) {
    state.SkipWithError("no tile of this class takes the JPEG path");
    return;
  }
  RawJpeg raw(s, quality);
  EncodeCase(state, s, {.quality = static_cast<uint8_t>(quality)}, raw, 3, true);
  state.SetLabel(kClassNames[state.range(0)]);
}
BENCHMARK(BM_EncodeJPEG)
    ->ArgsProduct({{kPhoto, kNoise}, {60, 75, 90}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A 1080p desktop frame's level 0 and 1 as one plan.
struct SelectFrame {
  TestImage img = testimages::Desktop(1920, 1080, 3);
  LevelBuffers bufs;
  PyramidBuild build;
  std::vector<PlannedTile> plan;
  SelectFrame() {
    build = BuildPyramidHashed(img.View(), kLevelLimit, 2, bufs, nullptr, {}, false);
    for (int l = 0; l < 2; ++l) {
      const GridDim g = build.pyramid.GridDims(l);
      for (int y = 0; y < g.rows; ++y) {
        for (int x = 0; x < g.cols; ++x) {
          plan.push_back({static_cast<uint8_t>(l), static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                          build.hashes->Get(l, x, y)});
        }
      }
    }
  }
};

// An encoder that does nothing: what remains is the pool and the selection itself.
class NullEncoder final : public TileEncoder {
 public:
  void Encode(const Pyramid&, const PlannedTile&, const EncodeParams&, EncodeScratch&, EncodedTile&) const override {}
};

void BM_Select(benchmark::State& state) {
  static const SelectFrame f;
  const int threads = static_cast<int>(state.range(0));
  const size_t budget = static_cast<size_t>(state.range(1));
  const EncodeParams params{.quality = 75};
  size_t selected = 0;
  auto select = [&](int t, const TileEncoder& enc) {
    zorvik::parallel::SetProcessorsForTesting(2 * t);  // half the processors encode
    auto s = SelectWithinBudget(f.build.pyramid, f.plan, params, budget, enc);
    if (&enc == &LibraryTileEncoder()) selected = s->selected.size();
  };
  for (auto _ : state) select(threads, LibraryTileEncoder());
  const auto [seconds, one_thread] =
      PairedSeconds([&] { select(threads, LibraryTileEncoder()); }, [&] { select(1, LibraryTileEncoder()); }, 2);
  const NullEncoder null;
  const auto [pool, pool_one] = PairedSeconds([&] { select(threads, null); }, [&] { select(1, null); }, 50);
  zorvik::parallel::SetProcessorsForTesting(0);
  state.counters["speedup"] = one_thread / seconds;
  state.counters["pool_us_frame"] = pool * 1e6;
  state.counters["pool_us_frame_1thread"] = pool_one * 1e6;
  state.counters["plan"] = static_cast<double>(f.plan.size());
  state.counters["selected"] = static_cast<double>(selected);
}
BENCHMARK(BM_Select)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 196608}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Current and held hashes of a huge grid: the device holds everything, then 5 % of the level-0
// tiles and their ancestors change, and the tiles around the pen in the middle. Watches: the whole screen at level 0 and at level 2.
struct PlanGrid {
  std::vector<GridDim> grids;
  LevelHashes cur;
  TileState held;
  std::vector<WatchRect> watches;

  explicit PlanGrid(int side_w, int side_h) {
    for (Extent e : LevelExtents(side_w, side_h, kLevelLimit)) grids.push_back(GridOf(e));
    cur = LevelHashes(grids);
    held = TileState(grids);
    std::mt19937_64 rng(5);
    for (int l = 0; l < cur.NumLevels(); ++l) {
      for (uint64_t& h : cur.Values(l)) h = rng() | 1;
      for (int y = 0; y < grids[l].rows; ++y) {
        for (int x = 0; x < grids[l].cols; ++x) held.MarkHeld(l, x, y, cur.Get(l, x, y), kGradeLossless);
      }
    }
    const int pen_x = grids[0].cols / 2, pen_y = grids[0].rows / 2;
    for (int y = 0; y < grids[0].rows; ++y) {
      for (int x = 0; x < grids[0].cols; ++x) {
        const bool at_pen = std::abs(x - pen_x) + std::abs(y - pen_y) <= 2;  // the pen is drawing there
        if (!at_pen && rng() % 20 != 0) continue;
        for (int l = 0; l < cur.NumLevels(); ++l) cur.Set(l, x >> l, y >> l, rng() | 1);
      }
    }
    watches = {{0, 0, 0, 0, grids[0].cols, grids[0].rows}, {1, 2, 0, 0, grids[2].cols, grids[2].rows}};
  }
};

void BM_Plan(benchmark::State& state) {
  const int side_w = static_cast<int>(state.range(0)), side_h = static_cast<int>(state.range(1));
  PlanGrid g(side_w, side_h);
  PlanScratch scratch;
  const int pen_x = g.grids[0].cols / 2, pen_y = g.grids[0].rows / 2;
  size_t planned = 0, ink = 0;
  auto plan = [&] {
    std::vector<PlannedTile> p = PlanSend(g.watches, g.cur, g.held, scratch);
    SortPlan(p, pen_x, pen_y);
    ink = InkFramePrefix(p, pen_x, pen_y);
    g.held.PropagateDerived(g.cur);
    planned = p.size();
  };
  // Reads what planning reads: the current and held hashes and the grades of every level.
  auto read = [&] {
    uint64_t sum = 0;
    for (int l = 0; l < g.cur.NumLevels(); ++l) {
      const auto c = g.cur.Values(l);
      const auto h = g.held.HeldLevel(l);
      const auto gr = g.held.GradeLevel(l);
      for (size_t i = 0; i < c.size(); ++i) sum += (c[i] ^ h[i]) + gr[i];
    }
    benchmark::DoNotOptimize(sum);
  };
  for (auto _ : state) plan();
  const auto [seconds, read_seconds] = PairedSeconds(plan, read, 5);
  size_t tiles = 0;
  for (const GridDim& d : g.grids) tiles += static_cast<size_t>(d.cols) * d.rows;
  state.counters["x_read"] = seconds / read_seconds;
  state.counters["ms_frame"] = seconds * 1e3;
  state.counters["tiles"] = static_cast<double>(tiles);
  state.counters["planned"] = static_cast<double>(planned);
  state.counters["ink"] = static_cast<double>(ink);
}
BENCHMARK(BM_Plan)
    ->Args({3840, 2160})
    ->Args({16384, 16384})
    ->Args({40000, 40000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
