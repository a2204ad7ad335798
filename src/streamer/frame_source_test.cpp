/*
 * Tests ScreenFrameSource against a synthetic capture back-end and a manual clock, with Recorder
 * subscribers whose answers each test sets. Most tests call CaptureOnce directly to check
 * subscriber selection, depth, reuse of an unchanged frame, empty images, errors and nested
 * cycles. The rest start the capture thread and drive it by advancing the clock once
 * WaitForSleepers shows the loop asleep, then check logs and that Stop waits for a running
 * OnFrame.
 */
#include "src/streamer/frame_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/borrowed.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/synthetic_capture.h"
#include "testing/wait_for.h"

namespace zorvik::streamer {
namespace {

using std::chrono::milliseconds;

// A subscriber whose answers the test sets; it records the frames it is handed.
class Recorder : public Subscriber {
 public:
  bool Admit() override { return admit; }
  uint8_t MaxFps() override { return fps; }
  bool WantsFrame() override { return wants; }
  int WatchDepth() override { return depth; }
  // The hook runs before recording and without mu, so it may call back into the source or block
  // the capture thread.
  Status OnFrame(const std::shared_ptr<const Frame>& frame) override {
    if (on_frame) on_frame(*frame);
    std::lock_guard lock(mu);
    frames.push_back(frame);
    cv.notify_all();
    if (fail) return Fail("subscriber broke");
    return {};
  }
  bool WaitFrames(size_t n) {
    std::unique_lock lock(mu);
    // Bounded at ten seconds so a broken loop fails the test instead of hanging it.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return frames.size() >= n; });
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return frames.size();
  }
  std::shared_ptr<const Frame> Last() {
    std::lock_guard lock(mu);
    return frames.empty() ? nullptr : frames.back();
  }

