#include "src/app/settings_actions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ostrand/conn.h"
#include "src/app/app.h"
#include "src/app/desktop_ui.h"
#include "src/app/server_control.h"
#include "src/input/textroute/textroute.h"
#include "src/input/uinput/type_text.h"
#include "testing/bus_service.h"
#include "testing/dbus_daemon.h"
#include "testing/log_capture.h"
#include "testing/recording_backend.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::app {
namespace {

using zorvik::testing::LogCapture;
namespace fs = std::filesystem;

// A colour-scheme detector the test drives.
struct FakeDetector final : systheme::Detector {
  explicit FakeDetector(systheme::Scheme s) : scheme(s) {}
  systheme::Scheme Scheme() override { return scheme; }
  void Watch(systheme::WatchFn fn) override { *watch = std::move(fn); }
  Status Close() override {
    ++*closed;
    return {};
  }
  systheme::Scheme scheme;
  std::shared_ptr<systheme::WatchFn> watch = std::make_shared<systheme::WatchFn>();
  std::shared_ptr<int> closed = std::make_shared<int>(0);
};

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct SettingsActionsTest : ::testing::Test {
  zorvik::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg;
  AppDeps deps;
  std::unique_ptr<ServerControl> control;
  std::unique_ptr<UiModel> ui;
  int redraws = 0, suppressed = 0, restored = 0;
  std::vector<std::string> notices;

  void SetUp() override {
    auto m = config::Load(config::LoadOptions{dir / "server.json", [] { return std::optional<std::string>("h"); }});
    ASSERT_TRUE(m.has_value());
    cfg = std::move(*m);
    control = std::make_unique<ServerControl>(*cfg, deps, [] {});
    ui = std::make_unique<UiModel>(*cfg, *control, deps);
  }
  SettingsEnv Env(std::unique_ptr<autostart::Manager> autostart = nullptr) {
    SettingsEnv env;
    env.notify = [this](const std::string& s, const std::string&) { notices.push_back(s); };
    env.redraw = [this] { ++redraws; };
    env.new_detector = [] { return std::unique_ptr<systheme::Detector>(); };
    env.autostart = std::move(autostart);
    env.suppress_vkb = [this] { ++suppressed; };
    env.restore_vkb = [this] { ++restored; };
    return env;
  }
  void BreakSaves() { fs::create_directory(dir / "server.json.tmp"); }
  void MendSaves() { fs::remove(dir / "server.json.tmp"); }
};

TEST_F(SettingsActionsTest, PickingAThemeSavesAndRedrawsOnlyWhenItChanges) {
  SettingsActions s(*cfg, *ui, Env());
  ASSERT_EQ(ui->ThemeMode(), ui::ThemeMode::kDark);  // nothing stored: dark
  const std::string before = Read(dir / "server.json");
  s.SetThemeMode(ui::ThemeMode::kDark);
  EXPECT_EQ(redraws, 0);
  EXPECT_EQ(Read(dir / "server.json"), before) << "the theme in use is not saved again";

  s.SetThemeMode(ui::ThemeMode::kFollowDesktop);
  EXPECT_EQ(cfg->Get().theme_mode, "system");
  EXPECT_EQ(redraws, 1);
  EXPECT_EQ(ui->ResolvedTheme(), ui::ThemeMode::kLight) << "no colour-scheme source: light";

  LogCapture logs;
  BreakSaves();
  s.SetThemeMode(ui::ThemeMode::kLight);
  EXPECT_EQ(ui->ThemeMode(), ui::ThemeMode::kLight) << "a failed save keeps the mode for this run";
  EXPECT_NE(Read(dir / "server.json").find("\"theme_mode\": \"system\""), std::string::npos);
  EXPECT_EQ(redraws, 2);
  EXPECT_EQ(notices, std::vector<std::string>{"Zorvik could not save the theme"});
  auto err = logs.Find("could not save the theme selection");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Attr("theme"), "light");
}

