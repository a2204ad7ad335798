// The PipeWire back-end: its pure parts as tables, its captures over a frame pool fed directly
// (so every interleaving is the test's to choose), its watcher with short options, and the whole
// set-up against the stand-in portal, a private PipeWire with a test source, the real pw-cli and
// stand-in Mutter and KWin on one private bus.
#include "src/screen/pipewire_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "src/screen/pw_capture.h"
#include "testing/child_process.h"
#include "testing/compositor_standins.h"
#include "testing/dbus_daemon.h"
#include "testing/log_capture.h"
#include "testing/pipewire_daemon.h"
#include "testing/portal_standin.h"
#include "testing/pw_test_source.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::screen {
namespace {

using namespace std::chrono_literals;
using pipewire::ConvertRow;

// ---- pure parts

TEST(PipeWireConvertTest, EachSourceFormat) {
  // Two 4-byte pixels. Each case's want is the byte order ConvertRow must produce. RGBA's first
  // pixel 10,20,30,40 becomes 30,20,10,40, with bytes 0 and 2 swapped. The two x formats also
  // force the fourth byte to 255. The unknown format 99 is expected to be copied unchanged.
  const uint8_t in[8] = {10, 20, 30, 40, 1, 2, 3, 4};
  struct Case {
    uint32_t format;
    std::array<uint8_t, 8> want;
  };
  for (const Case& c : {
           Case{kFormatBGRA, {10, 20, 30, 40, 1, 2, 3, 4}},
           Case{kFormatBGRx, {10, 20, 30, 255, 1, 2, 3, 255}},
           Case{kFormatRGBA, {30, 20, 10, 40, 3, 2, 1, 4}},
           Case{kFormatRGBx, {30, 20, 10, 255, 3, 2, 1, 255}},
           Case{99, {10, 20, 30, 40, 1, 2, 3, 4}},
       }) {
    // The trace names each case by its format name, so a failure shows which format broke and the
    // name lookup is exercised for every case.
    SCOPED_TRACE(pipewire::FormatName(c.format));
    std::array<uint8_t, 8> out{};
    // The count 2 is in pixels, not bytes, so out must hold 2 * 4 = 8 bytes.
    ConvertRow(out.data(), in, 2, c.format);
    EXPECT_EQ(out, c.want);
  }
  // A format with no name falls back to "unknown(N)" with the raw number.
  EXPECT_EQ(pipewire::FormatName(99), "unknown(99)");
  EXPECT_EQ(pipewire::StreamStateName(kPwStreamPaused), "PAUSED");
  // A state number with no name falls back to "pwStreamState(N)" rather than failing.
  EXPECT_EQ(pipewire::StreamStateName(7), "pwStreamState(7)");
}

TEST(PipeWireRectTest, ResolveCaptureRect) {
  // The connector rectangle sits at x = 2560, so a result at 2560 proves the connector was used
  // and a result at 0 proves it was not.
  const LogicalRect dp1{2560, 0, 1920, 1080};
  struct Case {
    const char* name;
    PortalStream stream;
    std::optional<LogicalRect> connector;
    DesktopRect want;
  };
  // The cases show the rules. A portal position wins outright. A position without a size takes the
  // frame's 3840x2160. A connector counts only when its size equals the portal size. A zero width
  // or height counts as no size. Whenever no position is found, the origin is 0,0 with known
  // false.
  const Case cases[] = {
      {"portal position and size", {.position_x = -100, .position_y = 20, .size_w = 1280, .size_h = 720,
                                     .has_position = true, .has_size = true},
       dp1, {-100, 20, 1280, 720, true}},
      {"portal position without size: the frame's", {.position_x = 5, .position_y = 6, .has_position = true},
       std::nullopt, {5, 6, 3840, 2160, true}},
      {"connector of the portal's size", {.size_w = 1920, .size_h = 1080, .has_size = true}, dp1,
       {2560, 0, 1920, 1080, true}},
      {"connector of another size", {.size_w = 1280, .size_h = 720, .has_size = true}, dp1, {0, 0, 1280, 720, false}},
      {"connector but no portal size", {}, LogicalRect{0, 0, 3840, 2160}, {0, 0, 3840, 2160, false}},
      {"a zero portal size is none", {.size_w = 1920, .size_h = 0, .has_size = true}, dp1, {0, 0, 3840, 2160, false}},
      {"nothing known", {}, std::nullopt, {0, 0, 3840, 2160, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last two arguments are the frame's own size, used when the portal gives none. In
    // "connector but no portal size", the connector also measures 3840x2160 but is still not used.
    DesktopRect got = pipewire::ResolveCaptureRect(c.stream, c.connector, 3840, 2160);
    EXPECT_EQ(std::tie(got.x, got.y, got.width, got.height, got.known),
              std::tie(c.want.x, c.want.y, c.want.width, c.want.height, c.want.known));
  }
}

// The case names fix the states: 3 streams, 2 is paused, 1 is connecting, 0 is unconnected and -1
// is an error. With a 2 s limit and 500 ms ticks, "paused five times" starts its timer at 500 ms
// and reaches 2500 - 500 = 2000 ms at index 4. So a span equal to the limit already counts as
// dead.
TEST(PipeWireWatchTest, WatchDecide) {
  // States seen at the watcher's ticks, 500 ms apart; the tick at which the stream is dead.
  struct Case {
    const char* name;
    std::vector<int> states;
    // dead_at is an index into states, the first tick at which WatchDecide reported the stream
    // dead.
    int dead_at;  // -1: never
  };
  const Case cases[] = {
      {"paused five times", {2, 2, 2, 2, 2}, 4},
      {"paused four times, then streaming", {2, 2, 2, 2, 3, 2, 2, 2}, -1},
      {"streaming throughout", {3, 3, 3}, -1},
      {"error at once", {3, -1}, 1},
      {"unconnected at once", {0}, 0},
      {"connecting then paused counts from the first", {3, 1, 2, 2, 1, 2}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // since carries the start of the current not-streaming run across ticks. A streaming state
    // clears it, which is why "paused four times, then streaming" never dies. Connecting and
    // paused share one run, so the last case counts from 1000 ms and dies at 3000 ms.
    std::optional<SteadyTime> since;
    int dead_at = -1;
    for (size_t i = 0; i < c.states.size(); ++i) {
      // Tick i happens at (i + 1) * 500 ms after the epoch, so the first tick is already 500 ms
      // in.
      SteadyTime now = SteadyTime{} + std::chrono::milliseconds(500) * static_cast<int>(i + 1);
      if (pipewire::WatchDecide(c.states[i], now, since, 2s)) {
        dead_at = static_cast<int>(i);
        break;
      }
    }
    EXPECT_EQ(dead_at, c.dead_at);
  }
}

// ---- captures over a pool fed by the test

constexpr int kW = 64;
// A small 64x48 frame keeps the byte-by-byte comparisons cheap.
constexpr int kH = 48;

// A pool the test publishes into, with a stream state it sets.
class PoolFrames final : public PwFrames {
 public:
  // The pool and the state belong to the fixture and must outlive the backend that owns this
  // object.
  explicit PoolFrames(FramePool& pool, std::atomic<int>& state) : pool_(pool), state_(state) {}
  // The backend reads frames through these calls, so each capture sees whatever the test last
  // published into the pool.
  std::optional<FramePool::Acquired> AcquireDamage() override { return pool_.Acquire(); }
  void PutDamage(const DamageAcc& damage) override { pool_.PutDamage(damage); }
  std::optional<FrameFormat> Format() const override { return pool_.Format(); }
  // The state is atomic because the test thread changes it while the backend's watcher reads it on
  // a thread of its own.
  int StreamState() const override { return state_.load(); }

 private:
  FramePool& pool_;
  std::atomic<int>& state_;
};

// The bytes are pseudo-random but fixed by the seed, so a test can rebuild the same frame.
// Different seeds give frames that differ almost everywhere.
std::vector<uint8_t> Pattern(uint32_t seed) {
  std::vector<uint8_t> px(size_t{kW} * kH * 4);
  std::mt19937 rng(seed);
  for (auto& b : px) b = static_cast<uint8_t>(rng());
  return px;
}

// The source converted from RGBx to BGRA over region r.
std::vector<uint8_t> Converted(const std::vector<uint8_t>& src, const Rect& r) {
  // Builds the expected result for region r of a tight 64-pixel-wide RGBx source. Row y of r is
  // read from byte ((r.y + y) * 64 + r.x) * 4 and written at y * r.w * 4 in the output.
  std::vector<uint8_t> out(size_t(r.w) * r.h * 4);
  for (int y = 0; y < r.h; ++y) {
    ConvertRow(out.data() + size_t(y) * r.w * 4, src.data() + (size_t(r.y + y) * kW + r.x) * 4, r.w, kFormatRGBx);
  }
  return out;
}

class PipeWireCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a one-hour tick the watcher never acts, so changes to state_ affect only the captures.
    opts_.watch_tick = 1h;  // no watcher during these tests
    // The rectangle passed here is the capture position the backend reports, marked known.
    backend_ = pipewire::NewBackendOver(std::make_unique<PoolFrames>(pool_, state_), opts_, {0, 0, kW, kH, true});
    into_ = dynamic_cast<RegionCapturerInto*>(backend_.get());
    changed_ = dynamic_cast<ChangeReportingCapturer*>(backend_.get());
    damage_ = dynamic_cast<DamageReporter*>(backend_.get());
    // The backend must implement all three interfaces, or the tests below would dereference null.
    ASSERT_TRUE(into_ && changed_ && damage_);
  }
  void TearDown() override {
    // Close's result is ignored because some tests have already closed the backend, and a second
    // Close is expected to succeed anyway.
    if (backend_) (void)backend_->Close();
  }

  // Publishes pixels (RGBx, tight rows) with the damage: nullopt leaves it unknown.
  TakeResult Publish(const std::vector<uint8_t>& px, std::optional<std::vector<Rect>> damage) {
    // A list of rectangles, even an empty one, makes the damage known. Passing nullopt marks it
    // unknown, so the next capture must convert the whole region.
    if (damage) {
      pool_.AddDamage(*damage);
    } else {
      pool_.DamageUnknown();
    }
    // The chunk covers the whole vector with a row stride of kW * 4 bytes, i.e. tight rows.
    Chunk chunk{px.data(), static_cast<uint32_t>(px.size()), 0, static_cast<uint32_t>(px.size()), kW * 4, 0};
    // The result reports whether the pool published the frame or had no buffer for it, as the
    // dropped-frame test shows.
    return pool_.TakeChunk(chunk, {kW, kH, kW * 4, kFormatRGBx});
  }

  PipeWireOptions opts_;
  FramePool pool_;
  // The stream starts as streaming, so captures work as soon as a frame is published.
  std::atomic<int> state_{kPwStreamStreaming};
  std::unique_ptr<Backend> backend_;
  // These point into backend_ and are valid only while it lives.
  RegionCapturerInto* into_ = nullptr;
  ChangeReportingCapturer* changed_ = nullptr;
  DamageReporter* damage_ = nullptr;
};

TEST_F(PipeWireCaptureTest, NotReadyNoFrameThenTheFramesSize) {
  auto size = backend_->ScreenSize();
  // Before any frame, the size cannot be known, since it comes from the published frame's format.
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().Text(), "pipewire: stream not yet negotiated");
  auto img = backend_->CaptureRegion({0, 0, kW, kH});
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Text(), "pipewire: no frame available");
  // With nothing converted yet, no damage can be reported.
  EXPECT_FALSE(damage_->Damage().known);

