// The bounds cache on a manual clock with a scripted fetch.
#include "src/screen/bounds_cache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/wait_for.h"

namespace zorvik::screen {
namespace {

using std::chrono::seconds;

constexpr DesktopRect kA{0, 0, 1920, 1080, true};
constexpr DesktopRect kB{-1280, 0, 3200, 1080, true};
// A default DesktopRect has known false, which Store treats as a failed fetch.
constexpr DesktopRect kFailed{};

// Fetches answer the scripted boxes in order (the last one repeats). While held, a fetch waits
// until released.
class ScriptedFetch {
 public:
  explicit ScriptedFetch(std::deque<DesktopRect> script) : script_(std::move(script)) {}
  BoundsCache::Fetch Fn() {
    // The lambda captures this, so the ScriptedFetch must outlive the cache that holds it. Each
    // test declares it first.
    return [this] {
      std::unique_lock lock(mu_);
      // started_ is counted before the wait, so a test can see that a refresh has begun while it
      // is held.
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      DesktopRect r = script_.front();
      // The last scripted box is never popped, so it repeats for every later fetch.
      if (script_.size() > 1) script_.pop_front();
      ++finished_;
      return r;
    };
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DesktopRect> script_;
  bool held_ = false;
  int started_ = 0;
  int finished_ = 0;
};

// Compares every field, known included.
bool Same(const DesktopRect& a, const DesktopRect& b) {
  return a.known == b.known && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

TEST(BoundsCacheTest, PrimedOnFirstUseThenFreshForItsTimeToLive) {
  testing::ManualClock clock;
  ScriptedFetch fetch({kA, kB});
  testing::LogCapture logs;
  BoundsCache cache(fetch.Fn(), seconds(2), clock);
  EXPECT_TRUE(Same(cache.Get(), kA));
  EXPECT_EQ(fetch.Started(), 1);
  auto updated = logs.Find("screen: desktop bounds updated");
  ASSERT_TRUE(updated) << logs.Dump();
  EXPECT_EQ(updated->Attr("w"), "1920");
  EXPECT_EQ(updated->Attr("first"), "true");

  // One nanosecond short of the ttl, the box is still fresh and no fetch starts.
  clock.Advance(seconds(2) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(Same(cache.Get(), kA));
  EXPECT_EQ(fetch.Started(), 1);
}

TEST(BoundsCacheTest, AStaleGetAnswersAtOnceAndStartsOneRefresh) {
  testing::ManualClock clock;
  ScriptedFetch fetch({kA, kB});
  testing::LogCapture logs;
  auto cache = std::make_unique<BoundsCache>(fetch.Fn(), seconds(2), clock);
  cache->Prime();
  fetch.Hold();
  clock.Advance(seconds(2));
  // The held refresh keeps refreshing_ set, so twenty stale Gets start only one fetch.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Same(cache->Get(), kA));
  ASSERT_TRUE(testing::WaitFor([&] { return fetch.Started() == 2; }));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Same(cache->Get(), kA));
  EXPECT_EQ(fetch.Started(), 2) << "one refresh however often Get is called";

  // The box, the time and the refresh mark are stored together: once kB shows, the refresh is over.
  fetch.Release();
  ASSERT_TRUE(testing::WaitFor([&] { return Same(cache->Get(), kB); }));
  EXPECT_EQ(fetch.Started(), 2) << "the stored refresh is fresh again";
  ASSERT_EQ(logs.Count("screen: desktop bounds updated"), 2u);
  auto second = logs.Records().back();
  EXPECT_EQ(second.msg, "screen: desktop bounds updated");
  EXPECT_EQ(second.Attr("x"), "-1280");
  EXPECT_EQ(second.Attr("first"), "false");

  // The next refresh comes a whole time-to-live after the last one completed.
  clock.Advance(seconds(1));
  cache->Get();
  EXPECT_EQ(fetch.Started(), 2);
  clock.Advance(seconds(1));
  cache->Get();
  ASSERT_TRUE(testing::WaitFor([&] { return fetch.Started() == 3; }));
  // kB again is no change, so no Info; the cache's end waits for the refresh to be stored.
  cache.reset();
  EXPECT_EQ(fetch.Finished(), 3);
  EXPECT_EQ(logs.Count("screen: desktop bounds updated"), 2u);
}

TEST(BoundsCacheTest, FailuresKeepTheLastBox) {
  testing::ManualClock clock;
  ScriptedFetch fetch({kA, kFailed, kFailed, kA});
  testing::LogCapture logs;
  auto cache = std::make_unique<BoundsCache>(fetch.Fn(), seconds(2), clock);
  cache->Prime();
  for (size_t failures = 1; failures <= 2; ++failures) {
    // Each stale Get starts one fetch, which returns kFailed. Get keeps answering kA meanwhile.
    clock.Advance(seconds(2));
    EXPECT_TRUE(Same(cache->Get(), kA));
    // The Warn is written while the result is stored, under the cache's lock.
    ASSERT_TRUE(testing::WaitFor(
        [&] { return logs.Count("screen: desktop bounds probe failed, keeping previous") == failures; }));
    EXPECT_TRUE(Same(cache->Get(), kA));
  }
  auto failed = logs.Find("screen: desktop bounds probe failed, keeping previous");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, log::Level::kWarn);
  EXPECT_EQ(failed->Attr("have_previous"), "true");
  EXPECT_EQ(failed->Attr("prev_x"), "0");
  EXPECT_EQ(failed->Attr("prev_w"), "1920");
  EXPECT_EQ(failed->Attr("prev_h"), "1080");
  EXPECT_EQ(failed->Attr("first"), "false");

  // The fourth fetch returns kA, the same box already held, so no second "updated" Info is
  // written.
  clock.Advance(seconds(2));
  cache->Get();
  cache.reset();
  EXPECT_EQ(fetch.Finished(), 4);
  EXPECT_EQ(logs.Count("screen: desktop bounds updated"), 1u) << "the same box after failures is no change";
}

TEST(BoundsCacheTest, WithoutKWinNothingIsEverKnown) {
  testing::ManualClock clock;
  ScriptedFetch fetch({kFailed});
  testing::LogCapture logs;
  BoundsCache cache(fetch.Fn(), seconds(2), clock);
  EXPECT_FALSE(cache.Get().known);
  auto failed = logs.Find("screen: desktop bounds probe failed, keeping previous");
  ASSERT_TRUE(failed) << logs.Dump();
  EXPECT_EQ(failed->Attr("have_previous"), "false");
  EXPECT_EQ(failed->Attr("first"), "true");
  // No Get, no fetch, however much time passes; then at most one per time-to-live.
  clock.Advance(seconds(60));
  EXPECT_EQ(fetch.Started(), 1);
  EXPECT_FALSE(cache.Get().known);
  ASSERT_TRUE(testing::WaitFor([&] { return logs.Count("screen: desktop bounds probe failed, keeping previous") == 2; }));
  clock.Advance(seconds(1));
  EXPECT_FALSE(cache.Get().known);
  EXPECT_EQ(fetch.Started(), 2);
  EXPECT_EQ(logs.Count("screen: desktop bounds updated"), 0u);
}

TEST(BoundsCacheTest, NoRefreshOutlivesTheCache) {
  testing::ManualClock clock;
  ScriptedFetch fetch({kA, kB});
  auto cache = std::make_unique<BoundsCache>(fetch.Fn(), seconds(2), clock);
  cache->Prime();
  fetch.Hold();
  clock.Advance(seconds(2));
  cache->Get();
  ASSERT_TRUE(testing::WaitFor([&] { return fetch.Started() == 2; }));
  // The cache is destroyed on another thread because its destructor blocks until the held fetch is
  // released.
  std::jthread destroy([&] { cache.reset(); });
  fetch.Release();
  destroy.join();
  EXPECT_EQ(fetch.Finished(), 2) << "the destructor waited for the refresh";
}

}  // namespace
}  // namespace zorvik::screen