// A desktop switch redraws once while the mode follows the desktop; otherwise it only updates
// the flag the follow mode resolves with.
TEST_F(SettingsActionsTest, TheDesktopSchemeRedrawsOnlyInFollowMode) {
  auto detector = std::make_unique<FakeDetector>(systheme::Scheme::kLight);
  auto watch = detector->watch;
  auto closed = detector->closed;
  SettingsEnv env = Env();
  env.new_detector = [&] { return std::unique_ptr<systheme::Detector>(std::move(detector)); };
  SettingsActions s(*cfg, *ui, std::move(env));
  s.SetThemeMode(ui::ThemeMode::kFollowDesktop);
  redraws = 0;
  s.WatchSystemTheme();
  ASSERT_TRUE(*watch);
  EXPECT_EQ(ui->ResolvedTheme(), ui::ThemeMode::kLight);
  (*watch)(systheme::Scheme::kDark);
  EXPECT_EQ(redraws, 1);
  EXPECT_EQ(ui->ResolvedTheme(), ui::ThemeMode::kDark);
  (*watch)(systheme::Scheme::kDark);  // no change
  EXPECT_EQ(redraws, 1);

  s.SetThemeMode(ui::ThemeMode::kLight);
  redraws = 0;
  (*watch)(systheme::Scheme::kLight);
  EXPECT_EQ(redraws, 0);
  s.SetThemeMode(ui::ThemeMode::kFollowDesktop);
  EXPECT_EQ(ui->ResolvedTheme(), ui::ThemeMode::kLight) << "the flag followed while the mode was light";

  s.CloseSystemTheme();
  s.CloseSystemTheme();
  EXPECT_EQ(*closed, 1);
}

// The desktop is asked off the start, so the close can come first (the program quits while the
// portal is asked): the detector that arrives afterwards is closed, never kept or drawn from.
TEST_F(SettingsActionsTest, ADetectorThatArrivesAfterTheCloseIsClosedAtOnce) {
  auto detector = std::make_unique<FakeDetector>(systheme::Scheme::kDark);
  auto closed = detector->closed;
  SettingsEnv env = Env();
  env.new_detector = [&] { return std::unique_ptr<systheme::Detector>(std::move(detector)); };
  SettingsActions s(*cfg, *ui, std::move(env));
  s.CloseSystemTheme();
  s.WatchSystemTheme();
  EXPECT_EQ(*closed, 1);
  s.CloseSystemTheme();
  EXPECT_EQ(*closed, 1) << "closed twice";
}

// A window's theme: made for the resolved mode, kept (with its zoom) while that mode holds, and
// replaced by a new one, at zoom 1, when a pick or the desktop changes what is resolved.
TEST_F(SettingsActionsTest, WindowThemesFollowTheResolvedMode) {
  ASSERT_EQ(ui->ThemeMode(), ui::ThemeMode::kDark);
  ui::Theme th = ui->Theme();
  EXPECT_EQ(th.Mode, ui::ThemeMode::kDark);
  EXPECT_EQ(th.Palette, ui::DarkPalette());
  th.ZoomIn();
  const float zoomed = th.FontScale;
  const auto shaper = th.Material.Shaper;
  EXPECT_FALSE(ui->RefreshTheme(th));
  EXPECT_EQ(th.FontScale, zoomed);
  EXPECT_EQ(th.Material.Shaper, shaper) << "an unchanged mode keeps the window's theme";

  ASSERT_TRUE(ui->ExchangeThemeMode(ui::ThemeMode::kFollowDesktop));  // the desktop is light
  EXPECT_TRUE(ui->RefreshTheme(th));
  EXPECT_EQ(th.Mode, ui::ThemeMode::kLight) << "follow-the-desktop arrives resolved";
  EXPECT_EQ(th.Palette, ui::LightPalette());
  EXPECT_EQ(th.FontScale, 1.0f);
  EXPECT_NE(th.Material.Shaper, shaper);
  EXPECT_FALSE(ui->RefreshTheme(th));

  ASSERT_TRUE(ui->SetSysDark(true));
  EXPECT_TRUE(ui->RefreshTheme(th));
  EXPECT_EQ(th.Mode, ui::ThemeMode::kDark);
  EXPECT_EQ(ui->Theme().Mode, ui::ThemeMode::kDark);

  // A theme made for follow-the-desktop itself never matches a resolved mode.
  ui::Theme unresolved = ui::NewThemeMode(ui::ThemeMode::kFollowDesktop);
  EXPECT_TRUE(ui->RefreshTheme(unresolved));
  EXPECT_EQ(unresolved.Mode, ui::ThemeMode::kDark);
}

