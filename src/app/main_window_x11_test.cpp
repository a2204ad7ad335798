// The main window as the program runs it, in this process: the real start-up, device server and
// window runner, the toolkit on Xvfb with llvmpipe, and a user at the X server clicking, typing
// and reading pixels back. The windows the main window's clicks open are recorded instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "src/app/main_window.h"
#include "src/app/pairing.h"
#include "src/app/run.h"
#include "src/app/window_runner.h"
#include "src/app/window_ui.h"
#include "src/config/config.h"
#include "src/logging/log.h"
#include "src/protocol/command.h"
#include "src/screen/screen.h"
#include "src/ui/add_device.h"
#include "src/ui/config_window.h"
#include "src/ui/rename_server.h"
#include "src/ui/theme.h"
#include "src/ui/toast.h"
#include "teglo/app/clock.h"
#include "teglo/widget/widget_testing.h"
#include "testing/device_sim/device_sim.h"
#include "testing/log_capture.h"
#include "testing/paired_sim.h"
#include "testing/screen_text.h"
#include "testing/seeded_server.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/window_fixture.h"
#include "testing/x11_user.h"

namespace zorvik::app {
namespace {

namespace tapp = teglo::app;
using teglo::image::NRGBA;
using teglo::image::RGBAImage;
using testing::Box;
using testing::CountIn;
using testing::TextLines;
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

// A capture back-end whose screen the user can change; a change fails while fail is set.
struct ReshareScreen final : screen::Backend, screen::Resharer {
  explicit ReshareScreen(std::shared_ptr<std::atomic<bool>> f) : fail(std::move(f)) {}
  bool CanReshare() override { return true; }
  Result<std::unique_ptr<screen::Backend>> Reshare() override {
    if (fail->load()) return Fail("the screen picker was dismissed");
    return std::make_unique<ReshareScreen>(fail);
  }
  std::shared_ptr<std::atomic<bool>> fail;
};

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

class MainWindowTest : public testing::WindowTest {
 protected:
  MainWindowTest() : WindowTest({.width = 1200, .height = 900}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WindowTest::SetUp());
    auto cfg = testing::SeedConfig(home_.ConfigDir());
    ASSERT_TRUE(cfg);
    ASSERT_TRUE(cfg->SetFriendlyName("Studio PC"));
    port_ = static_cast<int>(cfg->Get().port);
  }
  void TearDown() override {
    Quit();
    WindowTest::TearDown();
  }

