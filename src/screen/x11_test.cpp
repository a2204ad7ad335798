// The X11 back-end against real Xvfb servers, with a second X client drawing on the screen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "src/screen/backends.h"
#include "src/screen/x11_testing.h"
#include "testing/log_capture.h"
#include "testing/wait_for.h"
#include "testing/wl_test_compositor/fixture.h"

namespace zorvik::screen {
namespace {

using namespace std::chrono_literals;
using testutil::Drawer;
using testutil::PixelAt;

// Colours are 0xRRGGBB values, the form PixelAt returns; in memory a pixel is stored B, G, R, as
// checked byte by byte later.
constexpr uint32_t kRed = 0xff0000, kColour = 0x123456, kGreen = 0x00ff00;

class X11Test : public ::testing::Test {
 protected:
  // Starts Xvfb and opens the back-end (monitor 0) with the drawing client beside it.
  void Open(const testing::XvfbOptions& opts = {}) {
    // Open starts its own server; the sixteen-bit test starts one directly and leaves backend_
    // null.
    std::string why;
    xvfb_ = testing::XvfbServer::Start(opts, &why);
    ASSERT_NE(xvfb_, nullptr) << why;
    auto b = NewX11ForMonitor(xvfb_->display(), 0);
    ASSERT_TRUE(b) << b.error().Text();
    backend_ = std::move(*b);
    // All three capabilities are looked up once and kept as raw pointers into backend_, so they
    // stay valid only while backend_ is alive.
    into_ = dynamic_cast<RegionCapturerInto*>(backend_.get());
    changed_ = dynamic_cast<ChangeReportingCapturer*>(backend_.get());
    damage_ = dynamic_cast<DamageReporter*>(backend_.get());
    ASSERT_TRUE(into_ && changed_ && damage_);
    // The drawer is a second X client on the same display, so its drawing reaches the back-end as
    // ordinary screen changes.
    drawer_ = std::make_unique<Drawer>(xvfb_->display());
    ASSERT_TRUE(drawer_->ok());
  }
  void TearDown() override {
    // backend_ is null when Open failed or was never called, and then nothing is closed.
    if (backend_) backend_->Close();
  }

  // A change-reporting capture that must return an image; it becomes buf_ afterwards, as the
  // frame source keeps it.
  Image MustChange(const Rect& r) {
    // buf_ is passed as the previous image. When a change is reported, its pixels move into the
    // returned image and buf_ is left empty, so tests hand them back with Keep.
    auto img = changed_->CaptureRegionIntoIfChanged(buf_, r);
    EXPECT_TRUE(img) << img.error().Text();
    if (!img || !img->has_value()) {
      ADD_FAILURE() << "no change reported";
      // A default Image lets the test go on after the recorded failure rather than crash on an
      // empty result.
      return {};
    }
    return std::move(**img);
  }
  bool Unchanged(const Rect& r) {
    // This is true only when the call succeeded and returned an empty optional, meaning the region
    // was skipped as unchanged.
    auto img = changed_->CaptureRegionIntoIfChanged(buf_, r);
    EXPECT_TRUE(img) << img.error().Text();
    return img && !img->has_value();
  }
  // Keep returns the pixels to buf_, so the next change-reporting capture has the previous image
  // to compare against and write into.
  void Keep(Image& img) { buf_ = std::move(img.pix); }

