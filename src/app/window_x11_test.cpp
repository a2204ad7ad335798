// The window runner with the real toolkit on Xvfb: the X11 driver, EGL on llvmpipe, the title
// bar, registered as the program registers them. What the X server shows is read back as a
// window manager and a user would: titles, classes, sizes and size hints at two Xft.dpi scales,
// closing through WM_DELETE_WINDOW, pixels of the window, XTest pointer input; time runs on a
// manual clock where a delay is tested.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/app/run.h"
#include "src/app/window_runner.h"
#include "src/app/window_ui.h"
#include "src/logging/log.h"
#include "src/ui/hover.h"
#include "src/ui/theme.h"
#include "teglo/app/clock.h"
#include "teglo/app/wayland/window.h"
#include "teglo/app/window_testing.h"
#include "teglo/op/paint/paint.h"
#include "teglo/widget/clickable.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/seeded_server.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/window_fixture.h"
#include "testing/wl_test_compositor/fixture.h"
#include "testing/x11_user.h"

namespace zorvik::app {
namespace {

namespace tapp = teglo::app;
using testing::WaitFor;
using testing::X11User;
using namespace std::chrono_literals;

// A theme mode the test changes, as the application's settings do.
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

class WindowX11Test : public testing::WindowTest {
 protected:
  // Room for the largest kind at 2 px/dp.
  WindowX11Test() : WindowTest({.width = 1600, .height = 1400}) {}
  void TearDown() override {
    // Every loop has ended before the display goes: a quit may leave one running, as the process
    // ends next, but the test goes on.
    runner_.CloseAndJoin();
    WindowTest::TearDown();
  }

  // A body that paints the window in the theme's Surface colour and reports its frames.
  WindowBody Plain(ui::WindowKind kind, const WindowSpec& spec) {
    WindowBody body;
    body.frame = [this, spec](teglo::layout::Context gtx, ui::Theme& th) {
      teglo::op::paint::Fill(*gtx.Ops, th.Palette.Surface);
      frames_++;
      // A fitted dialog's content is as tall as its row says.
      const int64_t h = spec.fit_height ? gtx.Dp(teglo::unit::Dp(spec.size.height)) : gtx.Constraints.Max.Y;
      return teglo::layout::Dimensions{.Size = {gtx.Constraints.Max.X, h}};
    };
    body.on_destroy = [this, kind] {
      std::lock_guard l(mu_);
      destroyed_.push_back(kind);
    };
    return body;
  }
  void Open(const WindowSpec& spec) {
    runner_.OpenWindow(spec.kind, [this, spec] {
      runner_.RunWindow(spec, [this, spec](tapp::Window&) {
        builds_++;
        return Plain(spec.kind, spec);
      });
    });
  }
  bool Destroyed(ui::WindowKind kind) {
    std::lock_guard l(mu_);
    return std::find(destroyed_.begin(), destroyed_.end(), kind) != destroyed_.end();
  }

