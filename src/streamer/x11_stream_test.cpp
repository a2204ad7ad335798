// Streaming a real X screen: the X11 capture back-end on Xvfb, the frame source and a streamer,
// with another X client drawing; the device's canvas must equal the server's image.
#include <gtest/gtest.h>
#include <lz4.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/screen/backends.h"
#include "src/screen/x11_testing.h"
#include "src/streamer/frame_source.h"
#include "src/streamer/tile_streamer.h"
#include "testing/borrowed.h"
#include "testing/device_sim/tile_decoder.h"
#include "testing/manual_clock.h"
#include "testing/recording_writer.h"
#include "testing/test_images.h"
#include "testing/wait_for.h"
#include "testing/wl_test_compositor/fixture.h"

namespace zorvik::streamer {
namespace {

// The blue, green and red bytes of every pixel, rows packed: the fourth byte of an X image
// carries nothing.
std::vector<uint8_t> Colours(const uint8_t* pix, int width, int height, size_t stride) {
  std::vector<uint8_t> out;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = pix + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x) out.insert(out.end(), row + 4 * x, row + 4 * x + 3);
  }
  return out;
}

// A 700 × 420 Xvfb screen, the X11 capture back-end on it and another client that draws.
struct X11Streaming : ::testing::Test {
  std::unique_ptr<testing::XvfbServer> xvfb;
  std::unique_ptr<screen::Backend> backend;
  std::optional<screen::testutil::Drawer> drawer;

  void SetUp() override {
    std::string why;
    xvfb = testing::XvfbServer::Start({.width = 700, .height = 420}, &why);
    ASSERT_NE(xvfb, nullptr) << why;
    auto made = screen::NewX11ForMonitor(xvfb->display(), 0);
    ASSERT_TRUE(made) << made.error().Text();
    backend = std::move(*made);
    drawer.emplace(xvfb->display());
    ASSERT_TRUE(drawer->ok());
  }

  // A frame source on the back-end and a streamer on a manual clock, started into w and watching
  // the whole screen.
  testing::ManualClock clock;
  std::unique_ptr<Factory> factory;
  std::shared_ptr<FrameSource> source;
  std::shared_ptr<Streamer> s;
  std::shared_ptr<testing::RecordingWriter> w;

  void StartStream() {
    factory = NewStreamFactory();
    source = factory->NewSource(zorvik::testing::Borrowed(*backend), clock);
    s = factory->NewStreamer(source, {.clock = &clock});
    w = std::make_shared<testing::RecordingWriter>();
    ASSERT_TRUE(s->Start(w, 75, 60, true).has_value());
    s->Watch(0, 0, 0, 0, 6, 4);
  }
};

TEST_F(X11Streaming, TheCanvasFollowsTheXScreen) {
  drawer->Fill({0, 0, 700, 420}, 0x336699);
  drawer->Fill({50, 40, 300, 200}, 0xF0F0F0);
  drawer->Fill({60, 60, 3, 120}, 0x101010);

  ASSERT_NO_FATAL_FAILURE(StartStream());

  device_sim::TileDecoder dec;
  size_t seen = 0;
  size_t ends = 0;
  auto pump = [&] {
    const auto m = w->Messages();
    for (; seen < m.size(); ++seen) EXPECT_TRUE(dec.Receive(m[seen]).has_value());
    ends += dec.TakeFrameEnds().size();
    return ends;
  };
  auto screen_now = [&] {
    auto img = backend->CaptureRegion({0, 0, 700, 420});
    EXPECT_TRUE(img.has_value());
    return img ? Colours(img->pix.data(), img->width, img->height, static_cast<size_t>(img->stride))
               : std::vector<uint8_t>{};
  };
  auto canvas = [&] {
    const auto& c = dec.CanvasAt(0);
    return Colours(c.bgra.data(), c.width, c.height, static_cast<size_t>(c.width) * 4);
  };
  ASSERT_TRUE(testing::WaitFor([&] { return pump() >= 1; }));
  ASSERT_TRUE(dec.Config().has_value());
  EXPECT_EQ(dec.Config()->width, 700);
  EXPECT_EQ(dec.Config()->height, 420);
  EXPECT_EQ(canvas(), screen_now());

  // Another client draws; the next tick brings the change.
  drawer->Fill({400, 300, 120, 90}, 0xAA2200);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::nanoseconds(16'666'666));
  ASSERT_TRUE(testing::WaitFor([&] { return pump() >= 2; }));
  EXPECT_EQ(canvas(), screen_now());
  s->Stop();
  source->Stop();
  backend->Close();
}

// How a tile goes to the device, judged from the bytes the server compresses (its four-byte pixels
// as captured): an ordinary tile's LZ4 block must stay under 16384 bytes, a refinement's within
// 65535.
enum class TileFate {
  kLosslessAtOnce,  // LZ4 from the start
  kRefined,         // JPEG first, then LZ4 once the screen is still
  kLossyOnly,       // JPEG only: its LZ4 block fits no message
};

TileFate FateOf(const screen::Image& img, int tx, int ty) {
  const int x0 = tx * 128, y0 = ty * 128;
  const int w = std::min(128, img.width - x0), h = std::min(128, img.height - y0);
  std::vector<char> raw;
  for (int y = y0; y < y0 + h; ++y) {
    const auto* row = reinterpret_cast<const char*>(img.pix.data()) + static_cast<size_t>(y) * img.stride + x0 * 4;
    raw.insert(raw.end(), row, row + w * 4);
  }
  std::vector<char> out(65535);
  const int n = LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(out.size()));
  if (n > 0 && n < 16384) return TileFate::kLosslessAtOnce;
  return n > 0 ? TileFate::kRefined : TileFate::kLossyOnly;
}