  std::unique_ptr<testing::XvfbServer> xvfb_;
  std::unique_ptr<Backend> backend_;
  RegionCapturerInto* into_ = nullptr;
  ChangeReportingCapturer* changed_ = nullptr;
  DamageReporter* damage_ = nullptr;
  std::unique_ptr<Drawer> drawer_;
  PixelBuffer buf_;
};

TEST_F(X11Test, IdleScreenReportsNoChangeAndKeepsTheBuffer) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const Rect whole{0, 0, 640, 480};
  // A first capture of a region is always reported as changed.
  Image first = MustChange(whole);
  EXPECT_EQ(first.width, 640);
  EXPECT_EQ(first.height, 480);
  // The stride is 640*4=2560 bytes, four bytes per pixel and no row padding. The size check below
  // allows a larger allocation.
  EXPECT_EQ(first.stride, 640 * 4);
  EXPECT_GE(first.pix.size(), size_t{480} * 640 * 4);
  EXPECT_FALSE(damage_->Damage().known);  // the first capture of a region
  Keep(first);
  // The id and a copy of the bytes show that unchanged captures neither swap the buffer nor
  // rewrite its contents.
  const uint64_t id = buf_.id();
  const std::vector<uint8_t> bytes(buf_.bytes().begin(), buf_.bytes().end());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Unchanged(whole));
  EXPECT_EQ(buf_.id(), id);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buf_.bytes().begin(), buf_.bytes().end()));
}

TEST_F(X11Test, ADrawnRectangleComesBackWithItsColourAndRegionRelativeDamage) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // The region starts at (10,10), so the fill at (50,40) lands at (40,30) in the image, and its
  // last pixel (69,49) lands at (59,39).
  const Rect region{10, 10, 200, 100};
  Image a = MustChange(region);
  Keep(a);
  drawer_->Fill({50, 40, 20, 10}, kColour);
  Image img = MustChange(region);
  EXPECT_EQ(img.width, 200);
  EXPECT_EQ(img.height, 100);
  EXPECT_EQ(PixelAt(img, 40, 30), kColour);
  EXPECT_EQ(PixelAt(img, 59, 39), kColour);
  const uint8_t* p = img.pix.data() + 30 * img.stride + 40 * 4;
  EXPECT_EQ(p[0], 0x56);  // B
  EXPECT_EQ(p[1], 0x34);  // G
  EXPECT_EQ(p[2], 0x12);  // R
  DamageReport d = damage_->Damage();
  EXPECT_TRUE(d.known);
  // Damage comes back region-relative as one exact rectangle: (50-10, 40-10, 20, 10).
  EXPECT_EQ(d.rects, (std::vector<Rect>{{40, 30, 20, 10}}));
  Keep(img);
  EXPECT_TRUE(Unchanged(region));
  // Damage still tells of the last capture that returned an image.
  EXPECT_EQ(damage_->Damage().rects, (std::vector<Rect>{{40, 30, 20, 10}}));

  // Half inside: clipped to the region.
  drawer_->Fill({0, 0, 15, 20}, kRed);
  Image clipped = MustChange(region);
  EXPECT_EQ(damage_->Damage().rects, (std::vector<Rect>{{0, 0, 5, 10}}));
  EXPECT_EQ(PixelAt(clipped, 4, 9), kRed);
}

TEST_F(X11Test, DamageOutsideTheRegionIsNoChangeAndIsForgotten) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const Rect region{0, 0, 100, 100};
  Image a = MustChange(region);
  Keep(a);
  // More than 32 rectangles outside the region: were they kept, their bounding box would reach
  // into the region with the next damage.
  for (int i = 0; i < 40; ++i) drawer_->Fill({200 + i * 10, 200 + i * 5, 3, 3}, kGreen);
  EXPECT_TRUE(Unchanged(region));
  drawer_->Fill({10, 10, 5, 5}, kRed);
  Image b = MustChange(region);
  DamageReport d = damage_->Damage();
  EXPECT_TRUE(d.known);
  // Only the new rectangle is reported: damage that fell wholly outside the region was dropped at
  // the skipped capture.
  EXPECT_EQ(d.rects, (std::vector<Rect>{{10, 10, 5, 5}}));
}

