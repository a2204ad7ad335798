// The window runner over the scripted platform: the options a window is made with, one window per
// kind, the per-frame protocol (theme refresh, text zoom, fitted height, shown, on_destroy) and
// the resizing helpers. Windows draw with the application's own (empty) renderer: no GPU here.
#include "src/app/window_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "src/app/entry.h"
#include "src/ui/theme.h"
#include "testing/log_capture.h"
#include "testing/teglo_scripted_driver.h"
#include "testing/wait_for.h"

namespace zorvik::app {
namespace {

namespace tapp = teglo::app;
using teglo::testing::ScriptedPlatform;
using Strings = std::vector<std::string>;
using zorvik::testing::WaitFor;

std::string Text(teglo::image::NRGBA c) { return fmt::format("{},{},{},{}", c.R, c.G, c.B, c.A); }

// An option as text, so that lists compare and print.
std::string Describe(const tapp::Option& o) {
  if (auto* x = std::get_if<tapp::TitleOption>(&o)) return "Title " + x->Title;
  if (auto* x = std::get_if<tapp::SizeOption>(&o)) return fmt::format("Size {}x{}", x->W.V, x->H.V);
  if (auto* x = std::get_if<tapp::MinSizeOption>(&o)) return fmt::format("MinSize {}x{}", x->W.V, x->H.V);
  if (auto* x = std::get_if<tapp::MaxSizeOption>(&o)) return fmt::format("MaxSize {}x{}", x->W.V, x->H.V);
  if (auto* x = std::get_if<tapp::DecorationColorsOption>(&o)) {
    return "DecorationColors " + Text(x->Bg) + " " + Text(x->Fg);
  }
  if (auto* x = std::get_if<tapp::CustomRendererOption>(&o)) return fmt::format("CustomRenderer {}", x->Custom);
  return "other";
}

Strings Describe(const std::vector<tapp::Option>& opts) {
  Strings out;
  for (const auto& o : opts) {
    // The window adds the height of its title bar for the driver to every change.
    if (!std::holds_alternative<tapp::DecoHeightOption>(o)) out.push_back(Describe(o));
  }
  return out;
}

std::string Colors(const ui::Theme& th) {
  return "DecorationColors " + Text(th.Palette.BgLight) + " " + Text(th.Palette.TextPrimary);
}

// The application's theme mode as the windows see it, changed by the test.
struct Modes {
  std::atomic<ui::ThemeMode> mode{ui::ThemeMode::kLight};
  ThemeSource Source() {
    return {.current = [this] { return ui::NewThemeMode(mode.load()); },
            .refresh =
                [this](ui::Theme& th) {
                  if (th.Mode == mode.load()) return false;
                  th = ui::NewThemeMode(mode.load());
                  return true;
                }};
  }
};

// What a window's body saw, in order, shared between its loop thread and the test.
class Journal {
 public:
  void Add(std::string line) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
  }
  Strings Lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  size_t Count(const std::string& line) const {
    std::lock_guard l(mu_);
    return std::count(lines_.begin(), lines_.end(), line);
  }
  bool WaitFor(const std::string& line, size_t times = 1) const {
    return zorvik::testing::WaitFor([&] { return Count(line) >= times; });
  }

 private:
  mutable std::mutex mu_;
  Strings lines_;
};

class WindowRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { p_->Install(); }
  void TearDown() override {
    runner_.CloseAll();
    loop_ = {};
    ScriptedPlatform::Uninstall();
  }

  // A body that writes each frame, shown and on_destroy to the journal; frame returns a content
  // of content_height pixels and runs each frame's extra step first.
  WindowRunner::Builder Recording(std::function<void(teglo::layout::Context&, ui::Theme&)> each = {}) {
    return [this, each](tapp::Window& w) {
      // Frames go to the application's own renderer: nothing to draw with here.
      w.Option({tapp::CustomRenderer(true)});
      journal_.Add("build");
      WindowBody body;
      body.frame = [this, each](teglo::layout::Context gtx, ui::Theme& th) {
        if (each) each(gtx, th);
        journal_.Add("frame");
        return teglo::layout::Dimensions{.Size = {gtx.Constraints.Max.X, content_height_.load()}};
      };
      body.shown = [this] { journal_.Add("shown"); };
      body.on_destroy = [this] {
        journal_.Add(runner_.Registry().IsOpen(kind_) ? "destroyed, kind taken" : "destroyed, kind free");
      };
      return body;
    };
  }
  // Runs spec's window on a thread and waits for its creation.
  void Open(const WindowSpec& spec, WindowRunner::Builder build) {
    kind_ = spec.kind;
    {
      std::lock_guard l(mu_);
      (void)p_->TakeConfigures();
      configures_.clear();
      taken_ = 0;
    }
    loop_ = std::jthread([this, spec, build = std::move(build)] {
      runner_.RunWindow(spec, build);
      journal_.Add("returned");
    });
    ASSERT_TRUE(WaitFor([&] { return !Creation().empty(); }));
  }
  // The options of the window's creation, once made.
  std::vector<tapp::Option> Creation() {
    std::lock_guard l(mu_);
    for (auto& c : p_->TakeConfigures()) configures_.push_back(std::move(c));
    return configures_.empty() ? std::vector<tapp::Option>{} : configures_.front();
  }
  // Every Configure after the creation, taken.
  Strings Later() {
    std::lock_guard l(mu_);
    for (auto& c : p_->TakeConfigures()) configures_.push_back(std::move(c));
    Strings out;
    for (size_t i = 1 + taken_; i < configures_.size(); ++i) {
      for (auto& s : Describe(configures_[i])) out.push_back(s);
      out.push_back("|");
    }
    if (!configures_.empty()) taken_ = configures_.size() - 1;
    return out;
  }
  // Posts a frame and waits for the body to have drawn it.
  void Frame(int64_t content_height = 100) {
    content_height_ = content_height;
    const size_t before = journal_.Count("frame");
    p_->Post(p_->Frame({1040, 1200}));
    ASSERT_TRUE(journal_.WaitFor("frame", before + 1));
    // The body has drawn; what the loop does after it (a fitted dialog's new height) is done once
    // the loop has come back for the platform's next step.
    auto back = std::make_shared<std::atomic<bool>>(false);
    p_->Post([back](tapp::Callbacks&) { back->store(true); });
    ASSERT_TRUE(WaitFor([&] { return back->load(); }));
  }
  void Close() {
    p_->Post(tapp::DestroyEvent{});
    ASSERT_TRUE(journal_.WaitFor("returned"));
    loop_ = {};
  }