  ASSERT_EQ(Publish(Pattern(1), std::nullopt), TakeResult::kPublished);
  size = backend_->ScreenSize();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, kW);
  EXPECT_EQ(size->height, kH);

  // A paused stream refuses captures even though a frame is in the pool. The error is tagged
  // kErrStreamNotReady so callers can test for it without reading the text.
  state_ = kPwStreamPaused;
  img = backend_->CaptureRegion({0, 0, kW, kH});
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().Is(kErrStreamNotReady));
  EXPECT_EQ(img.error().Text(), "pipewire: stream not active: screen: capture stream not ready");
  // Streaming is restored so the next check reaches the bounds test rather than the state test.
  state_ = kPwStreamStreaming;

  // x = 100 already lies past the 64-pixel width, so the region is rejected.
  img = backend_->CaptureRegion({100, 0, 10, 10});
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Text(), "pipewire: region is outside screen bounds");
}

TEST_F(PipeWireCaptureTest, UnchangedFramesAreSkippedAndDamagedRowsAloneConverted) {
  std::vector<uint8_t> px = Pattern(1);
  ASSERT_EQ(Publish(px, std::nullopt), TakeResult::kPublished);
  const Rect all{0, 0, kW, kH};
  PixelBuffer buf;
  auto first = changed_->CaptureRegionIntoIfChanged(buf, all);
  // The message shows "skipped" when the call succeeded but returned no image.
  ASSERT_TRUE(first && *first) << (first ? "skipped" : first.error().Text());
  EXPECT_EQ(std::vector<uint8_t>((*first)->pix.data(), (*first)->pix.data() + (*first)->pix.size()), Converted(px, all));
  EXPECT_EQ((*first)->stride, kW * 4);
  // The frame was published with unknown damage, so the capture converted it whole and can report
  // no rectangles.
  EXPECT_FALSE(damage_->Damage().known) << "the first capture's damage is unknown";
  // Giving the pixels back to buf lets later captures convert into the same storage. The buffer's
  // id identifies that storage.
  buf = std::move((*first)->pix);
  const uint64_t id = buf.id();

  // The same frame again: skipped, the buffer untouched.
  auto again = changed_->CaptureRegionIntoIfChanged(buf, all);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(buf.id(), id);

  // A small change: only its rows are written; a byte planted elsewhere survives.
  buf.data()[0] = 0xAB;
  const Rect change{8, 20, 10, 4};
  for (int y = change.y; y < change.y + change.h; ++y) {
    // Flips the first byte of each pixel in the 10x4 change so the damaged rows really differ.
    for (int x = change.x; x < change.x + change.w; ++x) px[(size_t(y) * kW + x) * 4] ^= 0xFF;
  }
  ASSERT_EQ(Publish(px, std::vector<Rect>{change}), TakeResult::kPublished);
  auto second = changed_->CaptureRegionIntoIfChanged(buf, all);
  ASSERT_TRUE(second && *second);
  // The same id shows the conversion went into the previous picture rather than a new buffer.
  EXPECT_EQ((*second)->pix.id(), id) << "converted into the previous picture";
  std::vector<uint8_t> want = Converted(px, all);
  // The planted byte is expected to stay, since row 0 had no damage.
  want[0] = 0xAB;
  EXPECT_EQ(std::vector<uint8_t>((*second)->pix.data(), (*second)->pix.data() + (*second)->pix.size()), want);
  DamageReport d = damage_->Damage();
  EXPECT_TRUE(d.known);
  // The reported damage is exactly the published rectangle.
  EXPECT_EQ(d.rects, std::vector<Rect>{change});
}

