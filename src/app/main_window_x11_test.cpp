// The main window as the program runs it, in this process: the real start-up, device server and
// window runner, the toolkit on Xvfb with llvmpipe, and a user at the X server clicking, typing
// and reading pixels back. The windows the main window's clicks open are recorded instead.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "src/app/main_window.h"
#include "src/app/pairing.h"
#include "src/ui/add_device.h"
#include "src/ui/rename_server.h"
#include "src/app/run.h"
#include "src/app/window_runner.h"
#include "src/app/window_ui.h"
#include "src/config/config.h"
#include "src/logging/log.h"
#include "src/ui/config_window.h"
#include "src/ui/theme.h"
#include "src/ui/toast.h"
#include "teglo/app/clock.h"
#include "teglo/app/x11/x11_test_display.h"
#include "teglo/widget/widget_test_util.h"
#include "testing/child_process.h"
#include "testing/device_sim/device_sim.h"
#include "testing/gpu/headless_egl.h"
#include "testing/log_capture.h"
#include "testing/paired_sim.h"
#include "testing/recording_backend.h"
#include "testing/recording_discovery.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/screen_text.h"
#include "testing/x11_user.h"

namespace zorvik::app {
namespace {

namespace tapp = teglo::app;
using teglo::image::NRGBA;
using teglo::image::RGBAImage;
using testing::WaitFor;
using testing::X11User;
using namespace std::chrono_literals;

// The header at one pixel per dp: rows from x = 14 to 506, icon buttons 32 wide with 4 between,
// their centres 36 px down.
constexpr int kHeaderRight = 520 - 14;
constexpr int kHeaderButtonY = 36;
int ButtonCentre(int k) { return static_cast<int>(ui::HeaderButtonCentreX(kHeaderRight, k, 32, 4)); }
constexpr int kPowerX = 14 + 16;

// The toast's clock is the windows' frame clock: a step of the one is a step of the other.
class FrameTimeClock final : public Clock {
 public:
  explicit FrameTimeClock(tapp::ManualClock& frames) : frames_(frames) {}
  SteadyTime Now() const override { return frames_.Now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  Timer Schedule(SteadyTime, std::function<void()>) override {
    ADD_FAILURE() << "the main window schedules nothing on its clock";
    return {};
  }
  bool SleepUntil(SteadyTime, std::stop_token) override {
    ADD_FAILURE() << "the main window sleeps on nothing";
    return false;
  }

 private:
  tapp::ManualClock& frames_;
};

using testing::Box;
using testing::CountIn;
using testing::TextLines;

// What the main window's clicks asked to open, in order.
class Opened {
 public:
  MainWindowActions Actions() {
    auto note = [this](std::string what) {
      std::lock_guard l(mu_);
      seen_.push_back(std::move(what));
    };
    return MainWindowActions{
        .about = [note] { note("about"); },
        .settings = [note] { note("settings"); },
        .testing = [note] { note("testing"); },
        .rename_server = [note] { note("rename server"); },
        .add_device = [note] { note("add device"); },
        .rename_device = [note](const std::string& id, const std::string& name) { note("rename " + id + " " + name); },
        .show_qr_for_device = [note](const std::string& id) { note("qr " + id); },
        .delete_device = [note](const std::string& id, const std::string& name) { note("delete " + id + " " + name); },
    };
  }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterWindowSystem();
    // The window's EGL display would unload Mesa's driver when it closes.
    auto kept = teglo::gputest::KeepEglDriverLoaded();
    ASSERT_TRUE(kept) << kept.error().Text();
  }
  void SetUp() override {
    std::string err;
    display_ = tapp::x11::X11TestDisplay::Start(&err, {.width = 1200, .height = 900});
    ASSERT_TRUE(display_.server) << err;
    user_ = X11User::Open(display_.server->display(), &err);
    ASSERT_TRUE(user_) << err;
    ASSERT_NO_FATAL_FAILURE(Seed());
  }
  void TearDown() override {
    Quit();
    user_.reset();
    display_.Stop();
  }