  // Atomic because the capture thread reads them while the test thread sets them.
  std::atomic<bool> admit = true, wants = true, fail = false;
  std::atomic<uint8_t> fps = 60;
  std::atomic<int> depth = 1;
  std::function<void(const Frame&)> on_frame;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<const Frame>> frames;
};

struct Rig {
  testing::ManualClock clock;
  testing::SyntheticCapture screen{1000, 700};  // 8 × 6 tiles at level 0
  ScreenFrameSource source{zorvik::testing::Borrowed(screen), clock};
};

TEST(FrameSource, OneCaptureServesTheAdmittingSubscribersAtTheirDepth) {
  Rig r;
  auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>(), c = std::make_shared<Recorder>();
  a->depth = 2;
  b->admit = false;
  b->depth = 4;  // not admitted: does not count for the depth
  c->wants = false;
  for (auto& s : {a, b, c}) r.source.Subscribe(s);
  // A second Subscribe of the same pointer adds nothing, so a receives one frame.
  r.source.Subscribe(a);  // once only
  ASSERT_TRUE(r.source.CaptureOnce().has_value());
  EXPECT_EQ(r.screen.Captures(), 1);
  ASSERT_EQ(a->Count(), 1u);
  EXPECT_EQ(b->Count(), 0u);
  EXPECT_EQ(c->Count(), 0u);
  const auto f = a->Last();
  EXPECT_EQ(f->width, 1000);
  EXPECT_EQ(f->height, 700);
  EXPECT_EQ(f->grids, f->pyramid.grids);
  // Depth 2 asks for two levels with pixels, so level 1 exists and level 2 does not.
  EXPECT_TRUE(f->pyramid.Level(1).has_value());
  EXPECT_FALSE(f->pyramid.Level(2).has_value());
  EXPECT_EQ(r.source.LastBuildStats().tiles_hashed, 48);
}

TEST(FrameSource, AnUnchangedScreenHandsTheSameFrameAgainUnhashed) {
  Rig r;
  auto a = std::make_shared<Recorder>();
  r.source.Subscribe(a);
  ASSERT_TRUE(r.source.CaptureOnce().has_value());
  r.screen.Paint({130, 0, 10, 10}, 0xFF0000FF);
  ASSERT_TRUE(r.source.CaptureOnce().has_value());
  // After one painted rectangle only its tile is hashed, because the previous hashes and the
  // damage let the build skip the rest.
  EXPECT_EQ(r.source.LastBuildStats().tiles_hashed, 1) << "only the damaged tile";
  EXPECT_EQ(r.source.LastBuildStats().tiles_changed, 1);
  const auto second = a->Last();
  ASSERT_TRUE(r.source.CaptureOnce().has_value());
  // The third cycle finds no change through the change report: no new capture, the stored frame is
  // handed out again.
  EXPECT_EQ(r.screen.Captures(), 2) << "no change, no copy";
  ASSERT_EQ(a->Count(), 3u);
  EXPECT_EQ(a->Last(), second) << "the very same frame";

  // A deeper watch captures in full although nothing changed.
  a->depth = 3;
  ASSERT_TRUE(r.source.CaptureOnce().has_value());
  EXPECT_EQ(r.screen.Captures(), 3);
  EXPECT_NE(a->Last(), second);
  EXPECT_TRUE(a->Last()->pyramid.Level(2).has_value());
}

TEST(FrameSource, AnEmptyImageDeliversNothingAndTheNextFrameHashesAll) {
  Rig r;
  auto a = std::make_shared<Recorder>();
  r.source.Subscribe(a);
  ASSERT_TRUE(r.source.CaptureOnce().has_value());
  r.screen.empty_next = true;
  ASSERT_TRUE(r.source.CaptureOnce().has_value());
  EXPECT_EQ(a->Count(), 1u);
  r.screen.Paint({0, 0, 5, 5}, 0xFFFFFFFF);
  ASSERT_TRUE(r.source.CaptureOnce().has_value());
  EXPECT_EQ(a->Count(), 2u);
  // The empty image set damage_stale_, so this build hashes all 48 tiles.
  EXPECT_EQ(r.source.LastBuildStats().tiles_hashed, 48) << "the damage is not trusted after an empty image";
}

TEST(FrameSource, NothingIsCapturedWithoutAnInterestedAdmittingSubscriber) {
  Rig r;
  ASSERT_TRUE(r.source.CaptureOnce().has_value());
  auto a = std::make_shared<Recorder>();
  a->wants = false;
  r.source.Subscribe(a);
  ASSERT_TRUE(r.source.CaptureOnce().has_value());
  a->wants = true;
  a->admit = false;
  ASSERT_TRUE(r.source.CaptureOnce().has_value());
  // Without an admitted subscriber the screen size is never asked for.
  EXPECT_EQ(r.screen.size_queries, 0);
  EXPECT_EQ(r.screen.Captures(), 0);
  r.source.Unsubscribe(a.get());
  // Removing an absent subscriber does nothing.
  r.source.Unsubscribe(a.get());
  EXPECT_FALSE(r.source.HasSubscribers());
}

TEST(FrameSource, ErrorsAndResizes) {
  Rig r;
  auto a = std::make_shared<Recorder>();
  r.source.Subscribe(a);
  r.screen.size_error = Error("no screen");
  EXPECT_FALSE(r.source.CaptureOnce().has_value());
  r.screen.size_error.reset();
  r.screen.fail_next = Error("capture failed");
  auto failed = r.source.CaptureOnce();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "capture failed");
  ASSERT_TRUE(r.source.CaptureOnce().has_value());
  r.screen.Resize(300, 200);
  ASSERT_TRUE(r.source.CaptureOnce().has_value());
  // Only the two successful cycles delivered; the size error and the capture error delivered
  // nothing.
  ASSERT_EQ(a->Count(), 2u);
  EXPECT_EQ(a->Last()->width, 300);
  // 300 × 200 gives a 3 × 2 level-0 grid.
  EXPECT_EQ(a->Last()->grids[0], (GridDim{3, 2}));
  // A cycle started while one delivers is refused.
  std::optional<Error> nested;
  // The nested CaptureOnce runs on the capture thread inside OnFrame and is refused by the
  // capturing_ flag.
  a->on_frame = [&](const Frame&) {
    auto s = r.source.CaptureOnce();
    if (!s) nested = s.error();
  };
  // A deeper watch than the last build forces a fresh capture, so the hook runs inside a real
  // delivery.
  a->depth = 2;
  ASSERT_TRUE(r.source.CaptureOnce().has_value());
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->Text(), "concurrent capture would overwrite a frame still being delivered");
}