TEST_F(PipeWireCaptureTest, DamageOutsideTheRegionAndAnotherRegion) {
  std::vector<uint8_t> px = Pattern(2);
  ASSERT_EQ(Publish(px, std::nullopt), TakeResult::kPublished);
  // The region is the top 16 rows, so damage in row 40 falls outside it.
  const Rect top{0, 0, kW, 16};
  PixelBuffer buf;
  auto first = changed_->CaptureRegionIntoIfChanged(buf, top);
  ASSERT_TRUE(first && *first);
  buf = std::move((*first)->pix);

  // Changes only below the region: nothing to send, the new serial recorded.
  px[(size_t(40) * kW + 5) * 4] ^= 0xFF;
  ASSERT_EQ(Publish(px, std::vector<Rect>{{0, 40, 8, 2}}), TakeResult::kPublished);
  auto outside = changed_->CaptureRegionIntoIfChanged(buf, top);
  ASSERT_TRUE(outside);
  EXPECT_FALSE(outside->has_value());
  // Damage() still returns what the last conversion stored, and the first conversion's damage was
  // unknown.
  EXPECT_FALSE(damage_->Damage().known) << "the stored damage is the last conversion's";
  // The frame's serial was recorded by the previous call, so asking again is skipped without
  // looking at damage.
  auto by_serial = changed_->CaptureRegionIntoIfChanged(buf, top);
  ASSERT_TRUE(by_serial);
  EXPECT_FALSE(by_serial->has_value());

  // Another region: converted whole, its damage unknown.
  auto other = changed_->CaptureRegionIntoIfChanged(buf, {0, 16, kW, 16});
  ASSERT_TRUE(other && *other);
  EXPECT_EQ(std::vector<uint8_t>((*other)->pix.data(), (*other)->pix.data() + (*other)->pix.size()),
            Converted(px, {0, 16, kW, 16}));
  EXPECT_FALSE(damage_->Damage().known);
}

