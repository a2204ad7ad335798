/*
 * Checks the tile encoder end to end and its selection rules. Most tests build a real pyramid from
 * a test picture and run SelectWithinBudget. They then rebuild what a device would receive for the
 * frame (SCREEN_CONFIG, the selected tiles' fragments, FRAME_END) and decode it with the simulated
 * device decoder, comparing the painted pixels with the pyramid's. SizedEncoder replaces the real
 * compressors where only payload lengths matter, so the budget, batching and error rules can be
 * checked. Processors fixes the processor count for a test, which sets how many threads encode and
 * how large each budgeted batch is.
 */
#include "src/streamer/tile_encoder.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <turbojpeg.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/net/socket_stream.h"
#include "src/parallel/parallel_testing.h"
#include "src/protocol/framing.h"
#include "src/protocol/messages.h"
#include "testing/device_sim/tile_decoder.h"
#include "testing/recording_writer.h"
#include "testing/test_images.h"

namespace zorvik::streamer {
namespace {

using Bytes = std::vector<uint8_t>;
using testimages::TestImage;

// Sets the processor count the encoder plans with for one test.
class Processors {
 public:
  // The encoder uses half this count, 1 to 8, as its thread count and batch size: 8 gives four
  // threads, 16 gives eight, 1 gives one.
  explicit Processors(int n) { parallel::SetProcessorsForTesting(n); }
  // Resetting to 0 when the object goes keeps one test's count from reaching the next.
  ~Processors() { parallel::SetProcessorsForTesting(0); }
};

// A picture and its pyramid from the real build.
struct PyramidFrame {
  // The pyramid is built over views of img and bufs, so the struct is built in place behind a
  // unique_ptr and never moved afterwards.
  TestImage img;
  LevelBuffers bufs;
  PyramidBuild build;
  const Pyramid& pyr() const { return build.pyramid; }
};

std::unique_ptr<PyramidFrame> Build(TestImage img, int depth) {
  auto f = std::make_unique<PyramidFrame>();
  f->img = std::move(img);
  // Levels past `depth` still have a grid and hashes but no pixels, as the level-3 tiles of the
  // first test show.
  f->build = BuildPyramidHashed(f->img.View(), kLevelLimit, depth, f->bufs, nullptr, {}, false);
  return f;
}

// Every tile of the levels below `levels`, in plan order.
std::vector<PlannedTile> AllTiles(const PyramidFrame& f, int levels) {
  // Level by level, then rows top to bottom, then columns left to right, each tile carrying the
  // hash its build recorded.
  std::vector<PlannedTile> plan;
  for (int l = 0; l < std::min(levels, f.pyr().NumLevels()); ++l) {
    const GridDim g = f.pyr().GridDims(l);
    for (int y = 0; y < g.rows; ++y) {
      for (int x = 0; x < g.cols; ++x) {
        plan.push_back({static_cast<uint8_t>(l), static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                        f.build.hashes->Get(l, x, y)});
      }
    }
  }
  return plan;
}

PlannedTile At(const PyramidFrame& f, int l, int x, int y) {
  return {static_cast<uint8_t>(l), static_cast<uint16_t>(x), static_cast<uint16_t>(y), f.build.hashes->Get(l, x, y)};
}

Bytes PayloadOf(const TileFragments& frags) {
  Bytes out;
  // Each fragment begins with the SCREEN_TILE header: dropping it and joining the rest gives back
  // the whole LZ4 block or JPEG file.
  for (size_t i = 0; i < frags.Count(); ++i) {
    const auto m = frags.Message(i);
    out.insert(out.end(), m.begin() + protocol::kScreenTileHeaderLen, m.end());
  }
  return out;
}

// The packed BGRA bytes of a tile of a level.
Bytes TilePixels(const PyramidFrame& f, int l, int x, int y) {
  // This mirrors the encoder's packing, edge tiles clipped: at 1000 wide the column-7 tile is 1000
  // − 896 = 104 pixels.
  const ImageView v = *f.pyr().Level(l);
  const int px = x * kTileSize, py = y * kTileSize;
  const int tw = std::min(kTileSize, v.width - px), th = std::min(kTileSize, v.height - py);
  Bytes out;
  for (int r = 0; r < th; ++r) {
    const uint8_t* row = v.pix + static_cast<size_t>(py + r) * v.stride + static_cast<size_t>(px) * 4;
    out.insert(out.end(), row, row + tw * 4);
  }
  return out;
}

// The same tile as the decoder painted it.
Bytes CanvasTile(const device_sim::TileDecoder& dec, int l, int x, int y) {
  const auto& c = dec.CanvasAt(l);
  const int px = x * kTileSize, py = y * kTileSize;
  const int tw = std::min(kTileSize, c.width - px), th = std::min(kTileSize, c.height - py);
  Bytes out;
  for (int r = 0; r < th; ++r) {
    // The decoder's canvas has no row padding: its rows are width × 4 bytes apart.
    const uint8_t* row = c.bgra.data() + (static_cast<size_t>(py + r) * c.width + px) * 4;
    out.insert(out.end(), row, row + tw * 4);
  }
  return out;
}

// The largest difference between the two pictures' mean blue, green and red: JPEG keeps the mean
// colour of a tile closely even where it cannot keep its noise, and a tile painted in the wrong
// place or with red and blue swapped moves it.
double MeanColourDifference(const Bytes& a, const Bytes& b) {
  double worst = 0;
  // Bytes 0, 1 and 2 of every 4 are blue, green and red, and alpha is skipped. Each sum is divided
  // by a's pixel count, so a tile whose blue is one higher everywhere gives 1.0.
  for (size_t c = 0; c < 3; ++c) {
    double sa = 0, sb = 0;
    for (size_t i = c; i < a.size() && i < b.size(); i += 4) {
      sa += a[i];
      sb += b[i];
    }
    worst = std::max(worst, std::abs(sa - sb) / static_cast<double>(a.size() / 4));
  }
  return worst;
}

// What a device receives for one frame: SCREEN_CONFIG, the selected tiles' fragments, FRAME_END.
std::vector<Bytes> FrameMessages(const PyramidFrame& f, Selection& s, uint16_t seq) {
  std::vector<Bytes> out;
  out.push_back(EncodeScreenConfig(static_cast<uint16_t>(f.img.width), static_cast<uint16_t>(f.img.height),
                                   static_cast<uint8_t>(f.pyr().NumLevels()), 9));
  std::vector<protocol::FrameTile> sent;
  for (EncodedTile& t : s.selected) {
    // Every tile's fragments get the frame's tile count before they are copied, since the copies
    // are what the decoder receives.
    t.frags.SetTilesInFrame(static_cast<uint16_t>(s.selected.size()));
    for (size_t i = 0; i < t.frags.Count(); ++i) out.emplace_back(t.frags.Message(i).begin(), t.frags.Message(i).end());
    sent.push_back(t.tile);
  }
  // FRAME_END names every sent tile, which is what lets the decoder's Lacking report tiles that
  // never arrived.
  for (auto& m : EncodeFrameEnds(seq, sent)) out.push_back(std::move(m));
  return out;
}

void Decode(device_sim::TileDecoder& dec, const std::vector<Bytes>& messages) {
  for (const Bytes& m : messages) {
    // ASSERT_TRUE in this void helper returns only from the helper; the calling test goes on and
    // is marked failed.
    auto r = dec.Receive(m);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
}

Selection Select(const PyramidFrame& f, std::span<const PlannedTile> plan, EncodeParams p,
                 size_t budget = 0) {
  // A failed selection is reported here and turned into an empty Selection, so the caller's size
  // checks fail rather than dereference an error.
  auto s = SelectWithinBudget(f.pyr(), plan, p, budget);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? std::move(*s) : Selection{};
}

// A flat picture whose tile (0, 0) has noise in its first `rows` rows: its LZ4 block is a little
// more than rows × 512 bytes.
TestImage PartlyNoisy(int w, int h, int rows, uint32_t seed) {
  TestImage img(w, h);
  std::mt19937 rng(seed);
  // The noise covers at most tile (0, 0)'s 128 columns, and each noisy row is 128 × 4 = 512 bytes
  // LZ4 cannot shrink: 25 rows give about 12.8 KB, 80 rows about 41 KB.
  testimages::FillRect(img, 0, 0, w, h, 0xFF336699u);
  testimages::FillNoise(img, rng, 0, 0, std::min(w, kTileSize), rows);
  return img;
}

int RawLz4Size(const Bytes& pixels, int capacity) {
  Bytes out(static_cast<size_t>(capacity));
  // LZ4_compress_default runs at acceleration 1, as the encoder does, so this is the length of the
  // block the encoder makes; 0 when it does not fit `capacity`.
  return LZ4_compress_default(reinterpret_cast<const char*>(pixels.data()), reinterpret_cast<char*>(out.data()),
                              static_cast<int>(pixels.size()), capacity);
}

// 1000 × 700: right-edge tiles 104 wide, bottom ones 60 high; levels 500 × 350, 250 × 175 and
// 125 × 88, of which the last has no pixels at depth 3.
TEST(TileEncoder, TilesDecodeToThePyramidsPixels) {
  // Eight processors: four encoder threads.
  Processors p(8);
  const std::unique_ptr<PyramidFrame> frames[] = {Build(testimages::Desktop(1000, 700, 11, 12), 3),
                                           Build(testimages::TextStrokes(1000, 700, 5), 3)};
  int lz4 = 0, jpeg = 0;
  for (const auto& f : frames) {
    ASSERT_EQ(f->pyr().NumLevels(), 4);
    // Four levels are planned, level 3 included, although it has no pixels.
    const std::vector<PlannedTile> plan = AllTiles(*f, 4);
    Selection s = Select(*f, plan, {.seq = 3, .quality = 75});
    // Level 3 has no pixels this frame: its tiles are neither sent nor refused.
    EXPECT_EQ(s.selected.size(), AllTiles(*f, 3).size());
    EXPECT_TRUE(s.refused.empty());
    device_sim::TileDecoder dec;
    Decode(dec, FrameMessages(*f, s, 3));
    EXPECT_EQ(dec.Incomplete(), 0u);
    auto ends = dec.TakeFrameEnds();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(dec.Lacking(ends[0]).empty());
    const auto decoded = dec.TakeDecoded();
    ASSERT_EQ(decoded.size(), s.selected.size());
    int edges = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
      const auto& d = decoded[i];
      const EncodedTile& t = s.selected[i];
      SCOPED_TRACE("tile " + std::to_string(d.tile.level) + " " + std::to_string(d.tile.x) + " " +
                   std::to_string(d.tile.y));
      ASSERT_EQ(d.tile.x, t.tile.tile_x);
      EXPECT_EQ(d.encoding, t.encoding);
      EXPECT_EQ(t.hash, f->build.hashes->Get(t.tile.level, t.tile.tile_x, t.tile.tile_y));
      const Bytes want = TilePixels(*f, d.tile.level, d.tile.x, d.tile.y);
      EXPECT_EQ(static_cast<size_t>(d.width) * d.height * 4, want.size());
      if (d.width < kTileSize || d.height < kTileSize) ++edges;
      if (d.encoding == protocol::kEncodingLz4) {
        ++lz4;
        EXPECT_EQ(t.grade, kGradeLossless);
        EXPECT_EQ(CanvasTile(dec, d.tile.level, d.tile.x, d.tile.y), want);
      } else {
        ++jpeg;
        EXPECT_EQ(t.grade, kGradeLossy);
        EXPECT_LT(MeanColourDifference(CanvasTile(dec, d.tile.level, d.tile.x, d.tile.y), want), 2.0);
      }
    }
    // Level 0 alone has 8 + 6 − 1 = 13 clipped tiles: its column 7 and its row 5.
    EXPECT_GT(edges, 5);
    // Level 0's rightmost tiles are 104 pixels wide, its bottom tiles 60 high.
    for (const auto& d : decoded) {
      if (d.tile.level == 0 && d.tile.x == 7) {
        EXPECT_EQ(d.width, 104);
      }
      if (d.tile.level == 0 && d.tile.y == 5) {
        EXPECT_EQ(d.height, 60);
      }
    }
  }
  // These are counted over both pictures together.
  EXPECT_GT(lz4, 20);  // both ways were taken
  EXPECT_GT(jpeg, 3);
}

TEST(TileEncoder, NoiseGoesAsJpegAtTheFramesQualityAndANarrowNoiseEdgeAsLZ4) {
  Processors p(1);
  // At 130 × 129, tile (0, 0) is a full 128 × 128, (1, 0) is 2 × 128, (1, 1) is 2 × 1 and (0, 1)
  // is 128 × 1.
  auto f = Build(testimages::Noise(130, 129, 3), 1);
  const std::vector<PlannedTile> plan = {At(*f, 0, 0, 0), At(*f, 0, 1, 0), At(*f, 0, 1, 1), At(*f, 0, 0, 1)};
  // The full tile's 65536 bytes of noise overflow LZ4's 16384-byte buffer, so the block length is
  // 0 and the quality stays at 60 instead of being raised to 90.
  Selection s = Select(*f, plan, {.quality = 60});
  ASSERT_EQ(s.selected.size(), 4u);
  EXPECT_EQ(s.selected[0].encoding, protocol::kEncodingJpeg);
  EXPECT_EQ(s.selected[0].quality, 60);
  // 2 × 128, 2 × 1 and 128 × 1 pixels of noise: LZ4 makes them a little larger, and still they go
  // losslessly, never to be refined.
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.selected[i].encoding, protocol::kEncodingLz4);
    const Bytes pixels = TilePixels(*f, 0, plan[i].tile_x, plan[i].tile_y);
    EXPECT_GT(PayloadOf(s.selected[i].frags).size(), pixels.size());
  }
  device_sim::TileDecoder dec;
  Decode(dec, FrameMessages(*f, s, 0));
  EXPECT_EQ(CanvasTile(dec, 0, 1, 0), TilePixels(*f, 0, 1, 0));
  EXPECT_EQ(CanvasTile(dec, 0, 1, 1), TilePixels(*f, 0, 1, 1));
  EXPECT_EQ(CanvasTile(dec, 0, 0, 1), TilePixels(*f, 0, 0, 1));
}