  // Starts the program and waits for its main window. frame_clock, when given, runs the windows'
  // frames and the toast.
  void Start(tapp::ManualClock* frame_clock = nullptr, std::function<void(AppDeps&)> more = nullptr) {
    if (frame_clock != nullptr) toast_clock_.emplace(*frame_clock);
    runner_.emplace(WindowRunner::Options{.themes = {}, .frame_clock = frame_clock});
    ui_.emplace(*runner_);
    opts_ = testing::StandInRunOptions(*runner_, *ui_, home_);
    opts_.on_app = [this](App& a) {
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
    AppDeps& d = opts_.deps;
    d.show_toast = [this](const std::string& text, bool error) { ui_->ShowToast(text, error); };
    if (more) more(d);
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
  // The pixels of area as they are now; empty when the window cannot be read.
  std::vector<uint32_t> PixelsOf(Box area) {
    auto img = Grab();
    return img ? testing::PixelsIn(*img, area) : std::vector<uint32_t>{};
  }
  // Moves the pointer to (x, y) and waits until the window has drawn the hover look of area: a
  // tooltip's delay starts in the frame that saw the pointer arrive, so a clock step must come
  // after it.
  void HoverUntilDrawn(int x, int y, Box area) {
    const std::vector<uint32_t> before = PixelsOf(area);
    user_->Move(window_, x, y);
    EXPECT_TRUE(WaitFor([&] {
      const std::vector<uint32_t> now = PixelsOf(area);
      return !now.empty() && now != before;
    }));
  }
  int CountNow(NRGBA c, Box area) {
    auto img = Grab();
    return img ? CountIn(*img, c, area) : -1;
  }
  void ClickAt(int x, int y, int button = 1) { user_->Click(window_, x, y, button); }
  // Opens the app menu and returns its entries, top to bottom (About, Testing, Settings, Quit).
  std::vector<Box> OpenAppMenu() {
    // A card the last pick closed may still be on the screen: clicks made against it could reach
    // the window before the new card's frame does.
    EXPECT_TRUE(WaitForNoAppMenu());
    ClickAt(ButtonCentre(0), kHeaderButtonY);
    return AppMenuEntries();
  }
  // Waits until the window has drawn a frame without the app menu's card, whose labels are the
  // only TextPrimary in its column below the header.
  bool WaitForNoAppMenu() {
    const Box card{kHeaderRight - 200, 66, kHeaderRight - 2, 230};
    return WaitFor([&] { return CountNow(Pal().TextPrimary, card) == 0; });
  }
  // The entries of the open app menu, top to bottom.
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

  // Pairs a device under name; its key is a real one unless key_text says otherwise. The window
  // redraws with it.
  std::string Pair(const std::string& name, std::optional<std::string> key_text = std::nullopt) {
    auto dev = device_sim::NewDevice();
    EXPECT_TRUE(dev) << dev.error().Text();
    if (!dev) return "";
    config::Device rec;
    rec.device_id = dev->id;
    rec.name = name;
    rec.public_key = key_text.value_or(dev->PublicKeyText());
    EXPECT_TRUE(app_.load()->Config().AddDevice(rec));
    app_.load()->Ui().RefreshMainWindow();
    devices_[dev->id] = *dev;
    return dev->id;
  }
  // A simulator for a device Pair made, connected: key exchange, DTLS, VERSION.
  std::unique_ptr<device_sim::DeviceSim> Connect(const std::string& id) {
    auto server_key = config::DecodeDeviceKey(app_.load()->Config().ServerPublicKey());
    EXPECT_TRUE(server_key);
    if (!server_key) return nullptr;
    const size_t before = logs_.Count("device connected");
    auto sim = device_sim::DeviceSim::Create(devices_.at(id), *server_key,
                                             {"127.0.0.1", static_cast<uint16_t>(port_), "127.0.0.1"});
    EXPECT_TRUE(sim) << sim.error().Text();
    if (!sim) return nullptr;
    EXPECT_TRUE((*sim)->KeyExchange());
    auto hs = (*sim)->Handshake();
    EXPECT_TRUE(hs) << (hs ? "" : hs.error().Text());
    EXPECT_TRUE((*sim)->Send(device_sim::wire::Version()));
    EXPECT_TRUE((*sim)->Receive(5s));
    EXPECT_TRUE(WaitFor([&] { return logs_.Count("device connected") > before; })) << logs_.Dump();
    return std::move(*sim);
  }
  // The paired devices' names, top to bottom: the bold TextPrimary lines of the list area.
  std::vector<Box> DeviceNames() {
    auto img = Grab();
    if (!img) return {};
    return TextLines(*img, Pal().TextPrimary, {60, 105, 400, 540});
  }
  std::vector<Box> WaitForDeviceNames(size_t n) {
    std::vector<Box> names;
    EXPECT_TRUE(WaitFor([&] {
      names = DeviceNames();
      return names.size() == n;
    })) << names.size();
    return names;
  }
  // The device menu's card, opened at the pointer by a right click at `at`.
  struct DeviceMenu {
    std::vector<Box> primary;  // Rename, Regenerate QR Code and, for a connected device, Disconnect
    Box revoke;                // "Revoke device access...", in the danger colour
  };
  DeviceMenu OpenDeviceMenu(int x, int y, size_t primary_entries) {
    const Box card{x + 30, y, x + 250, y + 300};
    // A card the last pick closed may still be on the screen: clicks made against it could reach
    // the window before the new card's frame does.
    EXPECT_TRUE(WaitFor([&] { return CountNow(Pal().DangerText, card) == 0; }));
    ClickAt(x, y, 3);
    DeviceMenu menu;
    // The labels start at the card's text inset, the danger entry's too; a frame from before the
    // card opened does not have them.
    EXPECT_TRUE(WaitFor([&] {
      auto img = Grab();
      if (!img) return false;
      menu.primary = TextLines(*img, Pal().TextPrimary, card);
      const std::vector<Box> red = TextLines(*img, Pal().DangerText, card);
      if (menu.primary.size() < primary_entries || red.empty()) return false;
      menu.primary.resize(primary_entries);
      menu.revoke = red.front();
      // The card of this click hangs from its pointer.
      return menu.primary[0].x0 > card.x0 && menu.primary[0].y0 - y < 30 &&
             std::all_of(menu.primary.begin(), menu.primary.end(),
                         [&](const Box& b) { return std::abs(b.x0 - menu.primary[0].x0) <= 2; }) &&
             std::abs(menu.revoke.x0 - menu.primary[0].x0) <= 2 && menu.revoke.y0 > menu.primary.back().y1;
    })) << menu.primary.size();
    return menu;
  }

  testing::ScopedHome home_;
  std::map<std::string, device_sim::PairedDevice> devices_;
  int port_ = 0;
  testing::LogCapture logs_{log::Level::kInfo};
  Opened opened_;
  bool real_actions_ = false;  // the program's own windows open instead of being recorded
  // The default theme of a runner without a theme source.
  const ui::Palette palette_ = ui::NewThemeMode(ui::ThemeMode::kDark).Palette;
  tapp::ManualClock frame_clock_;  // for the tests that step time; outlives the run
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
    const std::vector<Box> rows = OpenAppMenu();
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
  const std::vector<Box> rows = OpenAppMenu();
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

TEST_F(MainWindowTest, OverTheServersNameAPencilAndATextBeam) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<Box> name = NameLines();
  ASSERT_EQ(name.size(), 1u);
  // Right of the name, where the pencil shows while the pointer is over it.
  const Box pencil{name[0].x1, name[0].y0 - 4, name[0].x1 + 30, name[0].y1 + 4};
  EXPECT_EQ(CountNow(Pal().TextTertiary, pencil), 0);
  HoverUntilDrawn(name[0].CentreX(), name[0].CentreY(), pencil);
  EXPECT_GT(CountNow(Pal().TextTertiary, pencil), 3);
  EXPECT_TRUE(WaitFor([&] { return user_->CursorName() == "xterm"; })) << user_->CursorName();
  // Over the power button: neither.
  user_->Move(window_, kPowerX, kHeaderButtonY);
  EXPECT_TRUE(WaitFor([&] { return CountNow(Pal().TextTertiary, pencil) == 0; }));
  EXPECT_TRUE(WaitFor([&] { return user_->CursorName() != "xterm"; })) << user_->CursorName();
}

// The toast area: the bottom of the list area, which reaches the window's bottom without an
// update bar.
constexpr Box kToastArea{0, 540, 520, 600};

TEST_F(MainWindowTest, AToastPostedFromAnotherThreadShowsThenExpires) {
  tapp::ManualClock& clock = frame_clock_;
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

TEST_F(MainWindowTest, ADeviceRowsMenuOpensAtThePointerAndActsForThatDevice) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string alpha = Pair("Alpha");
  const std::string beta = Pair("Beta");
  // Never seen, both: in their paired order.
  const std::vector<Box> names = WaitForDeviceNames(2);
  ASSERT_EQ(names.size(), 2u);
  const int x = names[1].CentreX(), y = names[1].CentreY();
  // Offline: Rename and Regenerate QR Code in the text colour, Disconnect greyed out.
  DeviceMenu menu = OpenDeviceMenu(x, y, 2);
  ASSERT_EQ(menu.primary.size(), 2u);
  // A click on the header leaves it open.
  ClickAt(300, 20);
  ClickAt(menu.primary[0].CentreX(), menu.primary[0].CentreY());
  ASSERT_TRUE(WaitFor([&] { return opened_.Count() == 1; }));
  menu = OpenDeviceMenu(x, y, 2);
  ClickAt(menu.primary[1].CentreX(), menu.primary[1].CentreY());
  ASSERT_TRUE(WaitFor([&] { return opened_.Count() == 2; }));
  menu = OpenDeviceMenu(x, y, 2);
  ClickAt(menu.revoke.CentreX(), menu.revoke.CentreY());
  ASSERT_TRUE(WaitFor([&] { return opened_.Count() == 3; }));
  // The other row's menu is for the other device.
  menu = OpenDeviceMenu(names[0].CentreX(), names[0].CentreY(), 2);
  ClickAt(menu.primary[0].CentreX(), menu.primary[0].CentreY());
  ASSERT_TRUE(WaitFor([&] { return opened_.Count() == 4; }));
  EXPECT_EQ(opened_.Seen(), (std::vector<std::string>{"rename " + beta + " Beta", "qr " + beta,
                                                      "delete " + beta + " Beta", "rename " + alpha + " Alpha"}));
}

TEST_F(MainWindowTest, DisconnectEndsTheConnectionAndToastsHowItWent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string phone = Pair("Phone");
  const std::string tablet = Pair("Drawing Tablet");
  auto sim = Connect(phone);
  ASSERT_NE(sim, nullptr);
  // Connected: the row is first, and its menu offers Disconnect.
  std::vector<Box> names = WaitForDeviceNames(2);
  ASSERT_EQ(names.size(), 2u);
  DeviceMenu menu = OpenDeviceMenu(names[0].CentreX(), names[0].CentreY(), 3);
  ASSERT_EQ(menu.primary.size(), 3u);
  EXPECT_EQ(CountNow(Pal().SuccessFill, kToastArea), 0);
  ClickAt(menu.primary[2].CentreX(), menu.primary[2].CentreY());
  ASSERT_TRUE(WaitFor([&] { return logs_.Count("device disconnected") == 1; })) << logs_.Dump();
  EXPECT_EQ(logs_.Find("device disconnected")->Attr("device_id"), phone);
  EXPECT_TRUE(WaitFor([&] { return CountNow(Pal().SuccessFill, kToastArea) > 200; }));
  // The device hears the server close the session.
  EXPECT_TRUE(WaitFor([&] {
    auto r = sim->Receive(100ms);
    return !r && r.error().Is(kEof);
  }, 10s));

  // A device that drops while its menu is open: Disconnect fails, and says so.
  auto other = Connect(tablet);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(WaitFor([&] {
    names = DeviceNames();
    // The longer name, "Drawing Tablet", first.
    return names.size() == 2 && names[0].x1 - names[0].x0 > names[1].x1 - names[1].x0;
  }));
  menu = OpenDeviceMenu(names[0].CentreX(), names[0].CentreY(), 3);
  ASSERT_EQ(menu.primary.size(), 3u);
  other->CloseDtls(true);
  ASSERT_TRUE(WaitFor([&] { return logs_.Count("device disconnected") == 2; })) << logs_.Dump();
  ClickAt(menu.primary[2].CentreX(), menu.primary[2].CentreY());
  ASSERT_TRUE(WaitFor([&] { return logs_.Count("disconnect failed") == 1; })) << logs_.Dump();
  const auto warn = logs_.Find("disconnect failed");
  EXPECT_EQ(warn->level, log::Level::kWarn);
  EXPECT_EQ(warn->Attr("device_id"), tablet);
  EXPECT_NE(warn->Attr("error"), std::nullopt);
  EXPECT_TRUE(WaitFor([&] { return CountNow(Pal().Danger, kToastArea) > 200; }));
}

TEST_F(MainWindowTest, TooltipsShowAfterTheDelayUnderTheirButtonsAndNotForAnOpenMenu) {
  tapp::ManualClock& clock = frame_clock_;
  ASSERT_NO_FATAL_FAILURE(Start(&clock));
  Pair("Old iPad", "not-a-key");
  ASSERT_EQ(WaitForDeviceNames(1).size(), 1u);
  // The tooltip hangs from the header's lower edge; its bubble is the only TooltipBg there.
  const Box below_header{0, 60, 520, 140};
  auto bubble = [&]() -> std::optional<Box> {
    auto img = Grab();
    if (!img) return std::nullopt;
    const std::vector<Box> b = TextLines(*img, Pal().TooltipBg, below_header);
    if (b.size() != 1) return std::nullopt;
    return b[0];
  };
  for (int k : {1, 0}) {
    SCOPED_TRACE(k);
    HoverUntilDrawn(ButtonCentre(k), kHeaderButtonY,
                    {ButtonCentre(k) - 16, kHeaderButtonY - 16, ButtonCentre(k) + 16, kHeaderButtonY + 16});
    // Not before the delay.
    EXPECT_FALSE(WaitFor([&] { return bubble().has_value(); }, 300ms));
    clock.Advance(ui::TooltipDelay);
    std::optional<Box> b;
    ASSERT_TRUE(WaitFor([&] { return (b = bubble()).has_value(); }));
    // Centred under the add button; the menu button's is kept inside the window.
    if (k == 1) {
      EXPECT_NEAR(b->CentreX(), ButtonCentre(k), 2);
    }
    EXPECT_LE(b->x1, 520);
    user_->Move(window_, 260, 300);
    ASSERT_TRUE(WaitFor([&] { return !bubble().has_value(); }));
  }
  // With its menu open, the menu button has no tooltip however long the pointer stays.
  ASSERT_EQ(OpenAppMenu().size(), 4u);
  clock.Advance(ui::TooltipDelay * 3);
  EXPECT_FALSE(WaitFor([&] { return CountNow(Pal().TooltipBg, below_header) > 0; }, 300ms));
  ClickAt(ButtonCentre(0), kHeaderButtonY);
  // Until the closed card's frame is drawn, the row under it could neither be hovered nor be told
  // from its hover look by pixels: the card going would pass for the hover, and the clock would
  // step before the frame that starts the tooltip's delay.
  ASSERT_TRUE(WaitForNoAppMenu());

  // The re-pair mark's tooltip, at the pointer.
  Box mark;
  ASSERT_TRUE(WaitFor([&] {
    auto img = Grab();
    if (!img) return false;
    const std::vector<Box> marks = TextLines(*img, ui::ColorWarning, {0, 100, 520, 540}, 40);
    if (marks.size() != 1) return false;
    mark = marks[0];
    return true;
  }));
  // The row under the pointer lightens.
  HoverUntilDrawn(mark.CentreX(), mark.CentreY(), {300, mark.CentreY(), 310, mark.CentreY() + 1});
  clock.Advance(ui::TooltipDelay);
  EXPECT_TRUE(WaitFor([&] { return CountNow(Pal().TooltipBg, {0, mark.CentreY(), 520, 600}) > 100; }));
}

// The change-screen button, once with a screen picked and once with the picker dismissed. One
// change per program: a second click while the first change is still winding down is turned away.
struct ChangeScreenCase {
  const char* name;
  bool fail;
  const char* record;
  bool error_toast;
};
void PrintTo(const ChangeScreenCase& c, std::ostream* os) { *os << c.name; }

class MainWindowChangeScreenTest : public MainWindowTest, public ::testing::WithParamInterface<ChangeScreenCase> {};

TEST_P(MainWindowChangeScreenTest, TheButtonChangesTheSharedScreenAndToastsHowItWent) {
  const ChangeScreenCase& c = GetParam();
  auto fail = std::make_shared<std::atomic<bool>>(c.fail);
  ASSERT_NO_FATAL_FAILURE(Start(nullptr, [fail](AppDeps& d) {
    d.new_screen_backend = [fail](const screen::Options&) -> Result<std::unique_ptr<screen::Backend>> {
      return std::make_unique<ReshareScreen>(fail);
    };
  }));
  const Box button{ButtonCentre(2) - 10, kHeaderButtonY - 10, ButtonCentre(2) + 10, kHeaderButtonY + 10};
  // Nothing captured yet: no change-screen button left of the add button.
  EXPECT_EQ(CountNow(Pal().Surface, button), 400);
  // A device in pencil mode starts the capture, whose screen can be changed: the button shows.
  auto sim = Connect(Pair("iPad"));
  ASSERT_NE(sim, nullptr);
  ASSERT_TRUE(sim->Send(device_sim::wire::ModeSwitch(protocol::kModePencil)));
  ASSERT_TRUE(WaitFor([&] { return CountNow(Pal().Surface, button) < 400; })) << logs_.Dump();

  ClickAt(button.CentreX(), button.CentreY());
  const NRGBA toast = c.error_toast ? Pal().Danger : Pal().SuccessFill;
  EXPECT_TRUE(WaitFor([&] { return CountNow(toast, kToastArea) > 200; })) << logs_.Dump();
  EXPECT_EQ(logs_.Count(c.record), 1u) << logs_.Dump();
}

INSTANTIATE_TEST_SUITE_P(Outcomes, MainWindowChangeScreenTest,
                         ::testing::Values(ChangeScreenCase{"picked", false, "screen backend replaced", false},
                                           ChangeScreenCase{"dismissed", true, "reshare screen failed", true}),
                         [](const ::testing::TestParamInfo<ChangeScreenCase>& i) { return std::string(i.param.name); });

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
    Xdotool({"windowfocus", "--sync", std::to_string(win)});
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

  const std::vector<Box> name = NameLines();
  ASSERT_EQ(name.size(), 1u);
  ClickAt(name[0].CentreX(), name[0].CentreY());
  unsigned long win = user_->WaitForWindow("Rename Server");
  ASSERT_NE(win, 0u);
  ASSERT_NO_FATAL_FAILURE(focus(win, [](const ui::Theme& th, const teglo::layout::Context& g) {
    ui::RenameServerState st("Studio PC");
    return ui::RenameServerStyle{&th, &st}.Layout(g);
  }));
  Xdotool({"type", " 2"});  // the click put the caret at the end
  Xdotool({"key", "Return"});
  ASSERT_TRUE(user_->WaitForNoWindow("Rename Server"));
  EXPECT_EQ(app_.load()->Config().Get().friendly_name, "Studio PC 2");

  ClickAt(ButtonCentre(1), kHeaderButtonY);
  win = user_->WaitForWindow("Add Device");
  ASSERT_NE(win, 0u);
  ASSERT_NO_FATAL_FAILURE(focus(win, [](const ui::Theme& th, const teglo::layout::Context& g) {
    ui::AddDeviceState st;
    return ui::AddDeviceStyle{&th, &st}.Layout(g);
  }));
  Xdotool({"type", "Pad"});
  Xdotool({"key", "Return"});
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