// A buffer the pool had to drop (its slot held by a reader) keeps its damage for the next
// publication: the capture that still sees the old frame reports no change and hands the
// damage back.
TEST_F(PipeWireCaptureTest, ADroppedFramesDamageReachesTheNextCapture) {
  const Rect all{0, 0, kW, kH};
  std::vector<uint8_t> px = Pattern(3);
  // The comments on this line and the next two give the slot each publication is expected to land
  // in.
  ASSERT_EQ(Publish(px, std::nullopt), TakeResult::kPublished);  // slot 0
  auto held = pool_.Acquire();                                     // a reader holds slot 0
  ASSERT_TRUE(held);
  // The reader takes the pending damage with its frame and hands it straight back to the pool.
  pool_.PutDamage(held->damage);
  // An empty list is known damage with no rectangles.
  ASSERT_EQ(Publish(px, std::vector<Rect>{}), TakeResult::kPublished);  // slot 1
  PixelBuffer buf;
  auto first = changed_->CaptureRegionIntoIfChanged(buf, all);
  ASSERT_TRUE(first && *first);
  buf = std::move((*first)->pix);

  const Rect a{0, 0, 4, 4};
  px[0] ^= 0xFF;
  // With slot 0 still held, the pool has no buffer for this frame. Its damage a stays pending for
  // the next publication.
  EXPECT_EQ(Publish(px, std::vector<Rect>{a}), TakeResult::kNoBuffer);
  auto still = changed_->CaptureRegionIntoIfChanged(buf, all);
  ASSERT_TRUE(still);
  // The capture still sees the already-converted frame, so it reports no change and leaves the
  // pending damage alone.
  EXPECT_FALSE(still->has_value());

  // Freeing slot 0 lets the next publication through. That publication carries both the kept
  // damage a and its own b.
  held->frame.Release();
  const Rect b{30, 30, 4, 4};
  px[(size_t(30) * kW + 30) * 4] ^= 0xFF;
  ASSERT_EQ(Publish(px, std::vector<Rect>{b}), TakeResult::kPublished);
  auto next = changed_->CaptureRegionIntoIfChanged(buf, all);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(std::vector<uint8_t>((*next)->pix.data(), (*next)->pix.data() + (*next)->pix.size()), Converted(px, all));
  DamageReport d = damage_->Damage();
  EXPECT_TRUE(d.known);
  // The two rectangles are sorted by x because their order is not fixed. a at x = 0 then comes
  // before b at x = 30.
  std::sort(d.rects.begin(), d.rects.end(), [](const Rect& l, const Rect& r) { return l.x < r.x; });
  EXPECT_EQ(d.rects, (std::vector<Rect>{a, b}));
}

TEST_F(PipeWireCaptureTest, ClosedMeansClosed) {
  ASSERT_EQ(Publish(Pattern(4), std::nullopt), TakeResult::kPublished);
  // One successful capture shows the backend was working before Close.
  ASSERT_TRUE(backend_->CaptureRegion({0, 0, kW, kH}));
  ASSERT_TRUE(backend_->Close());
  // Close is expected to succeed a second time, so shutdown paths can call it freely.
  ASSERT_TRUE(backend_->Close());
  // After Close, every entry point returns the same "backend closed" error. It does not fall back
  // to the pool's last frame.
  EXPECT_EQ(backend_->CaptureRegion({0, 0, kW, kH}).error().Text(), "pipewire: backend closed");
  PixelBuffer buf;
  EXPECT_EQ(changed_->CaptureRegionIntoIfChanged(buf, {0, 0, kW, kH}).error().Text(), "pipewire: backend closed");
  EXPECT_EQ(backend_->ScreenSize().error().Text(), "pipewire: backend closed");
}

TEST_F(PipeWireCaptureTest, CloseRacingCaptures) {
  ASSERT_EQ(Publish(Pattern(5), std::nullopt), TakeResult::kPublished);
  std::atomic<bool> go{false};
  // ok counts every call that succeeded, skipped ones included, since a skip is a success holding
  // no image.
  std::atomic<int> ok{0}, closed{0}, other{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      PixelBuffer buf;
      for (int i = 0; i < 200; ++i) {
        auto img = changed_->CaptureRegionIntoIfChanged(buf, {0, 0, kW, kH});
        if (img) {
          ++ok;
        } else if (img.error().Text() == "pipewire: backend closed") {
          ++closed;
        } else {
          ++other;
        }
      }
    });
  }
  go = true;
  // The 1 ms pause lets some captures run before Close, so both outcomes are exercised.
  std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(backend_->Close());
  // Clearing the vector joins every jthread before the counters are read.
  threads.clear();
  EXPECT_EQ(other, 0);
  // Four threads times 200 calls is 800. Each call must either succeed or see the closed error,
  // never anything else.
  EXPECT_EQ(ok + closed, 800);
}

// ---- the watcher, with short options

class PipeWireWatchBackendTest : public ::testing::Test {
 protected:
  std::unique_ptr<Backend> Make(Duration tick, Duration limit) {
    PipeWireOptions o;
    o.watch_tick = tick;
    o.not_streaming_limit = limit;
    // No capture rectangle is passed here, unlike the capture fixture.
    return pipewire::NewBackendOver(std::make_unique<PoolFrames>(pool_, state_), o);
  }
  FramePool pool_;
  std::atomic<int> state_{kPwStreamStreaming};
};

TEST_F(PipeWireWatchBackendTest, APausedStreamDiesOnceAtTheLimit) {
  // A 10 ms tick with a 100 ms limit makes the watcher decide within a fraction of a second.
  auto b = Make(10ms, 100ms);
  auto* n = dynamic_cast<StreamDeathNotifier*>(b.get());
  ASSERT_NE(n, nullptr);
  std::atomic<int> fired{0};
  std::atomic<bool> on_caller{false};
  const auto caller = std::this_thread::get_id();
  n->OnStreamDied([&] {
    // Records whether the callback ran on the registering thread. It is expected to run on another
    // one.
    on_caller = std::this_thread::get_id() == caller;
    ++fired;
  });
  testing::LogCapture logs;
  const auto paused_at = std::chrono::steady_clock::now();
  state_ = kPwStreamPaused;
  ASSERT_TRUE(testing::WaitFor([&] { return fired == 1; }));
  // The death must not be reported before the not-streaming limit has passed since the pause.
  EXPECT_GE(std::chrono::steady_clock::now() - paused_at, 100ms);
  EXPECT_FALSE(on_caller);
  auto died = logs.Find("screen: PipeWire stream died externally");
  ASSERT_TRUE(died) << logs.Dump();
  EXPECT_EQ(died->Attr("state_name"), "PAUSED");
  // Another 50 ms is five more ticks of a still-paused stream, yet the count must stay at 1.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired, 1);
  ASSERT_TRUE(b->Close());
}