TEST_F(X11Test, ANewRegionIsUnknownAndRepeatingItIsKnown) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const Rect a{0, 0, 100, 100}, b{50, 50, 100, 100};
  Image first = MustChange(a);
  Keep(first);
  EXPECT_TRUE(Unchanged(a));
  // A region differing from the last one is always captured and reported with unknown damage.
  Image other = MustChange(b);  // never skipped, though nothing changed
  EXPECT_FALSE(damage_->Damage().known);
  Keep(other);
  EXPECT_TRUE(Unchanged(b));
  drawer_->Fill({60, 60, 4, 4}, kRed);
  Image again = MustChange(b);
  EXPECT_TRUE(damage_->Damage().known);
  // Region b starts at (50,50), so the fill at (60,60) is reported at (10,10).
  EXPECT_EQ(damage_->Damage().rects, (std::vector<Rect>{{10, 10, 4, 4}}));

  // A plain capture into a buffer never skips; with nothing new its damage is known and empty.
  Keep(again);
  // CaptureRegionInto returns an image even when nothing changed; its damage is then known and
  // holds no rectangles.
  auto same = into_->CaptureRegionInto(buf_, b);
  ASSERT_TRUE(same);
  DamageReport d = damage_->Damage();
  EXPECT_TRUE(d.known);
  EXPECT_TRUE(d.rects.empty());
}

TEST_F(X11Test, MoreThan32RectanglesGiveTheirBoundingBox) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const Rect region{0, 0, 640, 480};
  Image a = MustChange(region);
  Keep(a);
  // The rectangles run from (20,30) to the last at i=32: (404,286)+2. The bounding box is
  // therefore 32*12+2=386 wide and 32*8+2=258 high.
  for (int i = 0; i < 33; ++i) drawer_->Fill({20 + i * 12, 30 + i * 8, 2, 2}, kRed);
  Image b = MustChange(region);
  DamageReport d = damage_->Damage();
  EXPECT_TRUE(d.known);
  EXPECT_EQ(d.rects, (std::vector<Rect>{{20, 30, 32 * 12 + 2, 32 * 8 + 2}}));

  Keep(b);
  for (int i = 0; i < 32; ++i) drawer_->Fill({20 + i * 12, 30 + i * 8, 2, 2}, kGreen);
  Image c = MustChange(region);
  // Exactly 32 rectangles stay separate; only more than 32 are merged.
  EXPECT_EQ(damage_->Damage().rects.size(), 32u);  // 32 still come one by one
}

TEST_F(X11Test, ADamageOnlyCaptureWritesOnlyTheDamagedRows) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const Rect region{0, 0, 320, 200};
  Image a = MustChange(region);
  Keep(a);
  drawer_->Fill({100, 50, 30, 20}, kColour);
  // Bytes planted where nothing was damaged (another row; the damaged rows beside the
  // rectangle) must survive a capture that converts only the damage.
  const int stride = 320 * 4;
  // Sixteen bytes, four pixels, are planted at row 10, outside damaged rows 50-69, and at row 55
  // column 10, left of the damage at columns 100-129.
  std::memset(buf_.data() + 10 * stride, 0xEE, 16);
  std::memset(buf_.data() + 55 * stride + 10 * 4, 0xEE, 16);
  const uint64_t id = buf_.id();
  Image img = MustChange(region);
  // The same id means the pixels were written into the buffer passed in, and buf_ is empty because
  // they moved into the image.
  EXPECT_EQ(img.pix.id(), id);  // written into the caller's buffer
  EXPECT_TRUE(buf_.empty());
  EXPECT_EQ(img.pix.data()[10 * stride], 0xEE);
  EXPECT_EQ(img.pix.data()[55 * stride + 10 * 4], 0xEE);
  // Inside the damage the bytes equal a whole capture of the region.
  auto whole = backend_->CaptureRegion(region);
  ASSERT_TRUE(whole);
  EXPECT_NE(whole->pix.id(), id);
  // Rows 50-69, columns 100-129, 120 bytes per row, must match the whole capture exactly.
  for (int y = 50; y < 70; ++y) {
    const size_t off = static_cast<size_t>(y) * stride + 100 * 4;
    EXPECT_EQ(std::memcmp(img.pix.data() + off, whole->pix.data() + off, 30 * 4), 0) << "row " << y;
  }
  EXPECT_EQ(PixelAt(img, 129, 69), kColour);
}