  Modes modes_;
  WindowRunner runner_{{.themes = modes_.Source()}};
  std::atomic<int> builds_{0};
  std::atomic<int> frames_{0};
  std::mutex mu_;
  std::vector<ui::WindowKind> destroyed_;
};

TEST_F(WindowX11Test, EveryKindShowsItsTitleClassSizeAndHintsAtTwoScales) {
  for (int scale : {1, 2}) {
    SCOPED_TRACE(scale);
    LoadXResources("Xft.dpi: " + std::to_string(96 * scale) + "\n");
    for (WindowSpec spec : kWindowKinds) {
      SCOPED_TRACE(spec.title);
      // The measured heights are the opener's; any will do here.
      if (spec.size.height == 0) spec.size.height = spec.size.min_height = 333;
      builds_ = 0;
      Open(spec);
      const unsigned long w = user_->WaitForWindow(spec.title);
      ASSERT_NE(w, 0u);
      ASSERT_NO_FATAL_FAILURE(testing::ExpectShownAsKind(*user_, w, spec, scale));

      // Opening the kind again raises this window and builds nothing.
      Open(spec);
      EXPECT_EQ(user_->FindAll(spec.title), std::vector<unsigned long>{w});
      EXPECT_EQ(builds_.load(), 1);

      // The title bar's close: the kind is free again and its on_destroy has run.
      user_->Close(w);
      ASSERT_TRUE(WaitFor([&] { return Destroyed(spec.kind); }));
      EXPECT_FALSE(runner_.Registry().IsOpen(spec.kind));
      ASSERT_TRUE(user_->WaitForNoWindow(spec.title));
      std::lock_guard l(mu_);
      destroyed_.clear();
    }
  }
}

TEST_F(WindowX11Test, ShowDialogReturnsOnlyOnceTheUserClosedIt) {
  std::atomic<bool> returned{false};
  const ui::Theme th = ui::NewThemeMode(ui::ThemeMode::kDark);
  std::jthread caller([&] {
    ShowDialog(th, "Input Error", "Failed to initialize input backend:\n\nopen mouse: refused", th.Palette.DangerText);
    returned = true;
  });
  const unsigned long w = user_->WaitForWindow("Input Error");
  ASSERT_NE(w, 0u);
  EXPECT_EQ(user_->Hints(w), (X11User::SizeHints{400, 100, 0, 0}));
  // Drawn: the window's Surface colour in the dark palette, the message in the danger colour.
  ASSERT_TRUE(WaitFor([&] {
    auto img = user_->Grab(w);
    if (!img) return false;
    const teglo::image::RGBA p = img->At(10, 10);
    return p.R == th.Palette.Surface.R && p.G == th.Palette.Surface.G && p.B == th.Palette.Surface.B;
  }));
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(runner_.Registry().IsOpen(ui::WindowKind::kConfig));
  user_->Close(w);
  caller.join();
  EXPECT_TRUE(returned.load());
}

TEST_F(WindowX11Test, AThemeChangeRedrawsEveryOpenWindow) {
  const WindowSpec about = *SpecOf(ui::WindowKind::kAbout);
  const WindowSpec qr = *SpecOf(ui::WindowKind::kQRCode);
  Open(about);
  Open(qr);
  const unsigned long a = user_->WaitForWindow(about.title);
  const unsigned long b = user_->WaitForWindow(qr.title);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  // Side by side: without a window manager both open at the top left, and a covered part of a
  // window has no pixels to grab.
  user_->MoveWindow(b, 600, 0);
  const ui::Palette light = ui::NewThemeMode(ui::ThemeMode::kLight).Palette;
  const ui::Palette dark = ui::NewThemeMode(ui::ThemeMode::kDark).Palette;
  ASSERT_NE(light.Surface, dark.Surface);
  // The centre of each window, as the X server shows it.
  auto shows = [&](unsigned long w, teglo::image::NRGBA c) {
    auto img = user_->Grab(w);
    if (!img) return false;
    const teglo::image::RGBA p = img->At(img->Bounds().Dx() / 2, img->Bounds().Dy() / 2);
    return p.R == c.R && p.G == c.G && p.B == c.B;
  };
  ASSERT_TRUE(WaitFor([&] { return shows(a, light.Surface) && shows(b, light.Surface); }));
  modes_.mode = ui::ThemeMode::kDark;
  // The application's theme-redraw hook.
  runner_.InvalidateAll();
  EXPECT_TRUE(WaitFor([&] { return shows(a, dark.Surface) && shows(b, dark.Surface); }));
}

TEST_F(WindowX11Test, AClockStepPastTheDelayShowsTheTooltipWithoutSleeping) {
  tapp::ManualClock clock;
  WindowRunner runner({.themes = modes_.Source(), .frame_clock = &clock});
  ui::HoverArea area;
  ui::TooltipState tooltip;
  std::atomic<int> drawn{0};      // frames whose tooltip was drawn
  std::atomic<int> published{0};  // frames in which the pointer was over the area
  std::atomic<int64_t> frame_ns{0};
  runner.OpenWindow(ui::WindowKind::kAbout, [&] {
    runner.RunWindow(*SpecOf(ui::WindowKind::kAbout), [&](tapp::Window&) {
      WindowBody body;
      body.frame = [&](teglo::layout::Context gtx, ui::Theme& th) {
        frame_ns = gtx.Now.time_since_epoch().count();
        teglo::op::paint::Fill(*gtx.Ops, th.Palette.Surface);
        tooltip.BeginFrame();
        teglo::layout::Context inner = gtx;
        inner.Constraints.Min = {};
        inner.Constraints.Max = {gtx.Dp(teglo::unit::Dp(100)), gtx.Dp(teglo::unit::Dp(60))};
        area.Layout(inner, [](const teglo::layout::Context& c) {
          return teglo::layout::Dimensions{.Size = c.Constraints.Max};
        });
        if (area.Hovered()) {
          tooltip.Show("Restart the server", area.Pos(), gtx.Now);
          published++;
        }
        if (ui::TooltipStyle{&th, &tooltip, gtx.Now}.Layout(gtx).Size.X > 0) drawn++;
        return teglo::layout::Dimensions{.Size = gtx.Constraints.Max};
      };
      return body;
    });
  });
  const unsigned long w = user_->WaitForWindow("About Zorvik");
  ASSERT_NE(w, 0u);
  // Frames take their time from the clock, not from the driver's steady clock.
  ASSERT_TRUE(WaitFor([&] { return frame_ns.load() == clock.Now().time_since_epoch().count(); }));
  user_->Move(w, 30, 20);
  ASSERT_TRUE(WaitFor([&] { return published.load() > 0; }));
  EXPECT_EQ(drawn.load(), 0);
  clock.Advance(ui::TooltipDelay - 1ms);
  // Nothing is due yet: no frame draws the tooltip however long the test waits for it.
  EXPECT_FALSE(WaitFor([&] { return drawn.load() > 0; }, 200ms));
  clock.Advance(1ms);
  EXPECT_TRUE(WaitFor([&] { return drawn.load() > 0; }));
  runner.CloseAll();
}

TEST_F(WindowX11Test, AnXTestClickIsReportedInTheFrameItLandsIn) {
  teglo::widget::Clickable button;
  std::atomic<int> frames{0};
  std::atomic<int> release_before{-1};  // frames drawn when the release reached the window
  std::atomic<int> clicked_in{-1};      // the frame that reported the click
  std::atomic<int> clicks{0};
  // Declared last: it closes and joins the window before what the window uses goes.
  WindowRunner runner({.themes = modes_.Source()});
  runner.OpenWindow(ui::WindowKind::kAbout, [&] {
    runner.RunWindow(*SpecOf(ui::WindowKind::kAbout), [&](tapp::Window& w) {
      tapp::WindowTesting::ObserveInput(w, [&](const teglo::io::event::Event& e) {
        if (auto* p = std::get_if<teglo::io::pointer::Event>(&e);
            p != nullptr && p->Kind == teglo::io::pointer::Kind::kRelease) {
          release_before = frames.load();
        }
      });
      WindowBody body;
      body.frame = [&](teglo::layout::Context gtx, ui::Theme& th) {
        const int n = ++frames;
        if (button.Clicked(gtx)) {
          clicks++;
          clicked_in = n;
        }
        teglo::op::paint::Fill(*gtx.Ops, th.Palette.Surface);
        return button.Layout(gtx, [](const teglo::layout::Context& c) {
          return teglo::layout::Dimensions{.Size = c.Constraints.Max};
        });
      };
      return body;
    });
  });
  const unsigned long w = user_->WaitForWindow("About Zorvik");
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(WaitFor([&] { return frames.load() > 0; }));
  user_->Click(w, 200, 200);
  ASSERT_TRUE(WaitFor([&] { return clicks.load() > 0; }));
  // The first frame after the release arrived reports it, and only that one.
  EXPECT_EQ(clicked_in.load(), release_before.load() + 1);
  const int seen = frames.load();
  runner.InvalidateAll();
  ASSERT_TRUE(WaitFor([&] { return frames.load() > seen; }));
  EXPECT_EQ(clicks.load(), 1);
}

// A smoke run on weston's headless back-end: every kind opens through the Wayland driver, draws
// its first frame and closes, with no window failing.
TEST(WindowWestonTest, EveryKindOpensDrawsAndClosesOnWestonHeadless) {
  auto prepared = testing::PrepareWindowProcess();
  ASSERT_TRUE(prepared) << prepared.error().Text();
  std::string error;
  auto weston = testing::WestonServer::Start({}, &error);
  ASSERT_NE(weston, nullptr) << error;
  testing::ScopedEnv env({{"WAYLAND_DISPLAY", weston->socket_path()}, {"DISPLAY", ""}});
  tapp::SetWaylandDriver(&tapp::wayland::NewWindow);
  tapp::SetX11Driver({});
  testing::LogCapture logs(log::Level::kInfo);
  std::atomic<int> frames{0};
  std::atomic<int> gone{0};
  {
    WindowRunner runner;
    for (WindowSpec spec : kWindowKinds) {
      SCOPED_TRACE(spec.title);
      if (spec.size.height == 0) spec.size.height = spec.size.min_height = 333;
      frames = 0;
      const int gone_before = gone.load();
      runner.OpenWindow(spec.kind, [&, spec] {
        runner.RunWindow(spec, [&](tapp::Window&) {
          WindowBody body;
          body.frame = [&](teglo::layout::Context gtx, ui::Theme& th) {
            teglo::op::paint::Fill(*gtx.Ops, th.Palette.Surface);
            frames++;
            return teglo::layout::Dimensions{.Size = gtx.Constraints.Max};
          };
          body.on_destroy = [&] { gone++; };
          return body;
        });
      });
      ASSERT_TRUE(WaitFor([&] { return frames.load() > 0; }, 15s)) << logs.Dump() << weston->Log();
      auto w = runner.Registry().Get(spec.kind);
      ASSERT_NE(w, nullptr);
      w->Perform(teglo::io::system::Action::kClose);
      w.reset();
      ASSERT_TRUE(WaitFor([&] { return gone.load() == gone_before + 1; })) << logs.Dump();
      EXPECT_FALSE(runner.Registry().IsOpen(spec.kind));
    }
  }
  tapp::SetWaylandDriver({});
  EXPECT_EQ(logs.Count("window failed"), 0u) << logs.Dump();
  EXPECT_EQ(logs.Count("window shown"), kWindowKinds.size()) << logs.Dump();
}

// The program's start in this process, with the real runner, windows and toolkit: the firewall
// check waits for the main window's first frame; a quit with windows open closes them and joins
// their loops before the application goes; closing the main window (no tray) is such a quit.
class WindowRunTest : public WindowX11Test {
 protected:
  // How long a window's first frame may take on a machine busy with other tests, as everywhere in
  // the program's window tests (WaitForShown): llvmpipe compiles the renderer's shaders for it,
  // which under a sanitizer takes seconds when other tests compile theirs at the same time.
  static constexpr std::chrono::seconds kFirstFrame{15};