TEST_F(PipeWireWatchBackendTest, ALateRegistrationStillRunsOnceAndCloseEndsThemAll) {
  auto b = Make(5ms, 20ms);
  auto* n = dynamic_cast<StreamDeathNotifier*>(b.get());
  testing::LogCapture logs;
  // An error state is reported on the first tick, with no wait for the limit.
  state_ = kPwStreamError;
  ASSERT_TRUE(testing::WaitFor([&] { return logs.Find("screen: PipeWire stream died externally").has_value(); }));
  std::atomic<int> fired{0}, second{0};
  // Starts true, so the check below passes only if the callback actually ran and found itself on
  // another thread.
  std::atomic<bool> on_caller{true};
  const auto caller = std::this_thread::get_id();
  // This registration comes after the death was logged, yet its callback is still expected to run
  // once.
  n->OnStreamDied([&] {
    on_caller = std::this_thread::get_id() == caller;
    ++fired;
  });
  ASSERT_TRUE(testing::WaitFor([&] { return fired == 1; }));
  EXPECT_FALSE(on_caller) << "never on the registering thread";
  // A registration made after a death has already been delivered is expected never to run.
  n->OnStreamDied([&] { ++second; });  // the death was already reported
  // Destroying the backend joins the thread that ran the late callback, so the counters are final
  // when read.
  b.reset();                            // joins the late thread
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(second, 0);

  // After Close none runs.
  state_ = kPwStreamStreaming;
  auto c = Make(5ms, 20ms);
  std::atomic<int> after_close{0};
  dynamic_cast<StreamDeathNotifier*>(c.get())->OnStreamDied([&] { ++after_close; });
  // Closing before the error means the registered callback must never run, even though the watcher
  // would otherwise report the error.
  ASSERT_TRUE(c->Close());
  state_ = kPwStreamError;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(after_close, 0);
}

// ---- the whole set-up: stand-in portal, Mutter and KWin on one bus, a private PipeWire with a
// test source, the real pw-cli


using testing::PortalResults;
using testing::PortalStandin;

// Builds the portal's Start reply. It holds one stream for the given node, with position and size
// only when supplied, plus the restore token the backend is expected to save.
PortalResults StartResults(uint32_t node, std::optional<std::pair<int, int>> position,
                           std::optional<std::pair<int, int>> size) {
  PortalResults props;
  if (position) props["position"] = PortalStandin::ValueOf(std::tuple<int32_t, int32_t>{position->first, position->second});
  if (size) props["size"] = PortalStandin::ValueOf(std::tuple<int32_t, int32_t>{size->first, size->second});
  std::vector<std::tuple<uint32_t, PortalResults>> streams{{node, props}};
  return {{"streams", PortalStandin::ValueOf(streams)},
          {"restore_token", ostrand::Any(ostrand::Value(std::string("token-after-start")))}};
}

// The process's descriptor count once two readings 20 ms apart agree: the daemons' client
// threads of this test open and close descriptors of their own now and then.
size_t SettledDescriptorCount() {
  // Readings are retried until two 20 ms apart agree. A single reading could catch a background
  // thread's short-lived descriptor and break the before/after comparisons.
  size_t last = testing::OpenDescriptorCount();
  for (;;) {
    std::this_thread::sleep_for(20ms);
    size_t now = testing::OpenDescriptorCount();
    if (now == last) return now;
    last = now;
  }
}

class PipeWireSetUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pw_.Running());
    ASSERT_TRUE(portal_.Running() && kwin_.Running() && mutter_.Running());
    ASSERT_TRUE(src_.Ready());
    // The portal hands out descriptors for the private PipeWire daemon, so the backend connects
    // there.
    portal_.SetPipeWireSocket(pw_.Socket());
    // The devices file names the tablet with handler event7. That is the device KWin is told about
    // below, so pinning can find it.
    testing::WriteFile(devices_ / "devices",
                       "N: Name=\"Zorvik Virtual Tablet\"\nH: Handlers=mouse2 event7\n\n");
    opts_.pin.input_devices = devices_ / "devices";
    kwin_.AddInputDevice("event7");
    // KWin's support text puts DP-1 at 1920,0 and eDP-1 at 0,0, each 1920x1080, so the desktop
    // spans x 0 to 3840.
    kwin_.SetSupportText("x\nScreens\n=======\nName: DP-1\nGeometry: 1920,0,1920x1080\nName: eDP-1\n"
                         "Geometry: 0,0,1920x1080\n");
    // Mutter places DP-1 at (1920, 0), which the connector cases expect as the capture origin.
    mutter_.SetState({{"DP-1", {{1920, 1080, true}}}, {"eDP-1", {{2560, 1600, true}}}},
                     {{1920, 0, 1.0, 0, {"DP-1"}}, {0, 0, 2.0, 0, {"eDP-1"}}});
  }

  // Shows a picture in the source and waits until a capture sees it.
  void PushAndCapture(Backend& b, const std::vector<uint8_t>& px, Image* out) {
    auto* into = dynamic_cast<RegionCapturerInto*>(&b);
    feeder_.Show(px, {{0, 0, kW, kH}});
    PixelBuffer buf;
    // The source's new picture reaches the stream only after some delay, so captures are retried
    // for up to 10 s until the pixels match.
    ASSERT_TRUE(testing::WaitFor([&] {
      auto img = into->CaptureRegionInto(buf, {0, 0, kW, kH});
      if (!img) return false;
      bool same = std::memcmp(img->pix.data(), Converted(px, {0, 0, kW, kH}).data(), img->pix.size()) == 0;
      *out = std::move(*img);
      return same;
    }, 10s));
  }

  // Members are built in declaration order and torn down in reverse. The bus must exist before the
  // daemons that use it, and outlive them.
  testing::DbusDaemon bus_;
  testing::PipewireDaemon pw_{bus_};
  PortalStandin portal_{bus_};
  testing::KwinServicesStandin kwin_{bus_};
  testing::MutterStandin mutter_{bus_};
  testing::PwTestSource src_{{.socket = pw_.Socket(), .format = kFormatRGBx, .width = kW, .height = kH,
                              .media_name = "xdg-desktop-portal-DP-1"}};
  // The feeder starts the source on Pattern(0) with the whole frame damaged.
  testing::PwFrameFeeder feeder_{src_, Pattern(0), {{0, 0, kW, kH}}};
  testing::ScopedHome home_;
  testing::TempDir devices_;
  // Points the backend's clients at the private bus and the private PipeWire's runtime directories
  // for the fixture's lifetime.
  testing::ScopedEnv env_{{{"DBUS_SESSION_BUS_ADDRESS", bus_.UnixAddress()},
                           {"XDG_RUNTIME_DIR", pw_.ChildEnv().at("XDG_RUNTIME_DIR")},
                           {"PIPEWIRE_RUNTIME_DIR", pw_.ChildEnv().at("PIPEWIRE_RUNTIME_DIR")}}};
  PipeWireOptions opts_;
};