// A buffer freed and new memory taken at its address is not the buffer that holds the previous
// image: the whole region is converted into it, not only the damaged rows.
TEST_F(X11Test, NewMemoryWhereTheOldBufferWasGetsTheWholeImage) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const Rect region{0, 0, 64, 64};
  Image a = MustChange(region);
  // The new buffer has the same size as the old one; the check below shows a same-sized buffer
  // does not stand for the previous image.
  const size_t n = a.pix.size();
  a.pix.Reset();  // the caller dropped its pixels
  drawer_->Fill({1, 1, 2, 2}, kRed);
  buf_ = PixelBuffer(n);
  std::memset(buf_.data(), 0xEE, n);
  Image img = MustChange(region);
  EXPECT_EQ(PixelAt(img, 1, 1), kRed);
  // Every planted byte must be overwritten, so the whole region was converted. The fourth byte of
  // each pixel, outside B, G, R, is not checked.
  for (size_t i = 0; i < n; ++i) {
    if (img.pix.data()[i] == 0xEE && (i % 4) != 3) FAIL() << "planted byte left at " << i;
  }
}

TEST_F(X11Test, RegionsOffTheMonitorAreClampedOrRefused) {
  ASSERT_NO_FATAL_FAILURE(Open());
  drawer_->Fill({630, 470, 10, 10}, kRed);
  // The region reaching past the 640x480 screen is clamped to 640-600=40 by 480-460=20. Its last
  // pixel (39,19) is screen pixel (639,479), inside the red fill.
  auto part = backend_->CaptureRegion({600, 460, 100, 100});
  ASSERT_TRUE(part) << part.error().Text();
  EXPECT_EQ(part->width, 40);
  EXPECT_EQ(part->height, 20);
  EXPECT_EQ(PixelAt(*part, 39, 19), kRed);
  struct Case {
    Rect r;
    const char* error;
  };
  // A region lying wholly off the screen, such as (-20,-20) to (-10,-10), or one with a zero or
  // negative size, is refused rather than clamped.
  for (const Case& c : {Case{{640, 0, 10, 10}, "x11: region is outside screen bounds"},
                        Case{{-20, -20, 10, 10}, "x11: region is outside screen bounds"},
                        Case{{0, 0, 0, 10}, "x11: region has non-positive dimensions"},
                        Case{{0, 0, 10, -5}, "x11: region has non-positive dimensions"}}) {
    PixelBuffer keep(16);
    const uint64_t id = keep.id();
    auto a = backend_->CaptureRegion(c.r);
    auto b = into_->CaptureRegionInto(keep, c.r);
    auto d = changed_->CaptureRegionIntoIfChanged(keep, c.r);
    // A successful result yields nullptr and fails the ASSERT_NE. Each of the three capture entry
    // points must give the same error text.
    for (const Error* e : {a ? nullptr : &a.error(), b ? nullptr : &b.error(), d ? nullptr : &d.error()}) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Text(), c.error);
    }
    EXPECT_EQ(keep.id(), id);  // a failed capture leaves the buffer alone
  }
}

TEST_F(X11Test, GeometryAbilities) {
  // This screen is 800x600 rather than the default 640x480, so the checks below see values set by
  // the options.
  ASSERT_NO_FATAL_FAILURE(Open({.width = 800, .height = 600}));
  auto size = backend_->ScreenSize();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 800);
  EXPECT_EQ(size->height, 600);
  auto* pos = dynamic_cast<CapturePositioner*>(backend_.get());
  auto* bounds = dynamic_cast<DesktopBounder*>(backend_.get());
  auto* reshare = dynamic_cast<Resharer*>(backend_.get());
  ASSERT_TRUE(pos && bounds && reshare);
  DesktopRect p = pos->CapturePosition();
  EXPECT_EQ((std::vector<int>{p.x, p.y, p.width, p.height}), (std::vector<int>{0, 0, 800, 600}));
  EXPECT_TRUE(p.known);
  DesktopRect d = bounds->DesktopBounds();
  EXPECT_EQ((std::vector<int>{d.x, d.y, d.width, d.height}), (std::vector<int>{0, 0, 800, 600}));
  EXPECT_TRUE(d.known);
  EXPECT_FALSE(reshare->CanReshare());  // one monitor
  // Even with a single monitor Reshare succeeds and reopens monitor 0 as a separate back-end,
  // which is closed here.
  auto again = reshare->Reshare();      // opens monitor 0 again
  ASSERT_TRUE(again);
  EXPECT_EQ(dynamic_cast<CapturePositioner*>(again->get())->CapturePosition().width, 800);
  (*again)->Close();
  // The X11 back-end does not offer these two capabilities.
  EXPECT_EQ(dynamic_cast<StreamDeathNotifier*>(backend_.get()), nullptr);
  EXPECT_EQ(dynamic_cast<TabletPinner*>(backend_.get()), nullptr);
}