  RunOptions Options(WindowRunner& runner, WindowUi& ui, const testing::ScopedHome& home) {
    RunOptions opts = testing::StandInRunOptions(runner, ui, home);
    opts.deps.ensure_firewall_rules = [](int) { log::Info("firewall check ran"); };
    return opts;
  }
  static void Seed(const testing::ScopedHome& home) { ASSERT_TRUE(testing::SeedConfig(home.ConfigDir())); }

  // The program's run on a thread of its own. On the way out, also when a failed assertion ends
  // the test early, it asks the run to quit and waits for it: the run waits for a quit, and
  // nobody else would ask for it any more.
  class Running {
   public:
    explicit Running(const RunOptions& opts) : quit_(opts.quit), thread_([this, &opts] { Go(opts); }) {}
    ~Running() {
      quit_.Cancel();
      if (thread_.joinable()) thread_.join();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // Whether the run has returned by itself (a quit the test brought about) within limit.
    bool Ended(std::chrono::milliseconds limit) {
      return WaitFor([&] { return ended_.load(); }, limit);
    }
    // The run's answer, once it has ended.
    Status Join() {
      thread_.join();
      return status_;
    }

   private:
    void Go(const RunOptions& opts) {
      status_ = app::Run(opts);
      ended_ = true;
    }

    const Context quit_;
    Status status_;
    std::atomic<bool> ended_{false};
    std::jthread thread_;  // last: it starts once the rest is there
  };
};

// Where a record is in the captured log; npos when absent.
size_t IndexOf(const testing::LogCapture& logs, std::string_view msg) {
  const auto records = logs.Records();
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].msg == msg) return i;
  }
  return std::string::npos;
}