TEST_F(PipeWireSetUpTest, APortalPositionIsUsedAndNothingElseAsked) {
  // The portal here sends both a position and a size, so no connector lookup should be needed.
  portal_.Script("Start", {.results = StartResults(src_.NodeId(), std::pair{-1920, 0}, std::pair{1920, 1080})});
  testing::LogCapture logs;
  auto b = NewPipeWire(opts_);
  ASSERT_TRUE(b) << b.error().Text() << "\n" << logs.Dump();
  auto connected = logs.Find("screen: PipeWire stream connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->Attr("node_id"), std::to_string(src_.NodeId()));
  EXPECT_EQ(connected->Attr("width"), std::to_string(kW));
  EXPECT_EQ(connected->Attr("format"), "RGBx");
  auto stream = logs.Find("screen: portal stream");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->Attr("position"), "(-1920, 0)");
  EXPECT_EQ(stream->Attr("size"), "1920x1080");

  DesktopRect pos = dynamic_cast<CapturePositioner*>(b->get())->CapturePosition();
  EXPECT_EQ(std::tie(pos.x, pos.y, pos.width, pos.height, pos.known), std::tuple(-1920, 0, 1920, 1080, true));
  // A portal position makes Mutter unnecessary, and no call to it is expected.
  EXPECT_EQ(mutter_.Calls(), 0) << "no connector lookup";
  EXPECT_FALSE(logs.Find("screen: capture origin unknown, desktop mapping disabled"));
  auto size = (*b)->ScreenSize();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, kW);
  // The restore token from Start is expected to be stored by the time the set-up has returned.
  EXPECT_EQ(LoadRestoreToken(), "token-after-start") << "saved once the first frame came";

  Image img;
  PushAndCapture(**b, Pattern(9), &img);
  EXPECT_EQ(img.width, kW);

  // The desktop's bounds are KWin's; the tablet goes to the node's connector.
  DesktopRect box = dynamic_cast<DesktopBounder*>(b->get())->DesktopBounds();
  // The desktop's bounds are KWin's two screens side by side: x 0, width 3840.
  EXPECT_EQ(std::tie(box.x, box.width, box.known), std::tuple(0, 3840, true));
  auto pinned = dynamic_cast<TabletPinner*>(b->get())->PinTablet();
  ASSERT_TRUE(pinned) << pinned.error().Text();
  // Pinning sends event7 to DP-1, the connector the test expects for the captured node.
  EXPECT_EQ(kwin_.OutputName("event7"), "DP-1");

  // The portal session stays open until the backend is closed, and is closed exactly once then.
  EXPECT_TRUE(portal_.ClosedSessions().empty());
  ASSERT_TRUE((*b)->Close());
  EXPECT_EQ(portal_.ClosedSessions().size(), 1u);
}

TEST_F(PipeWireSetUpTest, WithoutAPositionTheConnectorsPlaceCountsOnlyAtItsSize) {
  struct Case {
    const char* name;
    std::optional<std::pair<int, int>> size;
    DesktopRect want;
  };
  for (const Case& c : {
           // The portal size equals DP-1's 1920x1080, so DP-1's place at (1920, 0) becomes the
           // known origin.
           Case{"the connector's size", std::pair{1920, 1080}, {1920, 0, 1920, 1080, true}},
           Case{"no portal size", std::nullopt, {0, 0, kW, kH, false}},
       }) {
    SCOPED_TRACE(c.name);
    portal_.Script("Start", {.results = StartResults(src_.NodeId(), std::nullopt, c.size)});
    testing::LogCapture logs;
    auto b = NewPipeWire(opts_);
    ASSERT_TRUE(b) << b.error().Text() << "\n" << logs.Dump();
    DesktopRect pos = dynamic_cast<CapturePositioner*>(b->get())->CapturePosition();
    EXPECT_EQ(std::tie(pos.x, pos.y, pos.width, pos.height, pos.known),
              std::tie(c.want.x, c.want.y, c.want.width, c.want.height, c.want.known));
    // The connector is looked up in both cases. Only its use depends on the size.
    EXPECT_TRUE(logs.Find("screen: resolved capture origin from the connector")) << logs.Dump();
    auto warn = logs.Find("screen: capture origin unknown, desktop mapping disabled");
    // The warning appears exactly when the origin stays unknown, and its attributes say why.
    EXPECT_EQ(warn.has_value(), !c.want.known);
    if (warn) {
      EXPECT_EQ(warn->Attr("portal_sent_position"), "false");
      EXPECT_EQ(warn->Attr("connector_resolved"), "true");
      EXPECT_EQ(warn->Attr("size"), std::to_string(kW) + "x" + std::to_string(kH));
    }
    ASSERT_TRUE((*b)->Close());
  }
}