// The same through the real detector, reading the portal's Settings stand-in on a private bus.
// The detector hands the changes on one at a time, in order, on its listener thread, so each
// redraw is recorded with the theme it drew, and "nothing drawn" is read once a later change has
// been logged (the log comes after the previous change's callback returned).
TEST_F(SettingsActionsTest, TheThemeFollowsTheDesktopThroughThePortal) {
  zorvik::testing::DbusDaemon bus(zorvik::testing::DbusDaemon::Options{.tcp = false});
  ASSERT_TRUE(bus.Running());
  zorvik::testing::BusService portal(bus, "portal_settings.py", {"--kind", "u", "--value", "2"});  // light
  ASSERT_TRUE(portal.Running());
  auto conn = ostrand::Connect(bus.UnixAddress());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto change = [&](const std::string& kind, const std::string& value) {
    auto call = (*conn)
                    ->Object("org.freedesktop.portal.Desktop", ostrand::ObjectPath("/org/freedesktop/portal/desktop"))
                    .Call("org.zorvik.Test.Control.Change", 0,
                          {std::string("org.freedesktop.appearance"), std::string("color-scheme"), kind, value});
    ASSERT_FALSE(call->err) << call->err->Text();
  };

  std::mutex mu;
  std::vector<ui::ThemeMode> drawn;  // the resolved theme at each redraw
  auto drawn_now = [&] {
    std::lock_guard lock(mu);
    return drawn;
  };
  SettingsEnv env = Env();
  env.redraw = [&] {
    std::lock_guard lock(mu);
    drawn.push_back(ui->ResolvedTheme());
  };
  env.new_detector = [&] {
    systheme::Options opts;
    opts.session_bus = [c = *conn]() -> Result<std::shared_ptr<ostrand::Conn>> { return c; };
    return systheme::New(opts);
  };
  LogCapture logs;
  SettingsActions s(*cfg, *ui, std::move(env));
  s.SetThemeMode(ui::ThemeMode::kFollowDesktop);
  s.WatchSystemTheme();
  EXPECT_EQ(ui->ResolvedTheme(), ui::ThemeMode::kLight);
  {
    std::lock_guard lock(mu);
    drawn.clear();
  }

  using ui::ThemeMode;
  change("u", "1");  // dark
  change("i", "1");  // dark again, in another type: no change at all
  change("u", "0");  // no preference: drawn light
  change("u", "2");  // light: the resolved theme is the same, nothing to draw
  change("u", "1");  // dark
  ASSERT_TRUE(zorvik::testing::WaitFor([&] { return drawn_now().size() >= 3; }, std::chrono::seconds(10)))
      << logs.Dump();
  EXPECT_EQ(drawn_now(), (std::vector<ThemeMode>{ThemeMode::kDark, ThemeMode::kLight, ThemeMode::kDark}));
  EXPECT_EQ(ui->ResolvedTheme(), ThemeMode::kDark);

  // A fixed mode: the desktop's changes only move the flag the follow mode resolves with.
  s.SetThemeMode(ThemeMode::kLight);
  {
    std::lock_guard lock(mu);
    drawn.clear();
  }
  change("u", "2");  // light
  change("u", "0");  // no preference, the same flag: logged once the light change was handled
  ASSERT_TRUE(zorvik::testing::WaitFor([&] { return logs.Count("system colour scheme changed") >= 6; },
                                       std::chrono::seconds(10)))
      << logs.Dump();
  EXPECT_EQ(drawn_now(), std::vector<ThemeMode>{}) << "a fixed light mode redrew for the desktop's change";
  s.SetThemeMode(ThemeMode::kFollowDesktop);
  EXPECT_EQ(ui->ResolvedTheme(), ThemeMode::kLight) << "the flag followed the desktop while the mode was light";
  s.CloseSystemTheme();
  (void)(*conn)->Close();
}

TEST_F(SettingsActionsTest, TogglesStoreTheOppositeAndAFailedSaveWritesNothing) {
  SettingsActions s(*cfg, *ui, Env());
  s.ToggleUpdateCheck();  // unset counts as on
  EXPECT_EQ(cfg->Get().update_check, false);
  s.ToggleUpdateAutoApply();
  EXPECT_EQ(cfg->Get().update_auto_apply, true);
  ASSERT_TRUE(cfg->SetSuppressNativeVkb(false));
  s.ToggleSuppressNativeVkb();
  EXPECT_EQ(cfg->Get().suppress_native_vkb, true);
  EXPECT_EQ(suppressed, 1);
  EXPECT_EQ(restored, 0);
  s.ToggleSuppressNativeVkb();
  EXPECT_EQ(cfg->Get().suppress_native_vkb, false);
  EXPECT_EQ(restored, 1);

  LogCapture logs;
  const std::string saved = Read(dir / "server.json");
  BreakSaves();
  s.ToggleUpdateCheck();
  s.ToggleUpdateAutoApply();
  s.ToggleSuppressNativeVkb();
  EXPECT_EQ(Read(dir / "server.json"), saved);
  EXPECT_EQ(cfg->Get().suppress_native_vkb, true) << "kept in memory";
  EXPECT_EQ(suppressed, 2) << "the keyboard follows the value kept for this run";
  EXPECT_EQ(restored, 1);
  EXPECT_TRUE(logs.Find("update check config save failed"));
  EXPECT_TRUE(logs.Find("update auto-apply config save failed"));
  EXPECT_TRUE(logs.Find("suppress VKB config save failed"));
}