  std::shared_ptr<ScriptedPlatform> p_ = std::make_shared<ScriptedPlatform>();
  Modes modes_;
  WindowRunner runner_{{.themes = modes_.Source()}};
  Journal journal_;
  std::atomic<int64_t> content_height_{100};
  ui::WindowKind kind_ = ui::WindowKind::kConfig;
  std::mutex mu_;
  std::vector<std::vector<tapp::Option>> configures_;
  size_t taken_ = 0;
  std::jthread loop_;
};

TEST(WindowKindTable, EveryKindHasItsRowAndOptionsInOrder) {
  struct Case {
    ui::WindowKind kind;
    Strings want;
  };
  const Case cases[] = {
      {ui::WindowKind::kConfig, {"Title Zorvik", "Size 520x600", "MinSize 520x400"}},
      {ui::WindowKind::kAddDevice, {"Title Add Device", "MaxSize 380x299", "MinSize 380x299", "Size 380x299"}},
      {ui::WindowKind::kQRCode, {"Title Scan from Zorvik App", "Size 340x500", "MinSize 340x500"}},
      {ui::WindowKind::kTesting, {"Title Input Testing", "MaxSize 780x660", "MinSize 780x660", "Size 780x660"}},
      {ui::WindowKind::kScreenWarning,
       {"Title Screen Selection", "MaxSize 460x260", "MinSize 460x260", "Size 460x260"}},
      {ui::WindowKind::kCaptureDisplayPicker, {"Title Capture Display", "Size 380x380", "MinSize 380x380"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto spec = SpecOf(c.kind);
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(Describe(WindowOptions(*spec)), c.want);
  }
  // Zoomed and fitted kinds, and kinds this program never opens.
  EXPECT_TRUE(SpecOf(ui::WindowKind::kConfig)->scale);
  EXPECT_TRUE(SpecOf(ui::WindowKind::kTesting)->scale);
  EXPECT_FALSE(SpecOf(ui::WindowKind::kAbout)->scale);
  EXPECT_TRUE(SpecOf(ui::WindowKind::kCaptureDisplayPicker)->scale) << "as the COSMIC picker";
  for (auto k : {ui::WindowKind::kAddDevice, ui::WindowKind::kRenameDevice, ui::WindowKind::kRenameServer,
                 ui::WindowKind::kDeleteDevice, ui::WindowKind::kRepairQR, ui::WindowKind::kNoNetwork}) {
    EXPECT_TRUE(SpecOf(k)->fit_height && SpecOf(k)->size.fixed) << static_cast<int>(k);
  }
  EXPECT_EQ(SpecOf(ui::WindowKind::kFirstRun), std::nullopt);
  EXPECT_EQ(SpecOf(ui::WindowKind::kUinputSetup), std::nullopt);
  // Every size the program gives the toolkit is positive (the measured heights are filled in).
  for (const WindowSpec& s : kWindowKinds) {
    EXPECT_GT(s.size.width, 0) << s.title;
    if (!s.size.fixed) {
      EXPECT_GT(s.size.min_width, 0) << s.title;
    }
  }
}

TEST_F(WindowRunnerTest, AWindowIsMadeWithItsOptionsThenTheTitleBarColours) {
  Open(*SpecOf(ui::WindowKind::kAddDevice), Recording());
  const Strings got = Describe(Creation());
  Strings want = Describe(WindowOptions(*SpecOf(ui::WindowKind::kAddDevice)));
  want.push_back(Colors(ui::NewThemeMode(ui::ThemeMode::kLight)));
  want.push_back("CustomRenderer true");  // the builder's, after the runner's
  // The window's own defaults come first.
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(Strings(got.end() - static_cast<std::ptrdiff_t>(want.size()), got.end()), want);
  EXPECT_TRUE(runner_.Registry().IsOpen(ui::WindowKind::kAddDevice));
  Close();
  EXPECT_FALSE(runner_.Registry().IsOpen(ui::WindowKind::kAddDevice));
}

TEST_F(WindowRunnerTest, ATakenKindNeverCallsTheBuilderAndOpenWindowRaisesTheOpenOne) {
  Open(*SpecOf(ui::WindowKind::kAbout), Recording());
  Frame();
  p_->TakeLog();
  bool built = false;
  runner_.RunWindow(*SpecOf(ui::WindowKind::kAbout), [&](tapp::Window&) {
    built = true;
    return WindowBody{};
  });
  EXPECT_FALSE(built);

  std::atomic<bool> ran{false};
  runner_.OpenWindow(ui::WindowKind::kAbout, [&] { ran = true; });
  ASSERT_TRUE(WaitFor([&] {
    Strings log = p_->TakeLog();
    return std::find(log.begin(), log.end(), "Perform ActionRaise") != log.end();
  }));
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(journal_.Count("build"), 1u);

  EXPECT_TRUE(runner_.RefreshIfOpen(ui::WindowKind::kAbout));
  EXPECT_FALSE(runner_.RefreshIfOpen(ui::WindowKind::kSettings));
  EXPECT_FALSE(runner_.RaiseIfOpen(ui::WindowKind::kSettings));
  Close();
  EXPECT_FALSE(runner_.RaiseIfOpen(ui::WindowKind::kAbout));
}

TEST_F(WindowRunnerTest, ShownOnceAfterTheFirstSubmittedFrameAndTheKindFreeBeforeOnDestroy) {
  Open(*SpecOf(ui::WindowKind::kAbout), Recording());
  Frame();
  Frame();
  Frame();
  Close();
  EXPECT_EQ(journal_.Lines(),
            (Strings{"build", "frame", "shown", "frame", "frame", "destroyed, kind free", "returned"}));
}

TEST_F(WindowRunnerTest, AWindowGoneBeforeItsFirstFrameIsStillShown) {
  Open(*SpecOf(ui::WindowKind::kAbout), Recording());
  Close();
  EXPECT_EQ(journal_.Lines(), (Strings{"build", "shown", "destroyed, kind free", "returned"}));
}

TEST_F(WindowRunnerTest, AWindowThatFailsIsLoggedShownAndDestroyed) {
  zorvik::testing::LogCapture logs;
  p_->fail_creation = "no display here";
  runner_.RunWindow(*SpecOf(ui::WindowKind::kConfig), Recording());
  EXPECT_EQ(journal_.Lines(), (Strings{"build", "shown", "destroyed, kind free"}));
  auto rec = logs.Find("window failed");
  ASSERT_TRUE(rec.has_value()) << logs.Dump();
  EXPECT_EQ(rec->level, log::Level::kError);
  EXPECT_EQ(rec->Attr("kind"), "0");
  EXPECT_NE(rec->Attr("error").value_or("").find("no display here"), std::string::npos) << logs.Dump();
}

// Holds the window's loop inside one dispatch step until released.
class Gate {
 public:
  // Runs first, then passes the gate.
  ScriptedPlatform::Step Hold(std::function<void(tapp::Callbacks&)> first = {}) {
    return [this, first = std::move(first)](tapp::Callbacks& cb) {
      if (first) first(cb);
      Pass();
    };
  }
  // Tells Reached and waits for Release.
  void Pass() {
    std::unique_lock l(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
  }
  bool Reached() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return reached_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
};

TEST_F(WindowRunnerTest, ARequestWhileTheWindowIsClosingOpensANewOneOnceTheOldHasGone) {
  const ui::WindowKind kind = ui::WindowKind::kAbout;
  struct Case {
    const char* name;
    // Brings the open window to closing while its loop is held by gate.
    std::function<void(ScriptedPlatform&, WindowRunner&, Gate&)> close;
  };
  const Case cases[] = {
      // The platform destroyed the window (it left the screen); the loop has not yet heard.
      {"destroy reported",
       [](ScriptedPlatform& p, WindowRunner&, Gate& gate) {
         p.Post(gate.Hold([](tapp::Callbacks& cb) { cb.ProcessEvent(tapp::DestroyEvent{}); }));
       }},
      // Someone asked the window to close; the loop has not yet carried the request out.
      {"close asked",
       [kind](ScriptedPlatform& p, WindowRunner& runner, Gate& gate) {
         p.Post(gate.Hold());
         ASSERT_TRUE(gate.Reached());
         runner.Registry().Get(kind)->Perform(teglo::io::system::Action::kClose);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t builds = journal_.Count("build");
    const size_t destroyed = journal_.Count("destroyed, kind free") + journal_.Count("destroyed, kind taken");
    Open(*SpecOf(kind), Recording());
    Frame();
    Gate gate;
    c.close(*p_, runner_, gate);
    ASSERT_TRUE(gate.Reached());
    (void)p_->TakeLog();
    // Still registered, but nothing on the screen to raise.
    EXPECT_TRUE(runner_.Registry().IsOpen(kind));
    EXPECT_FALSE(runner_.RaiseIfOpen(kind));
    EXPECT_FALSE(runner_.RefreshIfOpen(kind));
    // The request returns while the old loop is still held, and builds nothing yet.
    std::atomic<bool> opened_second{false};
    runner_.OpenWindow(kind, [&] {
      runner_.RunWindow(*SpecOf(kind), [&](tapp::Window& w) {
        // The old window has left the registry: this one is the kind's only window.
        EXPECT_EQ(runner_.Registry().Get(kind).get(), &w);
        opened_second = true;
        return Recording()(w);
      });
    });
    EXPECT_EQ(journal_.Count("build"), builds + 1);
    const size_t returned = journal_.Count("returned");
    gate.Release();
    ASSERT_TRUE(journal_.WaitFor("returned", returned + 1));
    ASSERT_TRUE(journal_.WaitFor("build", builds + 2)) << "the request opened nothing";
    EXPECT_TRUE(opened_second.load());
    Strings log = p_->TakeLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "Perform ActionRaise"), 0);
    // The new window is open and raisable; closing it frees the kind for the next case.
    ASSERT_TRUE(WaitFor([&] { return runner_.RaiseIfOpen(kind); }));
    p_->Post(tapp::DestroyEvent{});
    ASSERT_TRUE(WaitFor([&] {
      return journal_.Count("destroyed, kind free") + journal_.Count("destroyed, kind taken") == destroyed + 2;
    }));
    ASSERT_TRUE(WaitFor([&] { return !runner_.Registry().IsOpen(kind); }));
  }
}

// A dialog in two windows of one kind: between them no window of the kind is registered, and
// the hold alone keeps every other opener out. The last window ends the hold as it registers, so
// from then on the kind is its window's as any other.
TEST_F(WindowRunnerTest, AHoldKeepsTheKindBetweenTheHoldersWindows) {
  const ui::WindowKind kind = ui::WindowKind::kScreenWarning;
  kind_ = kind;
  std::atomic<int> others_built{0};
  const WindowRunner::Builder other = [&](tapp::Window& w) {
    others_built++;
    return Recording()(w);
  };
  const auto refused = [&] {
    const int before = others_built.load();
    runner_.RunWindow(*SpecOf(kind), other);
    return others_built.load() == before && !runner_.HoldKind(kind).has_value();
  };

  std::optional<WindowRunner::KindHold> hold = runner_.HoldKind(kind);
  ASSERT_TRUE(hold.has_value());
  EXPECT_FALSE(runner_.Registry().IsOpen(kind));
  EXPECT_TRUE(refused()) << "held before the first window";

  // The holder's first window, closed: the kind is still held.
  loop_ = std::jthread([&] {
    runner_.RunWindow(*SpecOf(kind), Recording(), *hold, WindowRunner::AfterRegister::kKeepHold);
    journal_.Add("returned");
  });
  ASSERT_TRUE(journal_.WaitFor("build"));
  Frame();
  EXPECT_TRUE(refused()) << "held while the first window is open";
  Close();
  EXPECT_FALSE(runner_.Registry().IsOpen(kind));
  EXPECT_FALSE(runner_.RaiseIfOpen(kind));
  EXPECT_TRUE(refused()) << "held between the windows";
  std::atomic<bool> opened_between{false};
  runner_.OpenWindow(kind, [&] {
    runner_.RunWindow(*SpecOf(kind), other);
    opened_between = true;
  });
  ASSERT_TRUE(WaitFor([&] { return opened_between.load(); }));
  EXPECT_EQ(others_built.load(), 0);

  // The last window takes the kind over: open, it refuses others without the hold...
  loop_ = std::jthread([&] {
    runner_.RunWindow(*SpecOf(kind), Recording(), *hold, WindowRunner::AfterRegister::kEndHold);
    journal_.Add("returned");
  });
  ASSERT_TRUE(journal_.WaitFor("build", 2));
  Frame();
  EXPECT_TRUE(refused()) << "the last window is open";
  // ...and closing, a new request waits for it and then opens.
  Gate gate;
  p_->Post(gate.Hold([](tapp::Callbacks& cb) { cb.ProcessEvent(tapp::DestroyEvent{}); }));
  ASSERT_TRUE(gate.Reached());
  runner_.OpenWindow(kind, [&] { runner_.RunWindow(*SpecOf(kind), other); });
  gate.Release();
  ASSERT_TRUE(WaitFor([&] { return others_built.load() == 1; })) << "a request while the last window closed";
  ASSERT_TRUE(journal_.WaitFor("returned", 2));
  loop_ = {};
  hold.reset();  // ended already: releasing it again frees nothing the new window has
  EXPECT_TRUE(runner_.Registry().IsOpen(kind));
  EXPECT_FALSE(runner_.HoldKind(kind).has_value());
  p_->Post(tapp::DestroyEvent{});
  ASSERT_TRUE(WaitFor([&] { return !runner_.Registry().IsOpen(kind); }));
  EXPECT_TRUE(runner_.HoldKind(kind).has_value()) << "free again";
}

TEST_F(WindowRunnerTest, ATaskAWindowStartedDoesNotHoldItsClosingAndIsJoinedAtQuit) {
  Gate gate;
  std::atomic<bool> started{false};
  std::atomic<bool> task_done{false};
  // The first frame starts work that blocks, as a screen picker the user leaves open does.
  Open(*SpecOf(ui::WindowKind::kConfig), Recording([&](teglo::layout::Context&, ui::Theme&) {
         if (started.exchange(true)) return;
         EXPECT_TRUE(runner_.StartTask([&] {
           gate.Pass();
           task_done = true;
         }));
       }));
  Frame();
  ASSERT_TRUE(gate.Reached());
  // The window's loop ends while the task is still blocked, and the kind is free again.
  Close();
  EXPECT_FALSE(task_done.load());
  EXPECT_FALSE(runner_.Registry().IsOpen(ui::WindowKind::kConfig));
  gate.Release();
  // Quitting joins the task: it has ended when CloseAll returns, and no new one starts after.
  runner_.CloseAll();
  EXPECT_TRUE(task_done.load());
  std::atomic<bool> ran{false};
  EXPECT_FALSE(runner_.StartTask([&] { ran = true; }));
  runner_.CloseAll();
  EXPECT_FALSE(ran.load());
}

TEST_F(WindowRunnerTest, OnDestroyMayOpenTheSameKindAgain) {
  std::atomic<int> opened{0};
  std::function<void()> run = [&] {
    runner_.RunWindow(*SpecOf(ui::WindowKind::kAbout), [&](tapp::Window&) {
      opened++;
      WindowBody body;
      if (opened == 1) body.on_destroy = [&] { runner_.OpenWindow(ui::WindowKind::kAbout, run); };
      return body;
    });
  };
  p_->fail_creation = "gone at once";
  runner_.OpenWindow(ui::WindowKind::kAbout, run);
  EXPECT_TRUE(WaitFor([&] { return opened.load() == 2; }));
  runner_.CloseAll();  // joins both loops before what they use goes
}

TEST_F(WindowRunnerTest, AThemeChangeRecoloursAtTheNextFrameAndResetsTheZoom) {
  std::vector<std::pair<ui::ThemeMode, float>> seen;
  std::mutex seen_mu;
  Open(*SpecOf(ui::WindowKind::kConfig), Recording([&](teglo::layout::Context&, ui::Theme& th) {
         std::lock_guard l(seen_mu);
         seen.emplace_back(th.Mode, th.FontScale);
         th.ZoomIn();
       }));
  Frame();
  Frame();
  EXPECT_EQ(Later(), Strings{});
  modes_.mode = ui::ThemeMode::kDark;
  Frame();
  Frame();
  // The title bar's colours change once, before the frame drawn in the new theme.
  EXPECT_EQ(Later(), (Strings{Colors(ui::NewThemeMode(ui::ThemeMode::kDark)), "|"}));
  std::lock_guard l(seen_mu);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(ui::ThemeMode::kLight, 1.0f));
  EXPECT_EQ(seen[1].first, ui::ThemeMode::kLight);
  EXPECT_FLOAT_EQ(seen[1].second, 1.1f);
  EXPECT_EQ(seen[2], std::make_pair(ui::ThemeMode::kDark, 1.0f));
  EXPECT_FLOAT_EQ(seen[3].second, 1.1f);
}

TEST_F(WindowRunnerTest, ZoomedKindsScaleTextOthersDoNot) {
  struct Case {
    ui::WindowKind kind;
    float want_px_per_sp;  // the platform's 2, at a zoom of 1.5 from the second frame on
  };
  for (const Case& c : {Case{ui::WindowKind::kConfig, 3.0f}, Case{ui::WindowKind::kAbout, 2.0f}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    std::vector<teglo::unit::Metric> metrics;
    std::mutex m;
    Open(*SpecOf(c.kind), Recording([&](teglo::layout::Context& gtx, ui::Theme& th) {
           std::lock_guard l(m);
           metrics.push_back(gtx.Metric);
           th.FontScale = 1.5f;
         }));
    Frame();
    Frame();
    Close();
    std::lock_guard l(m);
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_FLOAT_EQ(metrics[0].PxPerSp, 2.0f);
    EXPECT_FLOAT_EQ(metrics[1].PxPerSp, c.want_px_per_sp);
    EXPECT_FLOAT_EQ(metrics[1].PxPerDp, 2.0f);
  }
}

TEST_F(WindowRunnerTest, AFittedDialogTakesItsContentHeightWhenItChanges) {
  Open(*SpecOf(ui::WindowKind::kRenameServer), Recording());
  Later();
  Frame(300);  // 150 dp at 2 px/dp
  EXPECT_EQ(Later(), (Strings{"MinSize 380x150", "MaxSize 380x150", "Size 380x150", "|"}));
  Frame(300);
  EXPECT_EQ(Later(), Strings{});
  Frame(301);
  EXPECT_EQ(Later(), (Strings{"MinSize 380x150.5", "MaxSize 380x150.5", "Size 380x150.5", "|"}));
  Frame(0);  // nothing drawn: the height stays
  EXPECT_EQ(Later(), Strings{});
  Close();
}

TEST_F(WindowRunnerTest, FitDialogHeightRules) {
  tapp::Window w;
  w.Option({tapp::CustomRenderer(true)});
  (void)w.Event();  // made on this thread: options apply at once
  (void)p_->TakeConfigures();
  struct Case {
    const char* name;
    int64_t content_px;
    teglo::unit::Metric metric;
    float last_before;
    Strings want;
    float last_after;
  };
  const Case cases[] = {
      {"first content", 260, {2, 2}, 0, {"MinSize 380x130", "MaxSize 380x130", "Size 380x130"}, 130},
      {"same height", 260, {2, 2}, 130, {}, 130},
      {"exact float quotient", 301, {1.5f, 1.5f}, 130, {"MinSize 380x200.66667", "MaxSize 380x200.66667",
                                                         "Size 380x200.66667"}, 301 / 1.5f},
      {"no content", 0, {2, 2}, 130, {}, 130},
      {"negative content", -4, {2, 2}, 130, {}, 130},
      {"no metric", 260, {0, 0}, 7, {}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float last = c.last_before;
    FitDialogHeight(w, c.content_px, last, 380, c.metric);
    EXPECT_EQ(last, c.last_after);
    auto got = p_->TakeConfigures();
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u) << "one call";
      EXPECT_EQ(Describe(got[0]), c.want);
    }
  }
  w.Perform(teglo::io::system::Action::kClose);
  while (!std::holds_alternative<tapp::DestroyEvent>(w.Event())) {
  }
}

TEST_F(WindowRunnerTest, ResizeWindowKeepsTheSizeWithinTheLimitsOnTheWay) {
  tapp::Window w;
  w.Option({tapp::CustomRenderer(true)});
  (void)w.Event();
  (void)p_->TakeConfigures();
  ResizeWindow(w, 460, 260, 165);
  ResizeWindow(w, 460, 165, 260);
  ResizeWindow(w, 460, 165, 165);
  auto got = p_->TakeConfigures();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Describe(got[0]), (Strings{"MaxSize 460x260", "MinSize 460x260", "Size 460x260"}));
  EXPECT_EQ(Describe(got[1]), (Strings{"MinSize 460x165", "MaxSize 460x165", "Size 460x165"}));
  EXPECT_EQ(Describe(got[2]), (Strings{"MinSize 460x165", "MaxSize 460x165", "Size 460x165"}));
  w.Perform(teglo::io::system::Action::kClose);
  while (!std::holds_alternative<tapp::DestroyEvent>(w.Event())) {
  }
}

TEST_F(WindowRunnerTest, RedrawRequestsReachOnlyOpenKinds) {
  Open(*SpecOf(ui::WindowKind::kTesting), Recording());
  Frame();
  const int before = p_->Wakeups();
  runner_.InvalidateSettings();  // not open: nothing
  runner_.Invalidate(ui::WindowKind::kConfig);
  EXPECT_EQ(p_->Wakeups(), before);
  ASSERT_TRUE(WaitFor([&] {
    runner_.InvalidateTesting();
    return p_->Wakeups() > before;
  }));
  Close();
  const int after = p_->Wakeups();
  runner_.InvalidateTesting();  // gone: nothing
  runner_.InvalidateAll();
  EXPECT_EQ(p_->Wakeups(), after);
}

TEST_F(WindowRunnerTest, CloseAllClosesEveryWindowJoinsItsLoopAndRefusesNewOnes) {
  std::atomic<bool> returned{false};
  runner_.OpenWindow(ui::WindowKind::kConfig, [&] {
    runner_.RunWindow(*SpecOf(ui::WindowKind::kConfig), Recording());
    returned = true;
  });
  ASSERT_TRUE(WaitFor([&] { return !Creation().empty(); }));
  runner_.CloseAll();
  // Joined: the loop has returned by the time CloseAll does.
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(journal_.Count("destroyed, kind free"), 1u);
  std::atomic<bool> ran{false};
  runner_.OpenWindow(ui::WindowKind::kAbout, [&] { ran = true; });
  bool built = false;
  runner_.RunWindow(*SpecOf(ui::WindowKind::kAbout), [&](tapp::Window&) {
    built = true;
    return WindowBody{};
  });
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(built);
  EXPECT_FALSE(runner_.Registry().IsOpen(ui::WindowKind::kAbout));
}

TEST_F(WindowRunnerTest, ALoopThatDoesNotEndKeepsTheQuitBounded) {
  zorvik::testing::LogCapture logs;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> inside{false};
  {
    WindowRunner runner;
    // A loop stuck where the runner cannot reach it, as in a library that met a lost display.
    runner.OpenWindow(ui::WindowKind::kAbout, [&] {
      inside = true;
      std::unique_lock l(mu);
      cv.wait(l, [&] { return release; });
    });
    const bool entered = WaitFor([&] { return inside.load(); });
    const auto start = std::chrono::steady_clock::now();
    runner.CloseAll(std::chrono::milliseconds(50));
    const auto took = std::chrono::steady_clock::now() - start;
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(entered);
    EXPECT_LT(took, std::chrono::seconds(2));
    auto rec = logs.Find("a window did not close in time; quitting without it");
    ASSERT_TRUE(rec.has_value()) << logs.Dump();
    EXPECT_EQ(rec->Attr("open"), "1");
  }  // the runner's end joins the loop it gave up on
  EXPECT_TRUE(inside.load());
}

// An owner that goes on after a quit gave up (a test's tear-down) waits for what was left, also
// once it has ended by itself.
TEST_F(WindowRunnerTest, CloseAndJoinWaitsForWhatAQuitGaveUpOn) {
  zorvik::testing::LogCapture logs;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> inside{false}, done{false}, joined{false};
  WindowRunner runner;
  ASSERT_TRUE(runner.StartTask([&] {
    inside = true;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    done = true;
  }));
  ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
  runner.CloseAll(std::chrono::milliseconds(50));
  ASSERT_TRUE(logs.Find("a window did not close in time; quitting without it")) << logs.Dump();
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  std::jthread owner([&] {
    runner.CloseAndJoin();
    joined = true;
  });
  EXPECT_TRUE(WaitFor([&] { return joined.load(); }));
}

// What a quit that gave up on a loop leaves behind goes next (the App, in the program), so the
// loop, once back from the platform, runs none of its window's code: no frame, no on_destroy.
TEST_F(WindowRunnerTest, ALoopTheQuitGaveUpOnRunsNoneOfItsWindowsCodeAfterwards) {
  zorvik::testing::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(Open(*SpecOf(ui::WindowKind::kAbout), Recording()));
  ASSERT_NO_FATAL_FAILURE(Frame());
  // The platform holds the loop (a display that is slow to answer), with a frame queued behind.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> held{false};
  p_->Post([&](tapp::Callbacks&) {
    held = true;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
  });
  p_->Post(p_->Frame({1040, 1200}));
  ASSERT_TRUE(WaitFor([&] { return held.load(); }));
  runner_.CloseAll(std::chrono::milliseconds(50));
  ASSERT_TRUE(logs.Find("a window did not close in time; quitting without it")) << logs.Dump();
  journal_.Add("quit returned");
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(journal_.WaitFor("returned"));
  const Strings lines = journal_.Lines();
  const auto quit = std::find(lines.begin(), lines.end(), "quit returned");
  EXPECT_EQ(Strings(quit, lines.end()), (Strings{"quit returned", "returned"}));
  EXPECT_FALSE(runner_.Registry().IsOpen(ui::WindowKind::kAbout));
}

// A quit waits at most its bound in all, and tells whether what it let go may still reach what
// the application owns: a window that closes and a task that ends are joined in time; a loop the
// platform holds is let go, but runs none of its window's code from then on; a task that blocks,
// a frame that runs long, an opener's own code and a window on a caller's own thread are let go
// and may still reach it. The quit returns within its bound all the same.
TEST_F(WindowRunnerTest, AQuitIsBoundedAndTellsWhetherWhatItLetGoMayStillReachTheApplication) {
  constexpr auto kShort = std::chrono::milliseconds(50);
  const WindowSpec spec = *SpecOf(ui::WindowKind::kAbout);
  // A window whose frames run hold first.
  auto window = [](std::function<void()> hold) -> WindowRunner::Builder {
    return [hold](tapp::Window& w) {
      w.Option({tapp::CustomRenderer(true)});
      WindowBody body;
      body.frame = [hold](teglo::layout::Context gtx, ui::Theme&) {
        if (hold) hold();
        return teglo::layout::Dimensions{.Size = gtx.Constraints.Max};
      };
      return body;
    };
  };
  struct Row {
    const char* name;
    // Leaves running what the quit finds; gate holds it, when it holds anything.
    std::function<void(WindowRunner&, Gate&, std::jthread& caller)> start;
    std::chrono::milliseconds wait;
    bool gives_up;
    bool nothing_reaches;  // CloseAll's answer
  };
  const Row rows[] = {
      {"a window that closes and a task that ends",
       [&](WindowRunner& r, Gate&, std::jthread&) {
         r.OpenWindow(spec.kind, [&r, &spec, &window] { r.RunWindow(spec, window({})); });
         ASSERT_TRUE(WaitFor([&] { return r.Registry().IsOpen(spec.kind); }));
         ASSERT_TRUE(r.StartTask([] {}));
       },
       std::chrono::seconds(2), false, true},
      {"a loop the platform holds",
       [&](WindowRunner& r, Gate& gate, std::jthread&) {
         r.OpenWindow(spec.kind, [&r, &spec, &window] { r.RunWindow(spec, window({})); });
         ASSERT_TRUE(WaitFor([&] { return r.Registry().IsOpen(spec.kind); }));
         p_->Post(gate.Hold());
         ASSERT_TRUE(gate.Reached());
       },
       kShort, true, true},
      {"a task that blocks",
       [](WindowRunner& r, Gate& gate, std::jthread&) {
         ASSERT_TRUE(r.StartTask([&gate] { gate.Pass(); }));
         ASSERT_TRUE(gate.Reached());
       },
       kShort, true, false},
      {"a frame that runs long",
       [&](WindowRunner& r, Gate& gate, std::jthread&) {
         r.OpenWindow(spec.kind, [&r, &spec, &window, &gate] {
           r.RunWindow(spec, window([&gate] { gate.Pass(); }));
         });
         ASSERT_TRUE(WaitFor([&] { return r.Registry().IsOpen(spec.kind); }));
         p_->Post(p_->Frame({1040, 1200}));
         ASSERT_TRUE(gate.Reached());
       },
       kShort, true, false},
      {"an opener's own code before its window",
       [&](WindowRunner& r, Gate& gate, std::jthread&) {
         r.OpenWindow(spec.kind, [&r, &spec, &window, &gate] {
           gate.Pass();
           r.RunWindow(spec, window({}));
         });
         ASSERT_TRUE(gate.Reached());
       },
       kShort, true, false},
      {"a window on a caller's own thread that the platform holds",
       [&](WindowRunner& r, Gate& gate, std::jthread& caller) {
         caller = std::jthread([&r, &spec, &window] { r.RunWindow(spec, window({})); });
         ASSERT_TRUE(WaitFor([&] { return r.Registry().IsOpen(spec.kind); }));
         p_->Post(gate.Hold());
         ASSERT_TRUE(gate.Reached());
       },
       kShort, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zorvik::testing::LogCapture logs;
    Gate gate;
    WindowRunner runner{{.themes = modes_.Source()}};
    std::jthread caller;  // joined before the runner goes
    ASSERT_NO_FATAL_FAILURE(row.start(runner, gate, caller));
    std::atomic<bool> returned{false};
    bool nothing_reaches = !row.nothing_reaches;
    std::jthread quit([&] {
      nothing_reaches = runner.CloseAll(row.wait);
      returned = true;
    });
    const bool bounded = WaitFor([&] { return returned.load(); }, row.wait + std::chrono::seconds(2));
    gate.Release();
    quit.join();
    EXPECT_TRUE(bounded);
    EXPECT_EQ(nothing_reaches, row.nothing_reaches);
    EXPECT_EQ(logs.Count("a window did not close in time; quitting without it"), row.gives_up ? 1u : 0u)
        << logs.Dump();
    // What the quit let go ends by itself once released, and its window leaves the registry.
    EXPECT_TRUE(WaitFor([&] { return !runner.Registry().IsOpen(spec.kind); }));
  }
}

// A thread the quit let go of leaves nothing behind to join when the program ends by _exit: a
// finished thread still waiting to be joined there is a leak that ThreadSanitizer reports (and
// ends the process with status 66). One that has ended by the exit step is joined by it; one that
// ends after it waits for the exit instead of finishing.
TEST(WindowRunnerQuitTest, AThreadTheQuitLetGoLeavesNothingToJoinAtTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool ends_first : {true, false}) {
    SCOPED_TRACE(ends_first ? "it ends before the exit step" : "it ends after the exit step");
    EXPECT_EXIT(
        {
          // As the program's runner: never destroyed.
          auto* runner = new WindowRunner;
          Gate gate;
          std::atomic<pid_t> tid{0};
          std::atomic<bool> work_done{false};
          if (!runner->StartTask([&] {
                tid = ::gettid();
                gate.Pass();
                work_done = true;
              }) ||
              !gate.Reached()) {
            ExitProcess(2);
          }
          if (runner->CloseAll(std::chrono::milliseconds(50))) ExitProcess(3);
          const std::string task = "/proc/self/task/" + std::to_string(tid.load());
          const auto gone = [&] { return !std::filesystem::exists(task); };
          if (ends_first) {
            gate.Release();
            if (!WaitFor(gone)) ExitProcess(4);  // ended: the system no longer lists it
            runner->JoinEndedBeforeExit();
          } else {
            runner->JoinEndedBeforeExit();
            gate.Release();
            if (!WaitFor([&] { return work_done.load(); })) ExitProcess(5);
            // Its work has returned, and the thread stays: it waits for the exit.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (gone()) ExitProcess(6);
          }
          ExitProcess(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(WindowRunnerTest, OneKindOpenedFromManyThreadsAtOnceGivesOneWindow) {
  constexpr int kThreads = 8;
  kind_ = ui::WindowKind::kAbout;
  std::atomic<bool> go{false};
  {
    std::vector<std::jthread> openers;
    for (int i = 0; i < kThreads; ++i) {
      openers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        runner_.OpenWindow(ui::WindowKind::kAbout, [&] {
          runner_.RunWindow(*SpecOf(ui::WindowKind::kAbout), Recording());
        });
      });
    }
    go = true;
  }
  ASSERT_TRUE(WaitFor([&] { return !Creation().empty(); }));
  Frame();
  // Every opener either raised the one window or ran a loop that found the kind taken.
  EXPECT_EQ(journal_.Count("build"), 1u);
  // Redraw requests from other threads while the window goes.
  std::atomic<bool> stop{false};
  std::jthread redraws([&] {
    while (!stop.load()) {
      runner_.InvalidateAll();
      runner_.InvalidateTesting();
      runner_.RefreshIfOpen(ui::WindowKind::kAbout);
    }
  });
  // Closing joins every loop the openers started, also one that only now finds the kind free:
  // it is refused, so nothing is built after the one window.
  runner_.CloseAll();
  stop = true;
  redraws.join();
  EXPECT_EQ(journal_.Count("destroyed, kind free"), 1u);
  EXPECT_EQ(journal_.Count("build"), 1u);
  EXPECT_EQ(journal_.Count("shown"), 1u);
  EXPECT_FALSE(runner_.Registry().IsOpen(ui::WindowKind::kAbout));
}

}  // namespace
}  // namespace zorvik::app
