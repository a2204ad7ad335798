// Streaming a real X screen: the X11 capture back-end on Xvfb, the frame source and a streamer,
// with another X client drawing; the device's canvas must equal the server's image.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/screen/backends.h"
#include "src/screen/x11_test_util.h"
#include "src/streamer/frame_source.h"
#include "src/streamer/test_images.h"
#include "src/streamer/tile_streamer.h"
#include "testing/device_sim/tile_decoder.h"
#include "testing/manual_clock.h"
#include "testing/recording_writer.h"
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
    source = factory->NewSource(*backend, clock);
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

// With idle refinement, tiles of a photo on the X screen that went out as JPEG become exact once
// their lossless form fits one message; the busiest full tiles stay JPEG, close to the picture.
TEST_F(X11Streaming, RefinementMakesTheCanvasEqualTheXScreenWhereItFits) {
  drawer->Fill({0, 0, 700, 420}, 0x2A3440);
  const auto light = testimages::Photo(256, 256, 3, 11);  // tiles (0,0)-(1,1)
  const auto heavy = testimages::Photo(256, 128, 4);      // tiles (3,1) and (4,1)
  drawer->Put(0, 0, 256, 256, light.Packed());
  drawer->Put(384, 128, 256, 128, heavy.Packed());

  ASSERT_NO_FATAL_FAILURE(StartStream());

  device_sim::TileDecoder dec;
  std::map<std::pair<int, int>, std::vector<uint8_t>> encodings;  // per tile, in arrival order
  size_t seen = 0;
  auto pump = [&] {
    const auto m = w->Messages();
    for (; seen < m.size(); ++seen) EXPECT_TRUE(dec.Receive(m[seen]).has_value());
    for (const auto& d : dec.TakeDecoded()) encodings[{d.tile.x, d.tile.y}].push_back(d.encoding);
  };
  auto img = backend->CaptureRegion({0, 0, 700, 420});
  ASSERT_TRUE(img.has_value());
  const auto screen = Colours(img->pix.data(), img->width, img->height, static_cast<size_t>(img->stride));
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
  auto refused = [](int tx, int ty) { return (tx == 3 || tx == 4) && ty == 1; };
  auto settled = [&] {
    const auto now = canvas();
    for (int ty = 0; ty < 4; ++ty) {
      for (int tx = 0; tx < 6; ++tx) {
        if (!refused(tx, ty) && tile(now, tx, ty) != tile(screen, tx, ty)) return false;
      }
    }
    return true;
  };
  // Idle ticks: refinement sends one tile per frame once the screen has been still for a while.
  // The source sleeps again once it has handed a frame over.
  for (int i = 0; i < 400 && !settled(); ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(std::chrono::milliseconds(50));
    pump();
  }
  ASSERT_TRUE(settled());
  const auto now = canvas();
  for (int ty = 0; ty < 4; ++ty) {
    for (int tx = 0; tx < 6; ++tx) {
      const auto& e = encodings[{tx, ty}];
      ASSERT_FALSE(e.empty()) << tx << "," << ty;
      if (refused(tx, ty)) {
        EXPECT_EQ(e, std::vector<uint8_t>{1}) << tx << "," << ty << ": JPEG once, never refined";
        const auto a = tile(now, tx, ty), b = tile(screen, tx, ty);
        double sum = 0;
        for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
        EXPECT_GT(10 * std::log10(255.0 * 255.0 / (sum / double(a.size()))), 30.0) << tx << "," << ty;
      } else if (tx < 2 && ty < 2) {
        EXPECT_EQ(e, (std::vector<uint8_t>{1, 2})) << tx << "," << ty << ": JPEG, then refined";
      } else {
        EXPECT_EQ(e, std::vector<uint8_t>{2}) << tx << "," << ty << ": flat, exact at once";
      }
    }
  }
  s->Stop();
  source->Stop();
  backend->Close();
}

}  // namespace
}  // namespace zorvik::streamer