// With idle refinement, every tile that went out as JPEG becomes exact once the screen is still,
// if its lossless form fits one message; a tile whose LZ4 block fits none stays the JPEG it was,
// close to the picture, and is never sent again.
TEST_F(X11Streaming, RefinementMakesTheCanvasEqualTheXScreenWhereItFits) {
  drawer->Fill({0, 0, 700, 420}, 0x2A3440);
  const auto light = testimages::Photo(256, 256, 3, 11);  // tiles (0,0)-(1,1): too busy for a plain LZ4 tile
  const auto heavy = testimages::UniqueShading(256, 128);  // tiles (3,1) and (4,1): no LZ4 repeats at all
  drawer->Put(0, 0, 256, 256, light.Packed());
  drawer->Put(384, 128, 256, 128, heavy.Packed());

  auto img = backend->CaptureRegion({0, 0, 700, 420});
  ASSERT_TRUE(img.has_value());
  ASSERT_EQ(img->width, 700);
  ASSERT_EQ(img->height, 420);
  const auto screen = Colours(img->pix.data(), img->width, img->height, static_cast<size_t>(img->stride));
  // The pictures must give every kind of tile, each where it was drawn, or the checks below prove
  // less than they say.
  std::map<std::pair<int, int>, TileFate> fate;
  for (int ty = 0; ty < 4; ++ty) {
    for (int tx = 0; tx < 6; ++tx) {
      const TileFate drawn = tx < 2 && ty < 2                  ? TileFate::kRefined
                             : (tx == 3 || tx == 4) && ty == 1 ? TileFate::kLossyOnly
                                                               : TileFate::kLosslessAtOnce;
      const TileFate found = FateOf(*img, tx, ty);
      ASSERT_EQ(found, drawn) << "tile " << tx << "," << ty << " compresses unlike its picture";
      fate[{tx, ty}] = found;
    }
  }

  ASSERT_NO_FATAL_FAILURE(StartStream());

  device_sim::TileDecoder dec;
  std::map<std::pair<int, int>, std::vector<uint8_t>> encodings;  // per tile, in arrival order
  size_t seen = 0;
  auto pump = [&] {
    const auto m = w->Messages();
    for (; seen < m.size(); ++seen) EXPECT_TRUE(dec.Receive(m[seen]).has_value());
    for (const auto& d : dec.TakeDecoded()) encodings[{d.tile.x, d.tile.y}].push_back(d.encoding);
  };
  // One tile's colour bytes out of a 700-pixel-wide colour image.
  auto tile = [](const std::vector<uint8_t>& c, int tx, int ty) {
    std::vector<uint8_t> out;
    const int x0 = tx * 128, y0 = ty * 128, x1 = std::min(x0 + 128, 700), y1 = std::min(y0 + 128, 420);
    if (c.size() != 700u * 420 * 3) return out;
    for (int y = y0; y < y1; ++y) {
      out.insert(out.end(), c.begin() + (static_cast<size_t>(y) * 700 + x0) * 3,
                 c.begin() + (static_cast<size_t>(y) * 700 + x1) * 3);
    }
    return out;
  };
  auto canvas = [&] {
    const auto& c = dec.CanvasAt(0);
    return Colours(c.bgra.data(), c.width, c.height, static_cast<size_t>(c.width) * 4);
  };
  auto settled = [&] {
    const auto now = canvas();
    for (const auto& [t, f] : fate) {
      if (f != TileFate::kLossyOnly && tile(now, t.first, t.second) != tile(screen, t.first, t.second)) return false;
    }
    return true;
  };
  // Idle ticks: refinement sends one tile per frame once the screen has been still for a while.
  // The source sleeps again only once it has handed the tick's frame over and the streamer has
  // written what it sent for it, so each tick reads exactly its own messages: the checks below
  // see everything sent up to the last tick, whichever tick a tile went out in.
  auto tick = [&] {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(std::chrono::milliseconds(50));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    pump();
  };
  for (int i = 0; i < 400 && !settled(); ++i) ASSERT_NO_FATAL_FAILURE(tick());
  ASSERT_TRUE(settled());
  // A second of idle ticks more: room for several refinements, so a tile that fits no message
  // has had its turn, and anything sent for it would show.
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(tick());
  const auto now = canvas();
  for (const auto& [t, f] : fate) {
    const auto& [tx, ty] = t;
    const auto& e = encodings[t];
    switch (f) {
      case TileFate::kLosslessAtOnce:
        EXPECT_EQ(e, std::vector<uint8_t>{2}) << tx << "," << ty << ": exact at once";
        break;
      case TileFate::kRefined:
        EXPECT_EQ(e, (std::vector<uint8_t>{1, 2})) << tx << "," << ty << ": JPEG, then refined";
        break;
      case TileFate::kLossyOnly: {
        EXPECT_EQ(e, std::vector<uint8_t>{1}) << tx << "," << ty << ": JPEG once, never refined";
        const auto a = tile(now, tx, ty), b = tile(screen, tx, ty);
        ASSERT_EQ(a.size(), b.size());
        double sum = 0;
        for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
        EXPECT_GT(10 * std::log10(255.0 * 255.0 / (sum / double(a.size()))), 30.0) << tx << "," << ty;
        break;
      }
    }
    if (f != TileFate::kLossyOnly) {
      EXPECT_EQ(tile(now, tx, ty), tile(screen, tx, ty)) << tx << "," << ty;
    }
  }
  s->Stop();
  source->Stop();
  backend->Close();
}

}  // namespace
}  // namespace zorvik::streamer
