// The registry over real toolkit windows whose platform is the scripted driver: each window's
// loop runs on a thread of its own, as the application runs them, and unregisters its window when
// the window is destroyed.
#include "src/ui/window_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "testing/teglo_scripted_driver.h"
#include "testing/wait_for.h"

namespace zorvik::ui {
namespace {

using teglo::testing::ScriptedPlatform;

TEST(WindowRegistry, OneWindowPerKind) {
  WindowRegistry r;
  auto first = std::make_shared<teglo::app::Window>();
  auto second = std::make_shared<teglo::app::Window>();
  EXPECT_FALSE(r.IsOpen(WindowKind::kAbout));
  EXPECT_EQ(r.Get(WindowKind::kAbout), nullptr);

  EXPECT_TRUE(r.Register(WindowKind::kAbout, first));
  EXPECT_FALSE(r.Register(WindowKind::kAbout, second));
  EXPECT_EQ(r.Get(WindowKind::kAbout), first);
  EXPECT_TRUE(r.IsOpen(WindowKind::kAbout));
  // Other kinds are apart, and a refused window is not held.
  EXPECT_TRUE(r.Register(WindowKind::kSettings, second));
  EXPECT_EQ(r.Get(WindowKind::kSettings), second);
  EXPECT_FALSE(r.IsOpen(WindowKind::kTesting));

  r.Unregister(WindowKind::kAbout);
  EXPECT_FALSE(r.IsOpen(WindowKind::kAbout));
  EXPECT_EQ(r.Get(WindowKind::kAbout), nullptr);
  r.Unregister(WindowKind::kAbout);  // a kind without a window: nothing happens
  EXPECT_TRUE(r.Register(WindowKind::kAbout, second));
  EXPECT_EQ(r.Get(WindowKind::kAbout), second);
  EXPECT_TRUE(r.IsOpen(WindowKind::kSettings));

  // Unregistering drops the registry's reference.
  r.Unregister(WindowKind::kAbout);
  r.Unregister(WindowKind::kSettings);
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(second.use_count(), 1);
}

TEST(WindowRegistryDeathTest, RegisteringNoWindowStops) {
  WindowRegistry r;
  EXPECT_DEATH(r.Register(WindowKind::kAbout, nullptr), "registering no window");
}

TEST(WindowRegistry, InvalidateAllWithoutWindowsDoesNothing) {
  WindowRegistry r;
  r.InvalidateAll();
  EXPECT_FALSE(r.IsOpen(WindowKind::kConfig));
}

// A window on a scripted platform of its own whose loop runs on its own thread, registered under
// its kind; it unregisters itself once destroyed and then lets its window go.
class LoopedWindow {
 public:
  LoopedWindow(WindowRegistry& registry, WindowKind kind) : platform_(std::make_shared<ScriptedPlatform>()) {
    // The driver constructor belongs to the platform installed when the window is created: the
    // loop reports the creation before the next window is made.
    platform_->Install();
    auto window = std::make_shared<teglo::app::Window>();
    EXPECT_TRUE(registry.Register(kind, window));
    loop_ = std::jthread([this, &registry, kind, window = std::move(window)]() mutable {
      for (;;) {
        const teglo::app::Event e = window->Event();
        if (std::holds_alternative<teglo::app::ConfigEvent>(e)) created_ = true;
        if (std::holds_alternative<teglo::app::WakeupEvent>(e)) ++wakeups_;
        if (std::holds_alternative<teglo::app::DestroyEvent>(e)) break;
      }
      registry.Unregister(kind);
      window.reset();  // the last reference may be held by a caller of InvalidateAll
    });
    EXPECT_TRUE(zorvik::testing::WaitFor([&] { return created_.load(); }));
  }

  void Close() { platform_->Post(teglo::app::DestroyEvent{}); }
  int Wakeups() const { return wakeups_.load(); }
  void Join() { loop_.join(); }

 private:
  std::shared_ptr<ScriptedPlatform> platform_;
  std::atomic<bool> created_{false};
  std::atomic<int> wakeups_{0};
  std::jthread loop_;
};

class WindowRegistryLoops : public ::testing::Test {
 protected:
  void TearDown() override { ScriptedPlatform::Uninstall(); }
};

TEST_F(WindowRegistryLoops, InvalidateAllWakesEveryOpenWindow) {
  WindowRegistry r;
  LoopedWindow main(r, WindowKind::kConfig);
  LoopedWindow about(r, WindowKind::kAbout);
  // A window asks its driver for a frame only once its loop has gone idle, and coalesces the
  // requests until then: ask until each loop has seen a wake-up.
  EXPECT_TRUE(zorvik::testing::WaitFor([&] {
    r.InvalidateAll();
    return main.Wakeups() > 0 && about.Wakeups() > 0;
  }));

  about.Close();
  about.Join();
  EXPECT_FALSE(r.IsOpen(WindowKind::kAbout));
  EXPECT_TRUE(r.IsOpen(WindowKind::kConfig));
  const int before = about.Wakeups();
  r.InvalidateAll();
  EXPECT_EQ(about.Wakeups(), before);
  main.Close();
  main.Join();
  EXPECT_FALSE(r.IsOpen(WindowKind::kConfig));
}

TEST_F(WindowRegistryLoops, WindowsCloseWhileOtherThreadsInvalidateAll) {
  WindowRegistry r;
  constexpr WindowKind kKinds[] = {WindowKind::kConfig, WindowKind::kQRCode, WindowKind::kAbout,
                                   WindowKind::kSettings, WindowKind::kTesting, WindowKind::kFirewall};
  std::vector<std::unique_ptr<LoopedWindow>> windows;
  for (WindowKind k : kKinds) windows.push_back(std::make_unique<LoopedWindow>(r, k));

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        r.InvalidateAll();
        for (WindowKind k : kKinds) {
          if (std::shared_ptr<teglo::app::Window> w = r.Get(k)) w->Invalidate();
        }
        ++rounds;
      }
    });
  }
  // The callers reach every window before the windows start closing.
  EXPECT_TRUE(zorvik::testing::WaitFor([&] {
    for (auto& w : windows)
      if (w->Wakeups() == 0) return false;
    return rounds.load() > 0;
  }));
  for (auto& w : windows) w->Close();
  for (auto& w : windows) w->Join();
  stop = true;
  callers.clear();

  for (WindowKind k : kKinds) EXPECT_FALSE(r.IsOpen(k));
}

}  // namespace
}  // namespace zorvik::ui
