#include "testing/window_fixture.h"

#include <mutex>
#include <utility>

#include "src/base/env.h"
#include "src/server/server.h"
#include "src/ui/gamepad_art.h"
#include "testing/child_process.h"
#include "testing/gpu/headless_egl.h"
#include "testing/paired_sim.h"
#include "testing/recording_backend.h"
#include "testing/recording_discovery.h"
#include "testing/wait_for.h"

namespace zorvik::testing {

// The one run's result is kept in a static and returned to every caller, so each later suite sees
// the same failure, not only the first.
Status PrepareWindowProcess() {
  static std::once_flag once;
  static Status kept;
  std::call_once(once, [] {
    env::Set("XCURSOR_PATH", "/usr/share/icons");
    env::Set("XCURSOR_THEME", "Adwaita");
    app::RegisterWindowSystem();
    ui::PrepareGamepadArt();
    // Only this step can fail; its error text becomes the kept Status.
    if (auto k = teglo::gputest::KeepEglDriverLoaded(); !k) kept = Fail(k.error().Text());
  });
  return kept;
}

void ExpectShownAsKind(X11User& user, unsigned long w, const app::WindowSpec& spec, int scale) {
  // Spec sizes are in dp; scale turns them into the pixels the X server reports, e.g. 400x300 dp
  // at scale 2 is 800x600.
  const int width = static_cast<int>(spec.size.width) * scale;
  const int height = static_cast<int>(spec.size.height) * scale;
  // WaitFor retries until the geometry matches or its limit runs out; only then does the assertion
  // fail and print the last geometry.
  ASSERT_TRUE(WaitFor([&] {
    auto g = user.GeometryOf(w);
    return g && g->width == width && g->height == height;
  })) << user.GeometryOf(w)->width
      << "x" << user.GeometryOf(w)->height;
  EXPECT_EQ(user.ClassOf(w), (X11User::Class{"zorvik-server", "zorvik-server"}));
  // A fixed kind pins minimum and maximum to its size, e.g. 400x300 dp at scale 2 gives {800, 600,
  // 800, 600}; a resizable kind sends its scaled minimum and 0, 0 as the maximum.
  const X11User::SizeHints want =
      spec.size.fixed ? X11User::SizeHints{width, height, width, height}
                      : X11User::SizeHints{static_cast<int>(spec.size.min_width) * scale,
                                           static_cast<int>(spec.size.min_height) * scale, 0, 0};
  EXPECT_EQ(user.Hints(w), want);
}

void X11DesktopTest::SetUp() {
  std::string err;
  // On failure Start fills err and leaves display_.server empty; the assertion returns from SetUp,
  // so user_ stays null.
  display_ = teglo::app::x11::X11TestDisplay::Start(&err, screen_);
  ASSERT_TRUE(display_.server) << err;
  user_ = X11User::Open(display_.server->display(), &err);
  ASSERT_TRUE(user_) << err;
}

void X11DesktopTest::TearDown() {
  user_.reset();
  display_.Stop();
}

void X11DesktopTest::LoadXResources(const std::string& resources) {
  ChildOptions o;
  // The trailing "-" makes xrdb read the resources from standard input, fed from stdin_data; a
  // non-zero exit fails the test.
  o.argv = {"xrdb", "-display", display_.server->display(), "-load", "-"};
  o.stdin_data = resources;
  ASSERT_EQ(RunChild(o).exit_code, 0);
}

void X11DesktopTest::Xdotool(const std::vector<std::string>& args) {
  ChildOptions o;
  o.argv = {"xdotool"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // DISPLAY points xdotool at this test's display rather than any display the test process itself
  // names.
  o.env = {{"DISPLAY", display_.server->display()}};
  ASSERT_EQ(RunChild(o).exit_code, 0);
}

bool X11DesktopTest::Shows(unsigned long w, int x, int y, teglo::image::NRGBA c) {
  auto img = user_->Grab(w);
  if (!img) return false;
  const teglo::image::RGBA p = img->At(x, y);
  // Alpha is ignored and every colour channel must match exactly, with no tolerance.
  return p.R == c.R && p.G == c.G && p.B == c.B;
}

void X11DesktopTest::ClickAt(unsigned long w, const teglo::image::Rectangle& r) {
  // The integer centre of r, e.g. Min (10, 20) and Max (30, 41) give (20, 30).
  user_->Click(w, static_cast<int>((r.Min.X + r.Max.X) / 2), static_cast<int>((r.Min.Y + r.Max.Y) / 2));
}

void WindowTest::SetUpTestSuite() {
  // Runs once per suite; PrepareWindowProcess does its work once per process and hands each later
  // suite the same Status.
  auto prepared = PrepareWindowProcess();
  ASSERT_TRUE(prepared) << prepared.error().Text();
}

// kManual hands the runner frame_clock_, so timed frames advance only when a test steps it; kReal
// passes nullptr.
AppWindowTest::AppWindowTest(XvfbOptions screen, FrameTime frames)
    : WindowTest(std::move(screen)),
      runner_({.themes = {},
               .frame_clock = frames == FrameTime::kManual ? &frame_clock_ : nullptr,
               .on_shown = [this](ui::WindowKind kind) {
                 {
                   // Each first frame is counted under shown_mu_; notify_all follows the lock's
                   // release, so a woken WaitForShown does not block on it.
                   std::lock_guard lock(shown_mu_);
                   ++shown_[kind];
                 }
                 shown_cv_.notify_all();
               }}) {}

void AppWindowTest::TearDown() {
  // Every loop has ended before what it reaches goes (the App, the display): a quit may leave one
  // running, as the process ends next, but the test goes on.
  runner_.CloseAndJoin();
  // app_ is null when StartApp failed or was never called.
  if (app_) app_->Control().Close();
  app_.reset();
  WindowTest::TearDown();
}

void AppWindowTest::StartApp(app::AppDeps deps, const std::string& hostname) {
  // Kept for Stored, which reloads the same file with the same hostname source.
  hostname_ = hostname;
  // The HOME is fresh per test, so its configuration directory is created before Load reads
  // server.json there.
  std::filesystem::create_directories(home_.ConfigDir());
  auto m = config::Load(config::LoadOptions{home_.ConfigDir() / "server.json",
                                            [hostname] { return std::optional<std::string>(hostname); }});
  ASSERT_TRUE(m) << m.error().Text();
  cfg_ = std::move(*m);
  // own_ui is decided before deps is moved into the App; Attach needs the App, so it comes after
  // construction.
  const bool own_ui = deps.ui == nullptr;
  if (own_ui) deps.ui = &window_ui_;
  app_ = std::make_unique<app::App>(*cfg_, std::make_unique<RecordingBackend>(), std::move(deps));
  app_->CreateServer(nullptr);
  if (own_ui) window_ui_.Attach(*app_);
}

config::Config AppWindowTest::Stored() {
  auto m = config::Load(config::LoadOptions{home_.ConfigDir() / "server.json",
                                            [h = hostname_] { return std::optional<std::string>(h); }});
  EXPECT_TRUE(m);
  // A failed load is recorded as a non-fatal failure and yields a default Config, so the test goes
  // on.
  return m ? (*m)->Get() : config::Config{};
}

unsigned long AppWindowTest::WaitForShown(ui::WindowKind kind, int times, std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(shown_mu_);
    // Counts add up over the whole test, so times = 2 waits for the second window of that kind; 0
    // on timeout.
    if (!shown_cv_.wait_for(lock, limit, [&] { return shown_[kind] >= times; })) return 0;
  }
  // The kind's spec gives the title to search for; limit applies again to this search, so the
  // whole wait can take up to twice limit.
  const std::optional<app::WindowSpec> spec = app::SpecOf(kind);
  if (!spec) return 0;
  return user_->WaitForWindow(spec->title, limit);
}

void InputTestingWindowTest::SetUp() {
  // Stops SetUp when the display or the user could not start.
  ASSERT_NO_FATAL_FAILURE(AppWindowTest::SetUp());
  app::AppDeps deps;
  deps.ui = &ui_;
  deps.new_discovery = [] { return std::make_unique<RecordingDiscovery>(); };
  deps.version = "1.2.3";
  deps.start_screen_capture = [] {};
  deps.stop_screen_capture = [] {};
  // The App's testing invalidations reach the runner this fixture owns.
  deps.invalidate_testing = [this] { runner_.InvalidateTesting(); };
  // Runs after the fixture's defaults, so a suite can replace any of them.
  MoreDeps(deps);
  ASSERT_NO_FATAL_FAILURE(StartApp(std::move(deps), "host"));
  // Port 0 lets the system choose a free port; ConnectInMode reads it back from the server.
  app_->Control().StartListening(0);
  ASSERT_TRUE(app_->Control().ServerRunning());
  actions_ = app::BuildMainWindowActions(runner_, *app_, nullptr);
}

std::unique_ptr<device_sim::DeviceSim> InputTestingWindowTest::ConnectInMode(uint8_t mode,
                                                                             const std::string& source,
                                                                             Duration patience) {
  namespace wire = device_sim::wire;
  // PairNewSim pairs the device in cfg_ and aims it at the listening port; a null sim returns at
  // once.
  auto sim = PairNewSim(*cfg_, app_->Control().Server()->Port(), source);
  if (!sim) return nullptr;
  // Each step is EXPECTed, not asserted, so later steps still run and the sim is returned even
  // when one of them fails.
  EXPECT_TRUE(sim->KeyExchange());
  EXPECT_TRUE(sim->Handshake());
  EXPECT_TRUE(sim->Send(wire::Version()));
  EXPECT_TRUE(sim->Receive(std::chrono::seconds(5)));
  EXPECT_TRUE(sim->Send(wire::ModeSwitch(mode)));
  const std::string id = sim->device().id;
  // Done once the server reports the device connected with input_mode equal to mode, within
  // patience.
  EXPECT_TRUE(WaitFor(
      [&] {
        auto s = app_->Control().Server()->Device(id);
        return s && s->connected && static_cast<uint8_t>(s->input_mode) == mode;
      },
      patience));
  return sim;
}

app::RunOptions StandInRunOptions(app::WindowRunner& runner, app::WindowUi& ui, const ScopedHome& home) {
  app::RunOptions opts;
  opts.version = "9.9.9";
  opts.ui = &ui;
  opts.config_dir = [&home]() -> Result<std::filesystem::path> { return home.ConfigDir(); };
  opts.on_app = [&ui](app::App& a) { ui.Attach(a); };
  app::AppDeps& d = opts.deps;
  d.new_discovery = [] { return std::make_unique<RecordingDiscovery>(); };
  d.new_input_backend = [](std::shared_ptr<input::TextRoutes>) -> Result<std::unique_ptr<input::Backend>> {
    return std::make_unique<RecordingBackend>();
  };
  d.ensure_firewall_rules = [](int) {};
  d.new_gamepad_monitor = [&home](std::string, Duration interval, gamepadmon::Callbacks cb) {
    return std::make_unique<gamepadmon::Monitor>(home.path().string(), interval, std::move(cb));
  };
  d.watch_system_theme = [] {};
  d.close_system_theme = [] {};
  d.warm_screen_capture = [] {};
  d.reconcile_autostart = [] {};
  d.text_injection_setup = [] {};
  d.suppress_vkb = [] {};
  d.restore_vkb = [] {};
  d.open_main_window = [&ui](app::App&) { ui.OpenMainWindow(); };
  // Refreshing the main window invalidates only the kConfig kind, while redraw_windows invalidates
  // every kind.
  d.refresh_main_window = [&runner] { runner.Invalidate(ui::WindowKind::kConfig); };
  d.redraw_windows = [&runner] { runner.InvalidateAll(); };
  // Until every loop has ended: the tests look at what the windows did up to the App's end, not at
  // the bound a quit puts on a loop that is slow to end (the runner's own tests).
  d.close_windows = [&runner] {
    // Returns true only after the join, once every loop has ended.
    runner.CloseAndJoin();
    return true;
  };
  return opts;
}

}  // namespace zorvik::testing