TEST_F(X11Test, WithoutDamageEveryCaptureIsWholeAndUnknown) {
  testing::LogCapture logs;
  // Xvfb starts with the DAMAGE extension disabled, and opening logs one warning naming the
  // display.
  ASSERT_NO_FATAL_FAILURE(Open({.args = {"-extension", "DAMAGE"}}));
  auto warn = logs.Find("x11: no DAMAGE extension, every capture reads the whole screen");
  ASSERT_TRUE(warn) << logs.Dump();
  EXPECT_EQ(warn->level, log::Level::kWarn);
  EXPECT_EQ(warn->Attr("display"), xvfb_->display());
  const Rect region{0, 0, 64, 64};
  // Without DAMAGE even an idle screen is reported changed on every capture, and the damage is
  // always unknown.
  for (int i = 0; i < 3; ++i) {
    Image img = MustChange(region);
    EXPECT_FALSE(damage_->Damage().known);
    Keep(img);
  }
  drawer_->Fill({5, 5, 2, 2}, kRed);
  EXPECT_EQ(PixelAt(MustChange(region), 5, 5), kRed);
}

TEST_F(X11Test, WithoutXFixesUnchangedFramesAreSkippedAndChangedOnesWhole) {
  testing::LogCapture logs;
  // Only XFIXES is disabled here, so the DAMAGE warning must not appear.
  ASSERT_NO_FATAL_FAILURE(Open({.args = {"-extension", "XFIXES"}}));
  ASSERT_TRUE(logs.Find("x11: no XFIXES extension, every capture reads the whole screen")) << logs.Dump();
  EXPECT_FALSE(logs.Find("x11: no DAMAGE extension, every capture reads the whole screen"));
  const Rect region{0, 0, 64, 64};
  Image a = MustChange(region);
  Keep(a);
  // Unchanged frames are still skipped; only a changed frame comes back whole with unknown damage.
  EXPECT_TRUE(Unchanged(region));
  drawer_->Fill({5, 5, 2, 2}, kRed);
  Image b = MustChange(region);
  EXPECT_EQ(PixelAt(b, 5, 5), kRed);
  EXPECT_FALSE(damage_->Damage().known);
  Keep(b);
  EXPECT_TRUE(Unchanged(region));
  // Losing XFIXES must not be taken for a lost connection by the monitor watcher.
  EXPECT_FALSE(logs.Find("x11: monitor watcher stopped, display connection lost")) << logs.Dump();
}

TEST_F(X11Test, WithoutMitShmPlainRequestsCapture) {
  testing::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(Open({.args = {"-extension", "MIT-SHM"}}));
  const Rect region{0, 0, 64, 64};
  Image a = MustChange(region);
  Keep(a);
  drawer_->Fill({5, 5, 2, 2}, kRed);
  Image b = MustChange(region);
  EXPECT_EQ(PixelAt(b, 5, 5), kRed);
  // Without MIT-SHM the damage is still exact. The refused-attach warning is absent because
  // attaching is never tried.
  EXPECT_EQ(damage_->Damage().rects, (std::vector<Rect>{{5, 5, 2, 2}}));
  EXPECT_EQ(logs.Count("x11: MIT-SHM attach refused, using plain image requests"), 0u);
}