  // A configuration with a port free at the moment of asking.
  void Seed() {
    std::filesystem::create_directories(home_.ConfigDir());
    ASSERT_TRUE(config::Load({}));
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    port_ = ntohs(a.sin6_port);
    const auto path = home_.ConfigDir() / "server.json";
    std::string json = testing::ReadFile(path);
    json = std::regex_replace(json, std::regex(R"("port": *\d+)"), "\"port\": " + std::to_string(port_));
    json = std::regex_replace(json, std::regex(R"("friendly_name": *"[^"]*")"), R"("friendly_name": "Studio PC")");
    testing::WriteFile(path, json);
  }

  // Starts the program and waits for its main window. frame_clock, when given, runs the windows'
  // frames and the toast.
  void Start(tapp::ManualClock* frame_clock = nullptr) {
    if (frame_clock != nullptr) toast_clock_.emplace(*frame_clock);
    runner_.emplace(WindowRunner::Options{.themes = {}, .frame_clock = frame_clock});
    ui_.emplace(*runner_);
    RunOptions& opts = opts_;
    opts.version = "9.9.9";
    opts.ui = &*ui_;
    opts.config_dir = [this]() -> Result<std::filesystem::path> { return home_.ConfigDir(); };
    opts.on_app = [this](App& a) {
      MainWindowOptions options;
      options.clock = toast_clock_ ? &*toast_clock_ : nullptr;
      if (!real_actions_) options.actions = opened_.Actions();
      ui_->Attach(a, std::move(options));
      // The runner hands every frame's window theme to its source first: the zoom as the last
      // frame left it.
      runner_->SetThemeSource({.current = [] { return ui::NewThemeMode(ui::ThemeMode::kDark); },
                               .refresh =
                                   [this](ui::Theme& th) {
                                     font_scale_ = th.FontScale;
                                     return false;
                                   }});
      app_ = &a;
    };
    AppDeps& d = opts.deps;
    d.new_discovery = [] { return std::make_unique<testing::RecordingDiscovery>(); };
    d.new_input_backend = [](std::shared_ptr<input::TextRoutes>) -> Result<std::unique_ptr<input::Backend>> {
      return std::make_unique<testing::RecordingBackend>();
    };
    d.ensure_firewall_rules = [](int) {};
    d.new_gamepad_monitor = [this](std::string, Duration interval, gamepadmon::Callbacks cb) {
      return std::make_unique<gamepadmon::Monitor>(home_.path().string(), interval, std::move(cb));
    };
    d.watch_system_theme = [] {};
    d.close_system_theme = [] {};
    d.warm_screen_capture = [] {};
    d.reconcile_autostart = [] {};
    d.text_injection_setup = [] {};
    d.suppress_vkb = [] {};
    d.restore_vkb = [] {};
    d.show_toast = [this](const std::string& text, bool error) { ui_->ShowToast(text, error); };
    d.open_main_window = [this](App&) { ui_->OpenMainWindow(); };
    d.refresh_main_window = [this] { runner_->Invalidate(ui::WindowKind::kConfig); };
    d.redraw_windows = [this] { runner_->InvalidateAll(); };
    d.close_windows = [this] { runner_->CloseAll(); };
    run_ = std::jthread([this] {
      status_ = app::Run(opts_);
      ended_ = true;
    });
    window_ = user_->WaitForWindow("Zorvik");
    ASSERT_NE(window_, 0u) << logs_.Dump();
    ASSERT_TRUE(WaitFor([&] { return logs_.Count("server listening") == 1; })) << logs_.Dump();
    // The first frame has the server's name.
    ASSERT_TRUE(WaitFor([&] { return !NameLines().empty(); })) << logs_.Dump();
  }
  void Quit() {
    if (!run_.joinable()) return;
    opts_.quit.Cancel();
    run_.join();
    EXPECT_TRUE(status_) << status_.error().Text();
  }

  const ui::Palette& Pal() const { return palette_; }
  std::optional<RGBAImage> Grab() {
    auto img = user_->Grab(window_);
    if (!img) return std::nullopt;
    return std::move(*img);
  }
  // The server's name: bold TextPrimary text in the header, between the power button and the
  // header's buttons.
  std::vector<Box> NameLines() {
    auto img = Grab();
    if (!img) return {};
    return TextLines(*img, Pal().TextPrimary, {54, 14, 380, 110});
  }
  int CountNow(NRGBA c, Box area) {
    auto img = Grab();
    return img ? CountIn(*img, c, area) : -1;
  }
  void ClickAt(int x, int y, int button = 1) { user_->Click(window_, x, y, button); }
  // The entries of the open app menu, top to bottom (About, Testing, Settings, Quit).
  std::vector<Box> AppMenuEntries() {
    std::vector<Box> rows;
    const bool shown = WaitFor([&] {
      auto img = Grab();
      if (!img) return false;
      // The card's four labels are the first lines of text under the header in its column, all
      // starting at the card's text inset. A frame from before the card opened, or with an entry
      // hovered (its label White), does not have them.
      rows = TextLines(*img, Pal().TextPrimary, {kHeaderRight - 250 + 30, 60, kHeaderRight - 2, 400});
      if (rows.size() > 4) rows.resize(4);
      return rows.size() == 4 && rows[0].x0 > kHeaderRight - 250 + 30 &&
             std::all_of(rows.begin(), rows.end(), [&](const Box& b) { return std::abs(b.x0 - rows[0].x0) <= 2; });
    });
    EXPECT_TRUE(shown) << rows.size();
    return rows;
  }

  tapp::x11::X11TestDisplay display_;
  std::unique_ptr<X11User> user_;
  testing::ScopedHome home_;
  int port_ = 0;
  testing::LogCapture logs_{log::Level::kInfo};
  Opened opened_;
  bool real_actions_ = false;  // the program's own windows open instead of being recorded
  // The default theme of a runner without a theme source.
  const ui::Palette palette_ = ui::NewThemeMode(ui::ThemeMode::kDark).Palette;
  std::optional<FrameTimeClock> toast_clock_;
  std::optional<WindowRunner> runner_;
  std::optional<WindowUi> ui_;
  RunOptions opts_;
  std::atomic<App*> app_{nullptr};
  std::atomic<float> font_scale_{0};
  std::atomic<bool> ended_{false};
  Status status_;
  unsigned long window_ = 0;
  std::jthread run_;  // last: joined (by Quit) before what the run uses goes
};

TEST_F(MainWindowTest, HeaderAndMenuClicksOpenTheirWindows) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<Box> name = NameLines();
  ASSERT_EQ(name.size(), 1u);
  ClickAt(name[0].CentreX(), name[0].CentreY());
  ASSERT_TRUE(WaitFor([&] { return opened_.Count() == 1; }));
  ClickAt(ButtonCentre(1), kHeaderButtonY);
  ASSERT_TRUE(WaitFor([&] { return opened_.Count() == 2; }));
  // The app menu's entries in their display order.
  const std::vector<std::string> entries = {"about", "testing", "settings"};
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i]);
    ClickAt(ButtonCentre(0), kHeaderButtonY);
    const std::vector<Box> rows = AppMenuEntries();
    ASSERT_EQ(rows.size(), 4u);
    ClickAt(rows[i].CentreX(), rows[i].CentreY());
    ASSERT_TRUE(WaitFor([&] { return opened_.Count() == 3 + i; }));
  }
  // With no device paired, the empty state's button opens the add-device window too: once the
  // card has gone, it is the one Primary fill below the header, centred.
  std::vector<Box> button;
  ASSERT_TRUE(WaitFor([&] {
    auto img = Grab();
    if (!img) return false;
    button = TextLines(*img, Pal().Primary, {0, 120, 520, 600});
    return button.size() == 1 && std::abs(button[0].CentreX() - 260) <= 2;
  }));
  ClickAt(button.front().CentreX(), button.front().CentreY() + 2);
  ASSERT_TRUE(WaitFor([&] { return opened_.Count() == 6; })) << ::testing::PrintToString(opened_.Seen());
  EXPECT_EQ(opened_.Seen(), (std::vector<std::string>{"rename server", "add device", "about", "testing",
                                                      "settings", "add device"}));
  // Quit ends the program.
  ClickAt(ButtonCentre(0), kHeaderButtonY);
  const std::vector<Box> rows = AppMenuEntries();
  ASSERT_EQ(rows.size(), 4u);
  ClickAt(rows[3].CentreX(), rows[3].CentreY());
  ASSERT_TRUE(WaitFor([&] { return ended_.load(); }, 15s)) << logs_.Dump();
  run_.join();
  EXPECT_TRUE(status_);
  EXPECT_NE(logs_.Find("quit requested"), std::nullopt) << logs_.Dump();
  EXPECT_TRUE(user_->WaitForNoWindow("Zorvik"));
}