// One real-time run of the watcher with the program's own tick and limit.
TEST_F(PipeWireSetUpTest, TheSourcePausingEndsTheShareOnceAtTheLimit) {
  // Default options, so the watcher's own tick and limit govern the timing.
  portal_.Script("Start", {.results = StartResults(src_.NodeId(), std::pair{0, 0}, std::pair{1920, 1080})});
  auto b = NewPipeWire(opts_);
  ASSERT_TRUE(b) << b.error().Text();
  std::atomic<int> fired{0};
  dynamic_cast<StreamDeathNotifier*>(b->get())->OnStreamDied([&] { ++fired; });
  testing::LogCapture logs;
  const auto paused_at = std::chrono::steady_clock::now();
  // Pausing the source leaves the backend's stream paused rather than failed, so only the
  // not-streaming limit ends it.
  src_.SetActive(false);
  ASSERT_TRUE(testing::WaitFor([&] { return fired.load() == 1; }, 10s)) << logs.Dump();
  // With the default options, the death is expected no sooner than 2 s after the pause.
  EXPECT_GE(std::chrono::steady_clock::now() - paused_at, 2s);
  auto died = logs.Find("screen: PipeWire stream died externally");
  ASSERT_TRUE(died);
  EXPECT_EQ(died->Attr("state_name"), "PAUSED");
  // After the death, captures keep failing as not ready rather than serving the last frame.
  auto img = (*b)->CaptureRegion({0, 0, kW, kH});
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().Is(kErrStreamNotReady)) << img.error().Text();
  ASSERT_TRUE((*b)->Close());
  EXPECT_EQ(fired.load(), 1);
}

// A source that goes away leaves the stream paused, not in error: the watcher still ends the
// share, at the latest at the not-streaming limit (short options here).
TEST_F(PipeWireSetUpTest, ASourceThatGoesAwayEndsTheShare) {
  portal_.Script("Start", {.results = StartResults(src_.NodeId(), std::pair{0, 0}, std::pair{1920, 1080})});
  // Short options keep the wait for the disconnect to be noticed well under the 10 s bound.
  opts_.watch_tick = 50ms;
  opts_.not_streaming_limit = 300ms;
  auto b = NewPipeWire(opts_);
  ASSERT_TRUE(b) << b.error().Text();
  std::atomic<int> fired{0};
  dynamic_cast<StreamDeathNotifier*>(b->get())->OnStreamDied([&] { ++fired; });
  testing::LogCapture logs;
  src_.Disconnect();
  ASSERT_TRUE(testing::WaitFor([&] { return fired.load() == 1; }, 10s)) << logs.Dump();
  auto died = logs.Find("screen: PipeWire stream died externally");
  ASSERT_TRUE(died);
  // Only STREAMING is excluded, since the state the stream lands in after the disconnect may vary.
  EXPECT_NE(died->Attr("state_name"), "STREAMING");
  ASSERT_TRUE((*b)->Close());
  EXPECT_EQ(fired.load(), 1);
}

TEST_F(PipeWireSetUpTest, ReshareAsksAfreshAndAFailedOneLeavesTheOldRunning) {
  portal_.Script("Start", {.results = StartResults(src_.NodeId(), std::pair{0, 0}, std::pair{1920, 1080})});
  auto b = NewPipeWire(opts_);
  ASSERT_TRUE(b) << b.error().Text();
  auto* re = dynamic_cast<Resharer*>(b->get());
  ASSERT_TRUE(re && re->CanReshare());
  ASSERT_EQ(LoadRestoreToken(), "token-after-start");

  // Code 1 on Start makes the portal reply that the request failed.
  portal_.Script("Start", {.code = 1});  // the user cancels the picker
  auto failed = re->Reshare();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("pipewire: ")) << failed.error().Text();
  // The old token is removed before asking again and is not restored when the reshare fails.
  EXPECT_EQ(LoadRestoreToken(), "") << "the token stays removed";
  // The picker was asked without the old permission.
  const auto calls = portal_.Calls();
  // The reverse search finds the reshare's SelectSources, not the first set-up's.
  auto last_select = std::find_if(calls.rbegin(), calls.rend(), [](const auto& c) { return c.method == "SelectSources"; });
  ASSERT_NE(last_select, calls.rend());
  ASSERT_GE(last_select->body.size(), 2u);
  // The second body item is the options dictionary. The absence of a restore token there shows the
  // user was asked afresh.
  const auto* options = last_select->body[1].If<ostrand::Dict>();
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->Find(ostrand::Value(std::string("restore_token"))), nullptr);
  Image img;
  // The failed reshare must leave the first backend capturing.
  PushAndCapture(**b, Pattern(11), &img);  // the old one still runs

  portal_.Script("Start", {.results = StartResults(src_.NodeId(), std::pair{0, 0}, std::pair{1920, 1080})});
  auto again = re->Reshare();
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE((*b)->Close());
  // A successful reshare gives a second backend, independent of the first, and each must be
  // closed.
  ASSERT_TRUE((*again)->Close());
}