TEST_F(X11Test, WithoutRandrOneMonitorCoversTheRootAndNothingWatches) {
  testing::LogCapture logs;
  // With RandR disabled, the one monitor is the whole 320x200 root, and there is nothing to
  // reshare to.
  ASSERT_NO_FATAL_FAILURE(Open({.width = 320, .height = 200, .args = {"-extension", "RANDR"}}));
  auto warn = logs.Find("x11: monitor watcher disabled, no RandR extension");
  ASSERT_TRUE(warn) << logs.Dump();
  EXPECT_EQ(warn->Attr("display"), xvfb_->display());
  DesktopRect p = dynamic_cast<CapturePositioner*>(backend_.get())->CapturePosition();
  EXPECT_EQ((std::vector<int>{p.x, p.y, p.width, p.height}), (std::vector<int>{0, 0, 320, 200}));
  EXPECT_FALSE(dynamic_cast<Resharer*>(backend_.get())->CanReshare());
  EXPECT_EQ(MustChange({0, 0, 320, 200}).width, 320);
}

// The server in an IPC namespace of its own cannot attach our segment. Errors are ignored
// process-wide, so only a trapped round trip shows it; without one every capture would fail.
TEST_F(X11Test, ARefusedShmAttachWarnsOnceAndFallsBackToPlainRequests) {
  testing::LogCapture logs;
  // Xvfb runs under unshare --ipc, so it sits in an IPC namespace of its own and cannot reach the
  // test's shared memory.
  ASSERT_NO_FATAL_FAILURE(Open({.wrapper = {"unshare", "--ipc"}}));
  const Rect region{0, 0, 64, 64};
  drawer_->Fill({3, 3, 2, 2}, kRed);
  Image a = MustChange(region);
  EXPECT_EQ(PixelAt(a, 3, 3), kRed);
  Keep(a);
  drawer_->Fill({7, 7, 2, 2}, kGreen);
  Image b = MustChange(region);
  EXPECT_EQ(PixelAt(b, 7, 7), kGreen);
  // The warning must be counted once across all three captures, including this one at a new size.
  auto other = backend_->CaptureRegion({0, 0, 32, 32});  // another size would make a new segment
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(logs.Count("x11: MIT-SHM attach refused, using plain image requests"), 1u) << logs.Dump();
  EXPECT_EQ(logs.Find("x11: MIT-SHM attach refused, using plain image requests")->Attr("display"),
            xvfb_->display());
}

TEST_F(X11Test, ASixteenBitScreenIsRefusedAtOpening) {
  std::string why;
  // A 16-bit-deep screen is refused at opening, with an error naming the depth and bits per pixel.
  auto xvfb = testing::XvfbServer::Start({.depth = 16}, &why);
  ASSERT_NE(xvfb, nullptr) << why;
  auto b = NewX11ForMonitor(xvfb->display(), 0);
  ASSERT_FALSE(b);
  EXPECT_EQ(
      b.error().Text(),
      "x11: unsupported pixel layout (depth 16, 16 bits per pixel); only 32-bit pixels in B, G, R order are "
      "captured");
}

TEST_F(X11Test, AKilledServerLeavesTheProcessUpAndCapturesFailing) {
  testing::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(Open());
  Image a = MustChange({0, 0, 64, 64});
  Keep(a);
  // After the server is stopped, each capture fails with the same error instead of ending the
  // process.
  xvfb_->Stop();
  for (int i = 0; i < 3; ++i) {
    auto r = changed_->CaptureRegionIntoIfChanged(buf_, {0, 0, 64, 64});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "x11: display connection lost");
    auto whole = backend_->CaptureRegion({0, 0, 32, 32});
    EXPECT_FALSE(whole);
  }
  // The monitor watcher logs its stop exactly once. The loss must not also be logged as a geometry
  // change.
  EXPECT_TRUE(testing::WaitFor([&] {
    return logs.Count("x11: monitor watcher stopped, display connection lost") == 1;
  })) << logs.Dump();
  EXPECT_FALSE(logs.Find("x11: capture geometry changed"));
  // Close succeeds twice; afterwards even ScreenSize reports the closed back-end.
  EXPECT_TRUE(backend_->Close());
  EXPECT_TRUE(backend_->Close());
  auto closed = backend_->ScreenSize();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "x11: backend closed");
}