TEST_F(SettingsActionsTest, TheConnectionLimitLogsOnlyAChange) {
  SettingsActions s(*cfg, *ui, Env());
  LogCapture logs;
  s.SetMaxConnections(cfg->Get().max_connections);
  EXPECT_TRUE(logs.Records().empty()) << logs.Dump();
  s.SetMaxConnections(cfg->Get().max_connections == 5 ? 6 : 5);
  const std::string n = std::to_string(cfg->Get().max_connections);
  auto changed = logs.Find("max connections changed");
  ASSERT_TRUE(changed) << logs.Dump();
  EXPECT_EQ(changed->Attr("value"), n);
  BreakSaves();
  s.SetMaxConnections(9);
  auto failed = logs.Find("max connections config save failed");
  ASSERT_TRUE(failed) << logs.Dump();
  EXPECT_EQ(failed->Attr("value"), "9");
}

TEST_F(SettingsActionsTest, AutostartToggleWritesTheEntryAndAFailureKeepsTheSetting) {
  const fs::path autostart_dir = dir / "autostart";
  {
    SettingsActions none(*cfg, *ui, Env());
    LogCapture logs;
    none.ToggleAutoStart();
    auto ignored = logs.Find("autostart toggle ignored: no autostart manager");
    ASSERT_TRUE(ignored) << logs.Dump();
    EXPECT_EQ(ignored->Attr("enabled"), "true");
    EXPECT_FALSE(cfg->Get().auto_start);
  }
  SettingsActions s(*cfg, *ui, Env(autostart::New({.dir = autostart_dir.string(), .exe = "/opt/z/zorvik-server"})));
  s.ToggleAutoStart();
  EXPECT_TRUE(cfg->Get().auto_start);
  EXPECT_TRUE(fs::exists(autostart_dir));
  EXPECT_EQ(std::distance(fs::directory_iterator(autostart_dir), fs::directory_iterator()), 1);
  s.ToggleAutoStart();
  EXPECT_FALSE(cfg->Get().auto_start);
  EXPECT_EQ(std::distance(fs::directory_iterator(autostart_dir), fs::directory_iterator()), 0);

  // The entry cannot be written: the setting stays off.
  fs::remove_all(autostart_dir);
  std::ofstream(autostart_dir) << "a file where the directory goes";
  LogCapture logs;
  s.ToggleAutoStart();
  EXPECT_FALSE(cfg->Get().auto_start);
  auto err = logs.Find("autostart toggle failed");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Attr("enabled"), "true");
}