TEST_F(MainWindowTest, ThePowerButtonStopsAndStartsListening) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Listening: the button is filled in the Online colour.
  const Box power{kPowerX - 16, kHeaderButtonY - 16, kPowerX + 16, kHeaderButtonY + 16};
  ASSERT_TRUE(WaitFor([&] { return CountNow(Pal().Online, power) > 100; }));
  ClickAt(kPowerX, kHeaderButtonY);
  ASSERT_TRUE(WaitFor([&] { return logs_.Count("server stopped listening") == 1; })) << logs_.Dump();
  EXPECT_FALSE(app_.load()->Control().ServerRunning());
  // The switch redraws the window itself.
  EXPECT_TRUE(WaitFor([&] { return CountNow(Pal().Online, power) == 0; }));
  ClickAt(kPowerX, kHeaderButtonY);
  ASSERT_TRUE(WaitFor([&] { return logs_.Count("server listening") == 2; })) << logs_.Dump();
  // Off the button, whose hover look would cover the fill.
  user_->Move(window_, 260, 300);
  EXPECT_TRUE(WaitFor([&] { return CountNow(Pal().Online, power) > 100; }));
}

// The toast area: the bottom of the list area, which reaches the window's bottom without an
// update bar.
constexpr Box kToastArea{0, 540, 520, 600};