TEST_F(PipeWireSetUpTest, FailedSetUpsCloseWhatTheyOpenedAndLeakNoDescriptor) {
  {
    // Start fails after a session was created, so that session must be closed.
    portal_.Script("Start", {.code = 1});
    const size_t before = SettledDescriptorCount();
    auto b = NewPipeWire(opts_);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Text().starts_with("pipewire: ")) << b.error().Text();
    // This count and the later ones are cumulative over the three blocks.
    EXPECT_EQ(portal_.ClosedSessions().size(), 1u);
    // Every descriptor opened for the failed set-up must be closed again, possibly a little later.
    EXPECT_TRUE(testing::WaitFor([&] { return testing::OpenDescriptorCount() == before; }))
        << testing::OpenDescriptorCount() << " vs " << before;
  }
  {
    // The source makes no frame: none comes in time.
    src_.SetActive(false);
    portal_.Script("Start", {.results = StartResults(src_.NodeId(), std::pair{0, 0}, std::nullopt)});
    // With the source inactive, no frame comes, and the 1 s limit ends the wait.
    opts_.first_frame_limit = 1s;
    const size_t before = SettledDescriptorCount();
    auto b = NewPipeWire(opts_);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Text(), "pipewire: timeout waiting for first frame");
    // A second session was created and closed, bringing the total to 2.
    EXPECT_EQ(portal_.ClosedSessions().size(), 2u);
    EXPECT_TRUE(testing::WaitFor([&] { return testing::OpenDescriptorCount() == before; }))
        << testing::OpenDescriptorCount() << " vs " << before;
    src_.SetActive(true);
  }
  {
    // No session was made: only the connection is closed.
    portal_.Script("CreateSession", {.code = 2});
    const size_t before = SettledDescriptorCount();
    auto b = NewPipeWire(opts_);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Text().starts_with("pipewire: CreateSession")) << b.error().Text();
    EXPECT_EQ(portal_.ClosedSessions().size(), 2u);
    EXPECT_TRUE(testing::WaitFor([&] { return testing::OpenDescriptorCount() == before; }))
        << testing::OpenDescriptorCount() << " vs " << before;
  }
}

// A native stream that connects and then reports what it is told: the two failures of the set-up
// that a PipeWire daemon does not produce on demand (its streams leave the streaming states by
// becoming unconnected or paused, never by an error, and a frame is published with its format).
class ToldStream final : public PwStream {
 public:
  // The stream reports the given state and frame only after a successful Connect.
  ToldStream(int state, bool has_frame) : state_(state), has_frame_(has_frame) {}
  std::optional<FramePool::Acquired> AcquireDamage() override { return std::nullopt; }
  void PutDamage(const DamageAcc&) override {}
  std::optional<FrameFormat> Format() const override { return std::nullopt; }
  // Before Connect the stream reads as unconnected, as a real one would.
  int StreamState() const override { return connected_ ? state_ : kPwStreamUnconnected; }
  int Connect(const ostrand::UnixFd& fd, uint32_t) override {
    // Connect succeeds for any non-negative descriptor and returns 0 in every case.
    connected_ = fd.Fd() >= 0;
    return 0;
  }
  void ForceWholeCopies() override {}
  // It can report a frame while Format stays empty, which drives the set-up's "no format" failure.
  bool HasFrame() const override { return connected_ && has_frame_; }

 private:
  const int state_;
  const bool has_frame_;
  bool connected_ = false;
};

// The native side failing at each step of the set-up: the exact text, the portal session closed,
// no restore token saved and no descriptor left behind. The first two are PipeWire's own failures,
// brought about by the client configuration it reads (a module that does not exist stops the
// context; without the native protocol nothing connects).
TEST_F(PipeWireSetUpTest, NativeSideFailuresCloseTheSession) {
  struct Case {
    const char* name;
    std::string client_conf;  // empty: the installed one
    std::function<std::unique_ptr<PwStream>()> stream;
    std::string want;
  };
  // The first two cases rely on the client configuration to make PipeWire fail and leave the
  // stream factory empty. The last two supply a ToldStream for the failure they need.
  const Case cases[] = {
      {"the context cannot be made", "context.modules = [ { name = libpipewire-module-zorvik-absent } ]\n", nullptr,
       "pipewire: failed to create capture state"},
      {"no protocol to connect with", "context.modules = [ ]\n", nullptr, "pipewire: stream connect failed (-1)"},
      {"an error before the first frame", "",
       [] { return std::make_unique<ToldStream>(kPwStreamError, false); }, "pipewire: stream error during init"},
      {"a frame without a format", "", [] { return std::make_unique<ToldStream>(kPwStreamStreaming, true); },
       "pipewire: stream negotiated no format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal_.Script("Start", {.results = StartResults(src_.NodeId(), std::pair{0, 0}, std::pair{1920, 1080})});
    testing::TempDir conf_dir;
    // The optional ScopedEnv ends with each iteration, so a case's configuration directory never
    // leaks into the next.
    std::optional<testing::ScopedEnv> conf;
    if (!c.client_conf.empty()) {
      testing::WriteFile(conf_dir / "client.conf", c.client_conf);
      conf.emplace(std::map<std::string, std::string>{{"PIPEWIRE_CONFIG_DIR", conf_dir.path().string()}});
    }
    // The new_stream option is overwritten each iteration, so each case gets its own stream
    // factory.
    opts_.new_stream = c.stream;
    // The 5 s limit gives the first frame time to come without making a failing case run long.
    opts_.first_frame_limit = 5s;
    // Sessions closed by earlier iterations are counted first, so each case checks for exactly one
    // more.
    const size_t closed = portal_.ClosedSessions().size();
    const size_t before = SettledDescriptorCount();
    auto b = NewPipeWire(opts_);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Text(), c.want);
    EXPECT_EQ(portal_.ClosedSessions().size(), closed + 1);
    // No failure at any step may leave a restore token behind.
    EXPECT_EQ(LoadRestoreToken(), "");
    EXPECT_TRUE(testing::WaitFor([&] { return testing::OpenDescriptorCount() == before; }))
        << testing::OpenDescriptorCount() << " vs " << before;
  }
}

}  // namespace
}  // namespace zorvik::screen