TEST_F(SettingsActionsTest, ReconcileBringsTheEntryInLineWithTheSetting) {
  const fs::path adir = dir / "autostart";
  auto manager = [&](const std::string& exe) { return autostart::New({.dir = adir.string(), .exe = exe}); };
  struct Case {
    const char* name;
    bool wanted;
    const char* existing;  // exe of an entry written first, or null
    const char* log;       // the Info record, or null
    bool entry_after;
  };
  const Case cases[] = {
      {"on, current", true, "/opt/z/zorvik-server", nullptr, true},
      {"on, moved executable", true, "/old/zorvik-server", "autostart: rewriting entry (recorded path is not this executable)", true},
      {"on, missing", true, nullptr, "autostart: re-enabling (entry was missing)", true},
      {"off, exists", false, "/opt/z/zorvik-server", "autostart: removing (config says off)", false},
      {"off, missing", false, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(adir);
    if (c.existing) {
      ASSERT_TRUE(manager(c.existing)->Enable());
    }
    const bool stored = cfg->Get().auto_start;
    SettingsActions s(*cfg, *ui, Env(manager("/opt/z/zorvik-server")));
    LogCapture logs;
    s.ReconcileAutoStart(c.wanted);
    auto records = logs.Records();
    if (c.log) {
      ASSERT_EQ(records.size(), 1u) << logs.Dump();
      EXPECT_EQ(records[0].msg, c.log);
    } else {
      EXPECT_TRUE(records.empty()) << logs.Dump();
    }
    auto check = manager("/opt/z/zorvik-server");
    EXPECT_EQ(check->IsEnabled(), c.entry_after);
    if (c.entry_after) {
      EXPECT_TRUE(check->IsCurrent());
    }
    EXPECT_EQ(cfg->Get().auto_start, stored) << "the stored setting is never changed";
  }

  // A failed write Warns.
  fs::remove_all(adir);
  std::ofstream(adir) << "a file where the directory goes";
  SettingsActions s(*cfg, *ui, Env(manager("/opt/z/zorvik-server")));
  LogCapture logs;
  s.ReconcileAutoStart(true);
  EXPECT_TRUE(logs.Find("autostart reconciliation failed")) << logs.Dump();
}

// An input-method engine that counts its closings (the routes count its openings).
struct CountingEngine final : input::textroute::IBusEngine {
  explicit CountingEngine(std::shared_ptr<std::atomic<int>> closed) : closed_(std::move(closed)) {}
  Result<void> Commit(std::string_view) override { return {}; }
  Result<void> Close() override {
    ++*closed_;
    return {};
  }
  std::shared_ptr<std::atomic<int>> closed_;
};

class NoWindows final : public DesktopUi {
 public:
  void OpenMainWindow() override {}
  void ShowMessage(const MessageDialog&) override {}
  bool TrayAvailable() override { return false; }
  std::unique_ptr<SchemeDetector> NewSchemeDetector() override { return nullptr; }
};

// The application as the Settings window drives it, over a configuration whose every save fails
// once the test breaks it: the desktop's keyboard, the typing routes' input-method engine and the
// notification service are recorded; the typing delay in use is the input layer's own.
struct SaveFailureRig {
  zorvik::testing::ScopedHome home;
  std::unique_ptr<config::Manager> cfg;
  NoWindows ui;
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> closed = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<input::textroute::Routes> routes;
  std::atomic<bool> keyboard_suppressed{false};
  std::mutex mu;
  std::vector<std::string> notices;
  std::unique_ptr<App> app;

  SaveFailureRig() {
    fs::create_directories(home.ConfigDir());
    auto m = config::Load({home.ConfigDir() / "server.json", [] { return std::optional<std::string>("h"); }});
    EXPECT_TRUE(m);
    if (!m) return;
    cfg = std::move(*m);
    input::textroute::Options o;
    o.probe = [] { return input::textroute::Capabilities{.x11 = true, .ibus = true}; };
    // No typing helper: the input method is the only route beyond the layout.
    o.look_path = [](std::string_view name) -> Result<std::string> {
      return Fail("no " + std::string(name));
    };
    o.open_ibus = [this]() -> Result<std::shared_ptr<input::textroute::IBusEngine>> {
      ++*opened;
      return std::make_shared<CountingEngine>(closed);
    };
    routes = std::make_shared<input::textroute::Routes>(std::move(o));
    AppDeps deps;
    deps.ui = &ui;
    deps.text_routes = routes;
    deps.suppress_vkb = [this] { keyboard_suppressed = true; };
    deps.restore_vkb = [this] { keyboard_suppressed = false; };
    deps.send_notice = [this](const std::string& summary, const std::string& body) {
      std::lock_guard l(mu);
      notices.push_back(summary + " / " + body);
    };
    app = std::make_unique<App>(*cfg, std::make_unique<zorvik::testing::RecordingBackend>(), deps);
    // What start-up puts in use: the keyboard as stored, the typing delay and the consent gate.
    app->Desktop().SuppressVirtualKeyboard(cfg->Get());
    app->Desktop().SetUpTextInjection();
  }
  void BreakSaves() { fs::create_directory(home.ConfigDir() / "server.json.tmp"); }
  // Every notification sent so far, the background worker's included.
  std::vector<std::string> Notices() {
    app->Desktop().StopBackgroundWork();
    std::lock_guard l(mu);
    return notices;
  }
};

std::string Text(bool b) { return b ? "on" : "off"; }

// Each Settings action that saves, with the save failing: the configuration keeps the new value
// (what the window shows from its next frame), what is in use follows it, and the failure is
// logged at Error; the changes the user would otherwise think lasting are also told.
TEST(SettingsSaveFailureTest, WhatSettingsShowsAndWhatIsInUseAgree) {
  struct Case {
    std::string name;
    std::function<void(SaveFailureRig&)> before;  // while saves still work
    std::function<void(App&)> act;
    std::function<std::string(const config::Config&)> shown;
    // What the program uses; empty where it reads the configuration at each use.
    std::function<std::string(SaveFailureRig&)> in_use;
    std::string error;
    std::vector<std::string> notices;
  };
  const std::string kept = "is in use now, but it will be forgotten when Zorvik restarts.";
  const Case cases[] = {
      {"StartOnLogin",
       {},
       [](App& a) { a.Settings().ToggleAutoStart(); },
       [](const config::Config& c) { return Text(c.auto_start); },
       [](SaveFailureRig&) { return Text(autostart::New()->IsEnabled()); },
       "autostart config save failed",
       {}},
      {"SuppressOnScreenKeyboard",
       {},
       [](App& a) { a.Settings().ToggleSuppressNativeVkb(); },
       [](const config::Config& c) { return Text(c.suppress_native_vkb.value_or(false)); },
       [](SaveFailureRig& r) { return Text(r.keyboard_suppressed.load()); },
       "suppress VKB config save failed",
       {"Zorvik could not save the on-screen keyboard setting / The setting you picked " + kept}},
      {"WithdrawTypingBeyondTheLayout",
       [](SaveFailureRig& r) {
         ASSERT_TRUE(r.cfg->SetTextInjection(true));
         ASSERT_TRUE(r.routes->Type("\u263a"));  // through the input method, which is now registered
         ASSERT_EQ(r.opened->load(), 1);
       },
       [](App& a) { a.Desktop().ToggleTextInjection(); },
       [](const config::Config& c) { return Text(c.text_injection.value_or(false)); },
       [](SaveFailureRig& r) { return Text(r.opened->load() > r.closed->load()); },
       "text injection consent save failed",
       {"Zorvik could not save the typing permission / The permission you set " + kept}},
      {"Theme",
       {},
       [](App& a) { a.Settings().SetThemeMode(ui::ThemeMode::kLight); },
       [](const config::Config& c) { return std::string(ui::String(ui::ParseThemeMode(c.theme_mode))); },
       [](SaveFailureRig& r) { return std::string(ui::String(r.app->Ui().ThemeMode())); },
       "could not save the theme selection",
       {"Zorvik could not save the theme / The theme you picked " + kept}},
      {"MaxConnections",
       {},
       [](App& a) { a.Settings().SetMaxConnections(a.Config().Get().max_connections + 1); },
       [](const config::Config& c) { return std::to_string(c.max_connections); },
       {},
       "max connections config save failed",
       {}},
      {"TypingDelay",
       {},
       [](App& a) { a.Desktop().SetTypeKeyDelay(20); },
       [](const config::Config& c) { return std::to_string(c.TypeKeyDelay()); },
       [](SaveFailureRig&) {
         return std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(input::uinput::ChordDelay()).count());
       },
       "typing delay config save failed",
       {"Zorvik could not save the typing delay / The typing delay you picked " + kept}},
      {"CheckForUpdates",
       {},
       [](App& a) { a.Settings().ToggleUpdateCheck(); },
       [](const config::Config& c) { return Text(c.update_check.value_or(true)); },
       {},
       "update check config save failed",
       {}},
      {"InstallUpdatesAutomatically",
       {},
       [](App& a) { a.Settings().ToggleUpdateAutoApply(); },
       [](const config::Config& c) { return Text(c.update_auto_apply); },
       {},
       "update auto-apply config save failed",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaveFailureRig rig;
    ASSERT_TRUE(rig.app);
    if (c.before) {
      ASSERT_NO_FATAL_FAILURE(c.before(rig));
    }
    const std::string was = c.shown(rig.cfg->Get());
    if (c.in_use) {
      ASSERT_EQ(c.in_use(rig), was) << "in use before the change";
    }
    rig.BreakSaves();
    LogCapture logs;
    c.act(*rig.app);
    const std::string now = c.shown(rig.cfg->Get());
    EXPECT_NE(now, was) << "the window shows the change";
    if (c.in_use) {
      EXPECT_EQ(c.in_use(rig), now) << "what is in use is not what the window shows";
    }
    auto err = logs.Find(c.error);
    ASSERT_TRUE(err) << logs.Dump();
    EXPECT_EQ(err->level, log::Level::kError);
    EXPECT_EQ(rig.Notices(), c.notices);
  }
}

}  // namespace
}  // namespace zorvik::app
