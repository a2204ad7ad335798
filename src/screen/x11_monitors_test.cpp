// The X11 back-end's monitors, against Xorg with the dummy driver: its outputs are real RandR
// outputs that xrandr adds, moves and switches off, each change sending the screen-change event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/screen/backends.h"
#include "src/screen/x11_testing.h"
#include "testing/log_capture.h"
#include "testing/wait_for.h"
#include "testing/wl_test_compositor/fixture.h"

namespace zorvik::screen {
namespace {

// Flattens a rect into a vector so one EXPECT_EQ compares and prints all four fields. The `known`
// flag is left out and is checked on its own where it matters.
std::vector<int> Box(const DesktopRect& r) { return {r.x, r.y, r.width, r.height}; }
// dynamic_cast on a reference throws std::bad_cast when the back-end lacks the capability, which
// fails the test instead of returning null.
DesktopRect Position(Backend& b) { return dynamic_cast<CapturePositioner&>(b).CapturePosition(); }
DesktopRect Bounds(Backend& b) { return dynamic_cast<DesktopBounder&>(b).DesktopBounds(); }

class X11MonitorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    xorg_ = testing::XorgDummyServer::Start(&why);
    ASSERT_NE(xorg_, nullptr) << why;
    // Every test starts from DUMMY0 at 1920x1080 at the origin. Xrandr returns an empty string on
    // success and otherwise the text that is printed.
    ASSERT_EQ(xorg_->Xrandr({"--output", "DUMMY0", "--mode", "1920x1080"}), "");
  }
  // DUMMY1 at 1280x1024 to the right of DUMMY0.
  void AddSecondMonitor() {
    // The mode must first be added to DUMMY1's list before the next call can select it.
    ASSERT_EQ(xorg_->Xrandr({"--addmode", "DUMMY1", "1280x1024"}), "");
    // Placing DUMMY1 right of DUMMY0 puts it at x=1920, so the desktop is 1920+1280=3200 wide and
    // max(1080,1024)=1080 high.
    ASSERT_EQ(xorg_->Xrandr({"--output", "DUMMY1", "--mode", "1280x1024", "--right-of", "DUMMY0"}), "");
  }
  // On failure this records a non-fatal failure and returns nullptr, so callers follow it with
  // ASSERT_NE against nullptr.
  std::unique_ptr<Backend> Open(int index) {
    auto b = NewX11ForMonitor(xorg_->display(), index);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? std::move(*b) : nullptr;
  }

  std::unique_ptr<testing::XorgDummyServer> xorg_;
};

TEST_F(X11MonitorsTest, TwoMonitorsAndReshareCycles) {
  ASSERT_NO_FATAL_FAILURE(AddSecondMonitor());
  auto first = Open(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Box(Position(*first)), (std::vector<int>{0, 0, 1920, 1080}));
  EXPECT_TRUE(Position(*first).known);
  // The bounds cover both monitors, not only the captured one: 3200x1080 as traced in
  // AddSecondMonitor.
  EXPECT_EQ(Box(Bounds(*first)), (std::vector<int>{0, 0, 3200, 1080}));
  auto& resharer = dynamic_cast<Resharer&>(*first);
  EXPECT_TRUE(resharer.CanReshare());

  // Reshare opens the next monitor in the list, here index 1, without touching the first back-end.
  auto second = resharer.Reshare();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(Box(Position(**second)), (std::vector<int>{1920, 0, 1280, 1024}));
  EXPECT_EQ(Box(Bounds(**second)), (std::vector<int>{0, 0, 3200, 1080}));
  auto size = (*second)->ScreenSize();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1280);
  EXPECT_EQ(size->height, 1024);
  // Captures are relative to the captured monitor.
  testutil::Drawer drawer(xorg_->display());
  ASSERT_TRUE(drawer.ok());
  // The fill is in desktop coordinates (1925,5). Monitor 1 starts at x=1920, so it shows up at
  // (5,5) in the capture.
  drawer.Fill({1920 + 5, 5, 2, 2}, 0xff0000);
  auto img = (*second)->CaptureRegion({0, 0, 16, 16});
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(testutil::PixelAt(*img, 5, 5), 0xff0000u);

  // With two monitors, resharing from index 1 wraps around to index 0.
  auto back = dynamic_cast<Resharer&>(**second).Reshare();  // the next after the last is the first
  ASSERT_TRUE(back);
  EXPECT_EQ(Box(Position(**back)), (std::vector<int>{0, 0, 1920, 1080}));

  auto beyond = Open(7);  // an index past the list selects monitor 0
  ASSERT_NE(beyond, nullptr);
  EXPECT_EQ(Box(Position(*beyond)), (std::vector<int>{0, 0, 1920, 1080}));

  first->Close();
  // Close ends resharing even though two monitors still exist.
  EXPECT_FALSE(resharer.CanReshare());  // closed
  for (auto* b : {second->get(), back->get(), beyond.get()}) b->Close();
}