TEST(FrameSource, TheLoopCapturesOnTicksAndLogsErrorsByKind) {
  testing::LogCapture logs;
  Rig r;
  auto a = std::make_shared<Recorder>();
  // Ten frames a second gives a 100 ms interval, so each 100 ms advance reaches exactly one tick.
  a->fps = 10;
  r.source.Subscribe(a);
  r.source.Start();
  // A second Start while running starts no second loop.
  r.source.Start();  // one loop
  // Advancing only once the loop sleeps makes sure it waits on the tick and sees the advance.
  ASSERT_TRUE(r.clock.WaitForSleepers(1));
  r.clock.Advance(milliseconds(100));
  ASSERT_TRUE(a->WaitFrames(1));
  ASSERT_TRUE(r.clock.WaitForSleepers(1));
  const char* kError = "frame source: capture error";
  r.screen.fail_next = Error(screen::kErrStreamNotReady);
  r.clock.Advance(milliseconds(100));
  ASSERT_TRUE(testing::WaitFor([&] { return logs.Count(kError) == 1; }));
  ASSERT_TRUE(r.clock.WaitForSleepers(1));
  r.screen.fail_next = Error("broken pipe");
  r.clock.Advance(milliseconds(100));
  ASSERT_TRUE(testing::WaitFor([&] { return logs.Count(kError) == 2; }));
  r.source.Stop();
  auto records = logs.Records();
  std::vector<std::pair<log::Level, std::string>> errors;
  for (const auto& rec : records) {
    if (rec.msg == kError) errors.emplace_back(rec.level, *rec.Attr("trigger"));
  }
  EXPECT_EQ(errors, (std::vector<std::pair<log::Level, std::string>>{{log::Level::kDebug, "tick"},
                                                                       {log::Level::kWarn, "tick"}}))
      << logs.Dump();
  // The two failed captures delivered nothing, so only the first tick's frame arrived.
  EXPECT_EQ(a->Count(), 1u);
  // After Stop, Kick does nothing and a second Stop returns at once.
  r.source.Kick();  // stopped: ignored
  r.source.Stop();
}

TEST(FrameSource, AKickCapturesAtOnceAndSubscriberErrorsAreLogged) {
  testing::LogCapture logs;
  Rig r;
  auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>();
  a->fail = true;
  r.source.Subscribe(a);
  r.source.Subscribe(b);
  r.source.Start();
  ASSERT_TRUE(r.clock.WaitForSleepers(1));
  // Before any capture the kick finds a capture due, so it captures at once without advancing the
  // clock.
  r.source.Kick();
  ASSERT_TRUE(b->WaitFrames(1)) << "the next subscriber is served all the same";
  r.source.Stop();
  EXPECT_EQ(logs.Count("frame source: subscriber error"), 1u) << logs.Dump();
  EXPECT_EQ(logs.Find("frame source: subscriber error")->Attr("error"), "subscriber broke");
}

TEST(FrameSource, StopWaitsForARunningOnFrame) {
  Rig r;
  auto a = std::make_shared<Recorder>();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  a->on_frame = [&](const Frame&) {
    entered.set_value();
    // Holds the capture thread inside OnFrame until the test releases it.
    released.wait();
  };
  r.source.Subscribe(a);
  r.source.Start();
  ASSERT_TRUE(r.clock.WaitForSleepers(1));
  r.source.Kick();
  entered.get_future().wait();
  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    r.source.Stop();
    stopped = true;
  });
  // A short real sleep gives a Stop that did not wait time to return.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(stopped.load());
  release.set_value();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(a->Count(), 1u);
}

}  // namespace
}  // namespace zorvik::streamer
