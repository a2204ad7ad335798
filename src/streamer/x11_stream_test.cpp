// Streaming a real X screen: the X11 capture back-end on Xvfb, the frame source and a streamer,
// with another X client drawing; the device's canvas must equal the server's image.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/screen/backends.h"
#include "src/screen/x11_test_util.h"
#include "src/streamer/frame_source.h"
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

TEST(X11Streaming, TheCanvasFollowsTheXScreen) {
  std::string why;
  auto xvfb = testing::XvfbServer::Start({.width = 700, .height = 420}, &why);
  ASSERT_NE(xvfb, nullptr) << why;
  auto backend = screen::NewX11ForMonitor(xvfb->display(), 0);
  ASSERT_TRUE(backend) << backend.error().Text();
  screen::testutil::Drawer drawer(xvfb->display());
  ASSERT_TRUE(drawer.ok());
  drawer.Fill({0, 0, 700, 420}, 0x336699);
  drawer.Fill({50, 40, 300, 200}, 0xF0F0F0);
  drawer.Fill({60, 60, 3, 120}, 0x101010);

  testing::ManualClock clock;
  auto factory = NewStreamFactory();
  auto source = factory->NewSource(**backend, clock);
  auto s = factory->NewStreamer(source, {.clock = &clock});
  auto w = std::make_shared<testing::RecordingWriter>();
  ASSERT_TRUE(s->Start(w, 75, 60, true).has_value());
  s->Watch(0, 0, 0, 0, 6, 4);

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
    auto img = (*backend)->CaptureRegion({0, 0, 700, 420});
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
  drawer.Fill({400, 300, 120, 90}, 0xAA2200);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::nanoseconds(16'666'666));
  ASSERT_TRUE(testing::WaitFor([&] { return pump() >= 2; }));
  EXPECT_EQ(canvas(), screen_now());
  s->Stop();
  source->Stop();
  (*backend)->Close();
}

}  // namespace
}  // namespace zorvik::streamer