TEST_F(MainWindowTest, AToastPostedFromAnotherThreadShowsThenExpires) {
  tapp::ManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Start(&clock));
  EXPECT_EQ(CountNow(Pal().SuccessFill, kToastArea), 0);
  {
    std::jthread poster([&] { ui_->ShowToast("Screen changed", false); });
  }
  ASSERT_TRUE(WaitFor([&] { return CountNow(Pal().SuccessFill, kToastArea) > 200; }));
  clock.Advance(ui::ToastDuration - 1ms);
  // Nothing is due: the toast stays however long the test looks.
  EXPECT_FALSE(WaitFor([&] { return CountNow(Pal().SuccessFill, kToastArea) == 0; }, 300ms));
  // The toast asked for a frame at its expiry; the clock reaching it brings that frame.
  clock.Advance(1ms);
  EXPECT_TRUE(WaitFor([&] { return CountNow(Pal().SuccessFill, kToastArea) == 0; }));
  // An error toast in the danger colour.
  ui_->ShowToast("Screen selection failed", true);
  EXPECT_TRUE(WaitFor([&] { return CountNow(Pal().Danger, kToastArea) > 200; }));
  // With the window closed (a tray would keep the program), a toast is a log record.
  app_.load()->SetNoTray();
  user_->Close(window_);
  ASSERT_TRUE(user_->WaitForNoWindow("Zorvik"));
  ASSERT_TRUE(WaitFor([&] { return logs_.Count("quit requested") == 1; })) << logs_.Dump();
  run_.join();
  ui_->ShowToast("Screen changed", false);
  const auto rec = logs_.Find("main window toast");
  ASSERT_TRUE(rec) << logs_.Dump();
  EXPECT_EQ(rec->Attr("text"), "Screen changed");
}