TEST_F(WindowRunTest, TheFirewallCheckWaitsForTheMainWindowsFirstFrameAndClosingItQuits) {
  testing::ScopedHome home;
  ASSERT_NO_FATAL_FAILURE(Seed(home));
  testing::LogCapture logs(log::Level::kInfo);
  WindowRunner runner({.themes = {}});
  WindowUi ui(runner);
  RunOptions opts = Options(runner, ui, home);
  Running run(opts);
  const unsigned long w = user_->WaitForWindow("Zorvik");
  ASSERT_NE(w, 0u) << logs.Dump();
  ASSERT_TRUE(WaitFor([&] { return logs.Count("firewall check ran") == 1; }, kFirstFrame)) << logs.Dump();
  EXPECT_LT(IndexOf(logs, "window shown"), IndexOf(logs, "firewall check ran")) << logs.Dump();
  user_->Close(w);
  ASSERT_TRUE(run.Ended(15s)) << "closing the main window did not quit\n" << logs.Dump();
  const Status st = run.Join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_LT(IndexOf(logs, "quit requested"), IndexOf(logs, "shutdown complete")) << logs.Dump();
  EXPECT_EQ(logs.Count("window failed"), 0u) << logs.Dump();
}

TEST_F(WindowRunTest, AQuitWithWindowsOpenJoinsEveryLoopBeforeTheAppGoes) {
  testing::ScopedHome home;
  ASSERT_NO_FATAL_FAILURE(Seed(home));
  testing::LogCapture logs(log::Level::kInfo);
  WindowRunner runner({.themes = {}});
  WindowUi ui(runner);
  RunOptions opts = Options(runner, ui, home);
  std::atomic<App*> app{nullptr};
  opts.on_app = [&](App& a) {
    ui.Attach(a);
    app = &a;
  };
  std::atomic<bool> about_gone{false};
  Running run(opts);
  ASSERT_NE(user_->WaitForWindow("Zorvik"), 0u) << logs.Dump();
  // A second window whose frames reach into the application, as every later window's do.
  runner.OpenWindow(ui::WindowKind::kAbout, [&] {
    runner.RunWindow(*SpecOf(ui::WindowKind::kAbout), [&](tapp::Window&) {
      WindowBody body;
      body.frame = [&](teglo::layout::Context gtx, ui::Theme& th) {
        (void)app.load()->Config().Get();
        teglo::op::paint::Fill(*gtx.Ops, th.Palette.Surface);
        return teglo::layout::Dimensions{.Size = gtx.Constraints.Max};
      };
      body.on_destroy = [&] {
        (void)app.load()->Config().Get();
        about_gone = true;
      };
      return body;
    });
  });
  ASSERT_NE(user_->WaitForWindow("About Zorvik"), 0u);
  opts.quit.Cancel();
  const Status st = run.Join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(about_gone.load());
  EXPECT_FALSE(runner.Registry().IsOpen(ui::WindowKind::kConfig));
  EXPECT_FALSE(runner.Registry().IsOpen(ui::WindowKind::kAbout));
  EXPECT_TRUE(user_->WaitForNoWindow("Zorvik"));
  EXPECT_NE(IndexOf(logs, "shutdown complete"), std::string::npos) << logs.Dump();
}

}  // namespace
}  // namespace zorvik::app