// The capture thread meets the loss (in the damage round trip, or without DAMAGE in the image
// request itself); other threads then capture and close without entering the lost connection,
// so none of them waits for the capture thread.
TEST_F(X11Test, AfterALossMetOnAnotherThreadCapturesFailAndCloseReturns) {
  // Each pass calls Open again. The back-end replaced there was already closed by the other thread
  // in the pass before.
  for (bool damage : {true, false}) {
    SCOPED_TRACE(damage ? "met in the damage round trip" : "met in the image request");
    ASSERT_NO_FATAL_FAILURE(
        Open(damage ? testing::XvfbOptions{} : testing::XvfbOptions{.args = {"-extension", "DAMAGE"}}));
    Image a = MustChange({0, 0, 64, 64});
    Keep(a);
    xvfb_->Stop();
    // This thread is joined at once, so the loss is met on a thread of its own before the next
    // thread starts.
    std::jthread([&] { EXPECT_FALSE(changed_->CaptureRegionIntoIfChanged(buf_, {0, 0, 64, 64})); }).join();
    std::atomic<bool> done = false;
    // This thread is not joined here: if it blocked on the lost connection, the wait below must
    // notice that within two seconds.
    std::jthread other([&] {
      auto r = backend_->CaptureRegion({0, 0, 32, 32});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "x11: display connection lost");
      EXPECT_TRUE(backend_->Close());
      done = true;
    });
    EXPECT_TRUE(testing::WaitFor([&] { return done.load(); }, 2s)) << "a thread waits on the lost connection";
    // A jthread that never ends would hang its destructor's join, so _Exit ends the process
    // without running destructors.
    if (!done) {
      // The waiting thread cannot be joined: end here rather than hang the run.
      std::fputs("a thread waits on the lost connection\n", stderr);
      std::_Exit(1);
    }
  }
}

TEST_F(X11Test, CloseRacingCapturesGivesClosedErrors) {
  ASSERT_NO_FATAL_FAILURE(Open());
  constexpr int kThreads = 4;
  std::atomic<int> ok{0}, closed{0}, other{0};
  {
    // Each thread captures until it meets the closed back-end.
    std::vector<std::jthread> capturers;
    for (int t = 0; t < kThreads; ++t) {
      capturers.emplace_back([&, t] {
        PixelBuffer buf;
        for (;;) {
          // Even threads use CaptureRegion and odd ones reuse their own buffer. Damage and
          // CapturePosition are also called, so they too run while Close is in progress.
          Result<Image> r = t % 2 == 0 ? backend_->CaptureRegion({0, 0, 64, 64})
                                       : into_->CaptureRegionInto(buf, {0, 0, 64, 64});
          (void)damage_->Damage();
          (void)dynamic_cast<CapturePositioner*>(backend_.get())->CapturePosition();
          if (r) {
            ++ok;
            // The pixels are recycled into the next CaptureRegionInto.
            buf = std::move(r->pix);
            continue;
          }
          ++(r.error().Text() == "x11: backend closed" ? closed : other);
          return;
        }
      });
    }
    // Waiting for more than 20 successful captures makes Close race with capturers that are
    // actively running.
    ASSERT_TRUE(testing::WaitFor([&] { return ok.load() > 20; }));
    EXPECT_TRUE(backend_->Close());
  }
  EXPECT_TRUE(backend_->Close());  // a second Close does nothing
  // Every thread must stop on the closed-back-end error and none on any other error.
  EXPECT_EQ(closed.load(), kThreads);
  EXPECT_EQ(other.load(), 0);
}

}  // namespace
}  // namespace zorvik::screen