TEST(TileEncoder, QualityAndTheLZ4Cap) {
  Processors p(1);
  auto f = Build(PartlyNoisy(256, 128, 25, 8), 1);
  const Bytes pixels = TilePixels(*f, 0, 0, 0);
  // With 25 noisy rows the block is about 12.8 KB, between the slow-link cap of 11264 and the
  // ordinary 16384.
  const int n = RawLz4Size(pixels, kLz4OutputLimit);
  ASSERT_GE(n, 11264);  // the lowered cap of slow links does not fit it, the ordinary one does
  ASSERT_LT(n, kLz4OutputLimit);
  auto noise = Build(testimages::Noise(128, 128, 4), 1);

  struct Case {
    const char* name;
    const PyramidFrame* frame;
    uint8_t quality;
    int cap;
    uint8_t encoding;
    uint8_t used_quality;
  };
  // With cap n the block is not shorter than the cap, so JPEG follows; the block did fit 16384, so
  // a quality of 60 or 40 is raised to 90. A noise block does not fit at all, so its quality is
  // only clamped.
  const Case cases[] = {
      {"a block as long as the cap goes as JPEG, quality raised", f.get(), 60, n, protocol::kEncodingJpeg, 90},
      {"the slow links' cap", f.get(), 40, 11264, protocol::kEncodingJpeg, 90},
      {"a block shorter than the cap goes as LZ4", f.get(), 60, n + 1, protocol::kEncodingLz4, 0},
      {"the ordinary cap", f.get(), 60, kLz4OutputLimit, protocol::kEncodingLz4, 0},
      {"a cap of 0 counts as 16384", f.get(), 60, 0, protocol::kEncodingLz4, 0},
      {"a cap above 16384 counts as 16384", f.get(), 60, 100000, protocol::kEncodingLz4, 0},
      {"a quality above 90 is kept", f.get(), 95, n, protocol::kEncodingJpeg, 95},
      {"noise keeps the frame's quality", noise.get(), 60, 11264, protocol::kEncodingJpeg, 60},
      {"quality 0 counts as 1", noise.get(), 0, kLz4OutputLimit, protocol::kEncodingJpeg, 1},
      {"quality above 100 counts as 100", noise.get(), 255, kLz4OutputLimit, protocol::kEncodingJpeg, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlannedTile tile = At(*c.frame, 0, 0, 0);
    Selection s = Select(*c.frame, std::span(&tile, 1), {.quality = c.quality, .lz4_cap = c.cap});
    ASSERT_EQ(s.selected.size(), 1u);
    const EncodedTile& t = s.selected[0];
    EXPECT_EQ(t.encoding, c.encoding);
    EXPECT_EQ(t.quality, c.used_quality);
    EXPECT_EQ(t.grade, c.encoding == protocol::kEncodingLz4 ? kGradeLossless : kGradeLossy);
    if (c.encoding == protocol::kEncodingLz4) {
      // Same packed pixels, same acceleration: the sent block is exactly n bytes.
      EXPECT_EQ(PayloadOf(t.frags).size(), static_cast<size_t>(n));
    }
    device_sim::TileDecoder dec;
    Decode(dec, FrameMessages(*c.frame, s, 0));
    ASSERT_EQ(dec.TakeDecoded().size(), 1u);
  }
}

// The encoder hands TurboJPEG the packed BGRA tile as BGRX; the file must be the one the tile
// converted to RGBA would give.
TEST(TileEncoder, JpegOfTheBGRXTileIsTheJpegOfItsRGBAForm) {
  Processors p(1);
  const std::unique_ptr<PyramidFrame> frames[] = {Build(testimages::Desktop(700, 300, 2), 2),
                                           Build(testimages::TextStrokes(700, 300, 9), 2),
                                           Build(testimages::Noise(300, 200, 6), 2)};
  // A separate reference compressor, so nothing is shared with the encoder's own handle.
  tjhandle tj = tjInitCompress();
  ASSERT_NE(tj, nullptr);
  int compared = 0;
  for (const auto& f : frames) {
    const std::vector<PlannedTile> plan = AllTiles(*f, 2);
    for (uint8_t quality : {40, 75, 90}) {
      // Cap 1: nothing goes as LZ4.
      Selection s = Select(*f, plan, {.quality = quality, .lz4_cap = 1});
      ASSERT_EQ(s.selected.size(), plan.size());
      for (const EncodedTile& t : s.selected) {
        ASSERT_EQ(t.encoding, protocol::kEncodingJpeg);
        const ImageView v = *f->pyr().Level(t.tile.level);
        const int px = t.tile.tile_x * kTileSize, py = t.tile.tile_y * kTileSize;
        const int tw = std::min(kTileSize, v.width - px), th = std::min(kTileSize, v.height - py);
        screen::Image rgba = BgraTileToRgba(v, px, py, tw, th);
        unsigned char* out = nullptr;
        unsigned long size = 0;  // NOLINT(runtime/int)
        // Flags 0 let TurboJPEG allocate the output, which tjFree releases after the comparison.
        ASSERT_EQ(tjCompress2(tj, rgba.pix.data(), tw, rgba.stride, th, TJPF_RGBA, &out, &size,
                              TJSAMP_420, t.quality, 0),
                  0);
        EXPECT_EQ(PayloadOf(t.frags), Bytes(out, out + size));
        tjFree(out);
        ++compared;
      }
    }
  }
  tjDestroy(tj);
  EXPECT_GT(compared, 30);
}

TEST(TileEncoder, RefinementIsLosslessOrRefused) {
  Processors p(8);
  // At depth 2, level 0 (1000 × 300) and level 1 (500 × 150) have pixels; level 2 (250 × 75) has
  // none.
  auto f = Build(PartlyNoisy(1000, 300, 80, 21), 2);  // tile (0, 0): a block of about 41 KB
  auto noise = Build(testimages::Noise(300, 300, 1), 1);
  const std::vector<PlannedTile> plan = {At(*f, 0, 0, 0), At(*f, 0, 3, 1), At(*f, 1, 0, 0), At(*f, 2, 0, 0),
                                         {0, 9, 0, 5}};
  Selection s = Select(*f, plan, {.seq = 12, .quality = 50, .refine = true});
  // Level 2 has no pixels at depth 2, and column 9 lies outside level 0: both refused.
  ASSERT_EQ(s.selected.size(), 3u);
  EXPECT_EQ(s.refused, (std::vector<protocol::FrameTile>{{2, 0, 0}, {0, 9, 0}}));
  for (const EncodedTile& t : s.selected) {
    EXPECT_EQ(t.encoding, protocol::kEncodingLz4);
    EXPECT_EQ(t.grade, kGradeLossless);
  }
  // The 80 noisy rows give about 41 KB, above the 16384 allowed an ordinary tile but within the
  // 65535 of a refinement.
  EXPECT_GT(PayloadOf(s.selected[0].frags).size(), 40000u);  // more than an ordinary tile may be
  device_sim::TileDecoder dec;
  Decode(dec, FrameMessages(*f, s, 12));
  EXPECT_EQ(CanvasTile(dec, 0, 0, 0), TilePixels(*f, 0, 0, 0));
  EXPECT_EQ(CanvasTile(dec, 1, 0, 0), TilePixels(*f, 1, 0, 0));

  // A whole tile of noise needs more than 65535 bytes losslessly.
  const PlannedTile n = At(*noise, 0, 1, 1);
  Selection r = Select(*noise, std::span(&n, 1), {.refine = true});
  EXPECT_TRUE(r.selected.empty());
  EXPECT_EQ(r.refused, (std::vector<protocol::FrameTile>{{0, 1, 1}}));
  EXPECT_EQ(r.bytes, 0u);

  // Without refinement, tiles at a level without pixels or outside the level stay empty.
  Selection o = Select(*f, std::span(plan).subspan(3), {});
  EXPECT_TRUE(o.selected.empty());
  EXPECT_TRUE(o.refused.empty());
}

// The writers a streamer meets: DTLS (no limit announced), two odd limits, and the USB framed
// writer over a socket pair. A tile of about 41 KB in refinement is cut to fit each one.
TEST(TileEncoder, FragmentsFitEveryWritersMessages) {
  Processors p(1);
  auto f = Build(PartlyNoisy(200, 200, 80, 5), 1);
  const PlannedTile tile = At(*f, 0, 0, 0);
  auto pair = net::SocketPair();
  ASSERT_TRUE(pair.has_value());
  auto usb = std::make_shared<protocol::FramedWriter>(pair->first);

  testing::RecordingWriter dtls;
  testing::LimitedRecordingWriter small(1000), large(100000);
  struct Case {
    const char* name;
    protocol::MessageWriter* writer;
    size_t cap;
    size_t fragments;
  };
  // The small writer's 1000 − 15 = 985 is under 1198, so it gets 1198; the large one's 99985 is
  // clamped to 65535. About 41 KB then takes 35 fragments of 1198, one of 65535, or two of the USB
  // writer's 32753.
  const Case cases[] = {{"no limit", &dtls, 1198, 35}, {"small", &small, 1198, 35},
                        {"large", &large, 65535, 1}, {"USB", usb.get(), 32753, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(TileFragmentCap(*c.writer), c.cap);
    Selection s = Select(*f, std::span(&tile, 1), {.seq = 4, .frag_cap = TileFragmentCap(*c.writer), .refine = true});
    ASSERT_EQ(s.selected.size(), 1u);
    ASSERT_EQ(s.selected[0].frags.Count(), c.fragments);
    const std::vector<Bytes> sent = FrameMessages(*f, s, 4);
    std::vector<Bytes> received;
    if (c.writer == usb.get()) {
      // The far end of the socket pair is read while the writes go on, since a full socket buffer
      // would block a write that nobody reads.
      std::thread reader([&] {
        for (size_t i = 0; i < sent.size(); ++i) {
          auto m = protocol::ReadOneFrame(*pair->second);
          if (!m) return;
          received.push_back(std::move(*m));
        }
      });
      for (const Bytes& m : sent) ASSERT_FALSE(usb->Write(m).err.has_value());
      reader.join();
    } else {
      for (const Bytes& m : sent) ASSERT_FALSE(c.writer->Write(m).err.has_value());
      received = static_cast<testing::RecordingWriter*>(c.writer)->Messages();
    }
    ASSERT_EQ(received, sent);
    for (const Bytes& m : received) {
      // No message may exceed its payload cap plus the SCREEN_TILE header.
      EXPECT_LE(m.size(), std::max<size_t>(c.cap + protocol::kScreenTileHeaderLen, 1213));
    }
    device_sim::TileDecoder dec;
    Decode(dec, received);
    EXPECT_EQ(CanvasTile(dec, 0, 0, 0), TilePixels(*f, 0, 0, 0));
  }
}

TEST(TileEncoder, OneThreadAndEightGiveIdenticalFragments) {
  auto f = Build(testimages::Desktop(1500, 900, 31), 3);
  std::vector<PlannedTile> plan = AllTiles(*f, 3);
  plan.push_back(At(*f, 3, 0, 0));  // no pixels
  // Deferred and refused counts are appended as a last two-byte entry, so a difference there shows
  // in the comparison too.
  auto run = [&](int processors, size_t budget, bool refine) {
    Processors p(processors);
    auto s = SelectWithinBudget(f->pyr(), plan, {.seq = 77, .quality = 70, .refine = refine}, budget);
    EXPECT_TRUE(s.has_value());
    std::vector<Bytes> out;
    for (const EncodedTile& t : s->selected) {
      for (size_t i = 0; i < t.frags.Count(); ++i) out.emplace_back(t.frags.Message(i).begin(), t.frags.Message(i).end());
    }
    out.push_back({static_cast<uint8_t>(s->deferred), static_cast<uint8_t>(s->refused.size())});
    return std::make_pair(out, s->bytes);
  };
  // A budget makes selection go in batches as large as the thread count, so 1, 8 and 16 processors
  // cut the plan differently and must still agree.
  for (size_t budget : {size_t{0}, size_t{100000}}) {
    for (bool refine : {false, true}) {
      SCOPED_TRACE(std::to_string(budget) + (refine ? " refine" : ""));
      const auto one = run(1, budget, refine);
      EXPECT_GT(one.first.size(), 2u);
      EXPECT_EQ(run(8, budget, refine), one);
      EXPECT_EQ(run(16, budget, refine), one);
    }
  }
}

// Two streamers encoding at once share the pool's threads; each gets its own tiles, whole.
TEST(TileEncoder, TwoSelectionsAtOnce) {
  Processors p(8);
  auto a = Build(testimages::Desktop(1200, 800, 1), 2);
  auto b = Build(testimages::TextStrokes(1000, 600, 2), 2);
  const std::vector<PlannedTile> pa = AllTiles(*a, 2), pb = AllTiles(*b, 2);
  auto digest = [](const Selection& s) {
    std::vector<Bytes> out;
    for (const EncodedTile& t : s.selected) out.push_back(PayloadOf(t.frags));
    return out;
  };
  const auto want_a = digest(Select(*a, pa, {.quality = 80}));
  const auto want_b = digest(Select(*b, pb, {.quality = 60}, 50000));
  // Both threads count mismatches here, and the total is checked once both have joined.
  std::atomic<int> mismatches = 0;
  auto loop = [&](const PyramidFrame& f, const std::vector<PlannedTile>& plan, uint8_t q, size_t budget,
                  const std::vector<Bytes>& want) {
    for (int i = 0; i < 6; ++i) {
      auto s = SelectWithinBudget(f.pyr(), plan, {.quality = q}, budget);
      if (!s || digest(*s) != want) ++mismatches;
    }
  };
  std::thread ta([&] { loop(*a, pa, 80, 0, want_a); });
  std::thread tb([&] { loop(*b, pb, 60, 50000, want_b); });
  ta.join();
  tb.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A stand-in encoder with payloads of given lengths, for the budget rules.
class SizedEncoder final : public TileEncoder {
 public:
  // Sizes are indexed by tile_x. These values leave a tile empty (neither selected nor refused),
  // refuse it (grade kGradeNoRefine) or fail it with an error.
  static constexpr int kEmpty = -1, kRefuse = -2, kFail = -3;
  explicit SizedEncoder(std::vector<int> sizes) : sizes_(std::move(sizes)) {}

  void Encode(const Pyramid&, const PlannedTile& tile, const EncodeParams& params, EncodeScratch&,
              EncodedTile& out) const override {
    {
      // Helper threads call Encode at once. The lock guards encoded_, whose size counts every tile
      // encoded, including those past the budget's cut.
      std::lock_guard lock(mu_);
      encoded_.insert(tile.tile_x);
    }
    out.tile = {tile.level, tile.tile_x, tile.tile_y};
    out.hash = tile.hash;
    const int n = sizes_.at(tile.tile_x);
    if (n == kFail) {
      out.err = Error("jpeg encoder: tile " + std::to_string(tile.tile_x));
    } else if (n == kRefuse) {
      out.grade = kGradeNoRefine;
    } else if (n >= 0) {
      out.grade = kGradeLossless;
      out.encoding = protocol::kEncodingLz4;
      // With frag_cap 65535, a payload of up to 65535 bytes is one fragment, so its Size is n +
      // 15: 10000 gives 10015.
      out.frags = FragmentTile(params.seq, out.tile, out.encoding, Bytes(static_cast<size_t>(n), 0x55), params.frag_cap);
    }
  }
  std::set<int> Encoded() const {
    std::lock_guard lock(mu_);
    return encoded_;
  }

 private:
  std::vector<int> sizes_;
  mutable std::mutex mu_;
  mutable std::set<int> encoded_;
};

std::vector<PlannedTile> PlanOf(size_t n) {
  std::vector<PlannedTile> plan;
  // Column i holds entry i, so sizes_.at(tile_x) finds the entry's length.
  for (size_t i = 0; i < n; ++i) plan.push_back({0, static_cast<uint16_t>(i), 0, i + 1});
  return plan;
}

TEST(SelectWithinBudget, BudgetRules) {
  constexpr int E = SizedEncoder::kEmpty, R = SizedEncoder::kRefuse;
  const std::vector<int> twenty(20, 10000);
  struct Case {
    const char* name;
    int processors;
    size_t budget;
    std::vector<int> sizes;  // payload bytes per tile; each message adds 15
    std::vector<int> selected;
    std::vector<int> refused;
    size_t deferred;
    size_t encoded;
  };
  // At 8 processors the batches hold four tiles. Under 35000, three tiles make 30045 and a fourth
  // would make 40060, so 17 are deferred and one batch of four was encoded. Under 45000, four fit
  // (40060), and tile 4, the second batch's first, would make 50075, so 8 were encoded.
  const std::vector<Case> cases = {
      {"40000, 30000 and 10000 under 65536: the first only", 8, 65536, {40000, 30000, 10000}, {0}, {}, 2, 3},
      {"one tile above the budget goes anyway", 8, 65536, {80000}, {0}, {}, 0, 1},
      {"the first encodable tile goes, after empty ones", 8, 50000, {E, 60000, 10000}, {1}, {}, 1, 3},
      {"no budget: everything, encoded at once", 8, 0, twenty, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                              10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {}, 0, 20},
      {"a cut in the first batch", 8, 35000, twenty, {0, 1, 2}, {}, 17, 4},
      {"a cut at a batch's first tile: one batch in vain", 8, 45000, twenty, {0, 1, 2, 3}, {}, 16, 8},
      {"one processor: batches of one", 1, 35000, twenty, {0, 1, 2}, {}, 17, 4},
      {"sixteen processors: batches of eight", 16, 35000, twenty, {0, 1, 2}, {}, 17, 8},
      {"refused and empty tiles", 8, 0, {E, R, 100, R, 200}, {2, 4}, {1, 3}, 0, 5},
      {"exactly the budget still fits", 8, 3 * 10015, twenty, {0, 1, 2}, {}, 17, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Processors p(c.processors);
    SizedEncoder enc(c.sizes);
    const auto plan = PlanOf(c.sizes.size());
    // SizedEncoder never reads the pyramid, so an empty one serves.
    auto s = SelectWithinBudget(Pyramid{}, plan, {.seq = 5, .frag_cap = 65535}, c.budget, enc);
    ASSERT_TRUE(s.has_value());
    std::vector<int> selected, refused;
    size_t bytes = 0;
    for (const EncodedTile& t : s->selected) {
      selected.push_back(t.tile.tile_x);
      bytes += t.Size();
    }
    for (const auto& t : s->refused) refused.push_back(t.tile_x);
    EXPECT_EQ(selected, c.selected);
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(s->deferred, c.deferred);
    EXPECT_EQ(s->bytes, bytes);
    EXPECT_EQ(enc.Encoded().size(), c.encoded);
  }
}

TEST(SelectWithinBudget, TheFirstErrorInPlanOrderComesBackAlone) {
  constexpr int F = SizedEncoder::kFail;
  for (int processors : {1, 8}) {
    for (size_t budget : {size_t{0}, size_t{1000000}}) {
      SCOPED_TRACE(std::to_string(processors) + " " + std::to_string(budget));
      Processors p(processors);
      // Failures sit at 6 and 8. With a budget and 8 processors the batches are 0–3, 4–7 and 8–9,
      // and the third is never handed out; without one, both fail, but results are read in plan
      // order, so tile 6 comes back either way.
      SizedEncoder enc({100, 100, 100, 100, 100, 100, F, 100, F, 100});
      auto s = SelectWithinBudget(Pyramid{}, PlanOf(10), {}, budget, enc);
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(), "jpeg encoder: tile 6");
    }
  }
}

TEST(SelectWithinBudget, AnEmptyPlanSelectsNothing) {
  // An empty plan returns before any job, scratch or pool thread is touched.
  auto s = SelectWithinBudget(Pyramid{}, {}, {}, 1000);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->selected.empty());
  EXPECT_EQ(s->deferred, 0u);
}

}  // namespace
}  // namespace zorvik::streamer