TEST_F(MainWindowTest, CtrlZoomKeysStepTheTextWithinBoundsAndNothingElseDoes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Keys go to the window under the pointer (no window manager here).
  user_->Move(window_, 260, 300);
  auto ctrl = [&](std::string_view keys) { user_->TypeHolding({"Control_L"}, keys); };
  auto reaches = [&](float want) { return WaitFor([&] { return std::abs(font_scale_.load() - want) < 1e-4f; }); };
  ASSERT_TRUE(reaches(1.0f));
  // Each case's keys end with one step that tells whether the presses before it stopped at the
  // bound: from 2 a step down is 1.9, from beyond it would be more.
  struct Case {
    const char* name;
    std::vector<std::string> held;
    std::string keys;
    float want;
  };
  const std::vector<Case> cases = {
      {"ten up and more stop at 2", {"Control_L"}, "============-", 1.9f},
      {"reset", {"Control_L"}, "0", 1.0f},
      {"five down and more stop at 0.5", {"Control_L"}, "-------=", 0.6f},
      {"reset again", {"Control_L"}, "0", 1.0f},
      {"one step each way", {"Control_L"}, "=", 1.1f},
      {"", {"Control_L"}, "--", 0.9f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user_->TypeHolding(c.held, c.keys);
    EXPECT_TRUE(reaches(c.want)) << font_scale_.load();
  }
  // Without Ctrl, with Shift or Alt beside it, the keys do nothing: the Ctrl+"=" after them
  // shows only its own step.
  user_->Type("==--00");
  user_->TypeHolding({"Control_L", "Shift_L"}, "=-0");
  user_->TypeHolding({"Control_L", "Alt_L"}, "=-0");
  ctrl("=");
  EXPECT_TRUE(reaches(1.0f)) << font_scale_.load();
  // The change shows at once: the header's name is drawn larger.
  const std::vector<Box> before = NameLines();
  ASSERT_EQ(before.size(), 1u);
  ctrl("=====");
  ASSERT_TRUE(reaches(1.5f)) << font_scale_.load();
  EXPECT_TRUE(WaitFor([&] {
    const std::vector<Box> now = NameLines();
    return !now.empty() && now[0].y1 - now[0].y0 >= (before[0].y1 - before[0].y0) * 13 / 10;
  }));
}

// The program's own windows behind the header's clicks: the server name opens Rename Server, whose
// Save stores the name the next pairing code carries; the add button opens Add Device, whose name
// pairs a device listed in server.json with its public key only.
TEST_F(MainWindowTest, TheHeaderOpensRenameServerAndAddDeviceWhichPairs) {
  real_actions_ = true;
  ASSERT_NO_FATAL_FAILURE(Start());
  std::mutex mu;
  std::vector<std::string> payloads;
  PairingState& pairing = runner_->RunState<PairingState>();
  pairing.seams.local_addr = [this](uint16_t port) -> Result<std::string> {
    EXPECT_EQ(port, port_);
    return "127.0.0.1:" + std::to_string(port);
  };
  pairing.seams.generate_qr = [&](std::string_view payload, int size) {
    {
      std::lock_guard l(mu);
      payloads.emplace_back(payload);
    }
    return ui::qrcode::GenerateQR(payload, size);
  };
  // A user types into the dialog they just opened: without a window manager it is moved clear of
  // the main window and given the keyboard first; then a click into its field, and the keys wait
  // until the field is drawn focused (its border in Primary).
  const auto focus = [&](unsigned long win, const std::function<teglo::layout::Dimensions(
                                                const ui::Theme&, const teglo::layout::Context&)>& layout) {
    user_->MoveWindow(win, 600, 100);
    ASSERT_TRUE(WaitFor([&] {
      auto g = user_->GeometryOf(win);
      return g && g->x == 600;
    }));
    testing::ChildOptions o;
    o.argv = {"xdotool", "windowfocus", "--sync", std::to_string(win)};
    o.env = {{"DISPLAY", display_.server->display()}};
    ASSERT_EQ(testing::RunChild(o).exit_code, 0);
    const ui::Theme th = ui::NewThemeMode(ui::ThemeMode::kDark);
    teglo::op::Ops ops;
    layout(th, teglo::widgettest::Ctx(ops, {380, 4000}, {380, 0}));
    const auto border = teglo::widgettest::PaintsOf(ops, th.Palette.SeparatorDark);
    ASSERT_EQ(border.size(), 1u);
    const teglo::image::Rectangle r = border[0].Area();
    user_->Click(win, static_cast<int>((r.Min.X + r.Max.X) / 2), static_cast<int>((r.Min.Y + r.Max.Y) / 2));
    ASSERT_TRUE(WaitFor([&] {
      auto img = user_->Grab(win);
      if (!img) return false;
      int n = 0;
      const NRGBA p = th.Palette.Primary;
      for (int64_t y = r.Min.Y; y < r.Max.Y; ++y) {
        const teglo::image::RGBA c = img->At(r.Min.X + 1, y);
        if (std::abs(c.R - p.R) < 24 && std::abs(c.G - p.G) < 24 && std::abs(c.B - p.B) < 24) ++n;
      }
      return n > (r.Max.Y - r.Min.Y) / 2;
    })) << "the field never took the focus";
  };
  const auto keys = [&](std::vector<std::string> args) {
    testing::ChildOptions o;
    o.argv = {"xdotool"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"DISPLAY", display_.server->display()}};
    ASSERT_EQ(testing::RunChild(o).exit_code, 0);
  };

  const std::vector<Box> name = NameLines();
  ASSERT_EQ(name.size(), 1u);
  ClickAt(name[0].CentreX(), name[0].CentreY());
  unsigned long win = user_->WaitForWindow("Rename Server");
  ASSERT_NE(win, 0u);
  ASSERT_NO_FATAL_FAILURE(focus(win, [](const ui::Theme& th, const teglo::layout::Context& g) {
    ui::RenameServerState st("Studio PC");
    return ui::RenameServerStyle{&th, &st}.Layout(g);
  }));
  keys({"type", " 2"});  // the click put the caret at the end
  keys({"key", "Return"});
  ASSERT_TRUE(user_->WaitForNoWindow("Rename Server"));
  EXPECT_EQ(app_.load()->Config().Get().friendly_name, "Studio PC 2");

  ClickAt(ButtonCentre(1), kHeaderButtonY);
  win = user_->WaitForWindow("Add Device");
  ASSERT_NE(win, 0u);
  ASSERT_NO_FATAL_FAILURE(focus(win, [](const ui::Theme& th, const teglo::layout::Context& g) {
    ui::AddDeviceState st;
    return ui::AddDeviceStyle{&th, &st}.Layout(g);
  }));
  keys({"type", "Pad"});
  keys({"key", "Return"});
  ASSERT_NE(user_->WaitForWindow("Scan from Zorvik App"), 0u);
  const std::string json = testing::ReadFile(home_.ConfigDir() / "server.json");
  const config::Config c = app_.load()->Config().Get();
  ASSERT_EQ(c.devices.size(), 1u);
  EXPECT_EQ(c.devices[0].name, "Pad");
  EXPECT_NE(json.find(c.devices[0].public_key), std::string::npos);
  std::lock_guard l(mu);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_NE(payloads[0].find("\"n\":\"Studio PC 2\""), std::string::npos) << "the code carries the new name";
  // The seed the payload carries is the device's alone.
  const size_t pk = payloads[0].find("\"pk\":\"");
  ASSERT_NE(pk, std::string::npos);
  const std::string seed = payloads[0].substr(pk + 6, 43);
  EXPECT_EQ(json.find(seed), std::string::npos);
}

}  // namespace
}  // namespace zorvik::app