TEST_F(X11MonitorsTest, SwitchingTheCapturedOutputOffFallsBackToMonitorZero) {
  ASSERT_NO_FATAL_FAILURE(AddSecondMonitor());
  auto b = Open(1);
  ASSERT_NE(b, nullptr);
  auto& changed = dynamic_cast<ChangeReportingCapturer&>(*b);
  const Rect region{0, 0, 1000, 1000};
  PixelBuffer buf;
  // The first capture of a region always returns an image. The second may or may not, so only
  // returned pixels replace buf, as the frame source does.
  for (int i = 0; i < 2; ++i) {
    auto img = changed.CaptureRegionIntoIfChanged(buf, region);
    ASSERT_TRUE(img) << img.error().Text();
    if (*img) buf = std::move((*img)->pix);
  }
  // With buf holding the last image and nothing drawn, no image comes back.
  ASSERT_FALSE(*changed.CaptureRegionIntoIfChanged(buf, region));  // idle

  testing::LogCapture logs;
  // With DUMMY1 off only one monitor is left, so the back-end opened on index 1 must move to
  // monitor 0.
  ASSERT_EQ(xorg_->Xrandr({"--output", "DUMMY1", "--off"}), "");
  ASSERT_TRUE(testing::WaitFor([&] { return logs.Find("x11: capture geometry changed").has_value(); }))
      << logs.Dump();
  auto rec = *logs.Find("x11: capture geometry changed");
  EXPECT_EQ(rec.level, log::Level::kInfo);
  EXPECT_EQ(rec.Attr("reason"), "randr");
  EXPECT_EQ(rec.Attr("monitor"), "0");
  EXPECT_EQ(rec.Attr("monitors"), "1");
  // Geometry is logged as WIDTHxHEIGHT+X+Y: monitor 1 was 1280x1024 at (1920,0).
  EXPECT_EQ(rec.Attr("from"), "1280x1024+1920+0");
  EXPECT_EQ(rec.Attr("to"), "1920x1080+0+0");
  DesktopRect bounds = Bounds(*b);
  // The expected value is read from DesktopBounds rather than written as a literal, because the
  // test does not fix the framebuffer size left after the output goes off.
  EXPECT_EQ(rec.Attr("desktop"), std::to_string(bounds.width) + "x" + std::to_string(bounds.height));
  EXPECT_EQ(Box(Position(*b)), (std::vector<int>{0, 0, 1920, 1080}));
  // Only one monitor remains, so there is nothing to reshare to.
  EXPECT_FALSE(dynamic_cast<Resharer&>(*b).CanReshare());

  // The next capture is whole and reported as changed, though nothing was drawn.
  auto next = changed.CaptureRegionIntoIfChanged(buf, region);
  ASSERT_TRUE(next) << next.error().Text();
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->width, 1000);
  // After the geometry change the damage is unknown, as it is for a first capture.
  EXPECT_FALSE(dynamic_cast<DamageReporter&>(*b).Damage().known);
  // Exactly one record: the capture after the change does not log the change again.
  EXPECT_EQ(logs.Count("x11: capture geometry changed"), 1u);
  b->Close();
}

TEST_F(X11MonitorsTest, ARootSizeChangeAloneUpdatesTheDesktopBoundsSilently) {
  auto b = Open(0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Box(Bounds(*b)), (std::vector<int>{0, 0, 1920, 1080}));
  testing::LogCapture logs;
  // --fb resizes the root window without moving or resizing DUMMY0.
  ASSERT_EQ(xorg_->Xrandr({"--fb", "2400x1200"}), "");
  // The new size arrives through an asynchronous screen-change event, so the test polls instead of
  // checking at once.
  EXPECT_TRUE(testing::WaitFor([&] { return Bounds(*b).width == 2400; }));
  EXPECT_EQ(Box(Bounds(*b)), (std::vector<int>{0, 0, 2400, 1200}));
  EXPECT_EQ(Box(Position(*b)), (std::vector<int>{0, 0, 1920, 1080}));
  // The captured monitor's rectangle is unchanged, so no geometry-change record is expected, only
  // new bounds.
  EXPECT_FALSE(logs.Find("x11: capture geometry changed")) << logs.Dump();
  b->Close();
}

}  // namespace
}  // namespace zorvik::screen
