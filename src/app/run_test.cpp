// Run in-process: the real configuration and device server, recording stand-ins for the input
// back-end, the windows and the later services, all writing into one ordered log.
#include "src/app/run.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/app/entry.h"
#include "src/app/window_runner.h"
#include "src/base/env.h"
#include "src/config/config.h"
#include "src/logging/log.h"
#include "testing/compositor_standins.h"
#include "testing/dbus_daemon.h"
#include "testing/log_capture.h"
#include "testing/recording_backend.h"
#include "testing/recording_discovery.h"
#include "testing/regex.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace zorvik::app {
namespace {

using zorvik::testing::LogCapture;

// Stands in for the desktop UI. Tray availability is fixed when it is built. Opening the main
// window and each dialog become "hook" records in the one ordered log. Dialogs are also kept in
// messages, under mu, so the test can read them once Run has returned. A null scheme detector
// leaves the App with no colour-scheme source.
class TrayUi final : public DesktopUi {
 public:
  explicit TrayUi(bool tray) : tray_(tray) {}
  // The test only checks that this entry is present or absent, against !tray || !autostart, which
  // mirrors the choice StartDesktop makes.
  void OpenMainWindow() override { log::Info("hook", {{"name", "open main window"}}); }
  // The title goes into the hook name, so a dialog titled "Zorvik" shows up as "hook:dialog
  // Zorvik" in the ordered names.
  void ShowMessage(const MessageDialog& d) override {
    log::Info("hook", {{"name", "dialog " + d.title}});
    std::lock_guard lock(mu);
    messages.push_back(d);
  }
  bool TrayAvailable() override { return tray_; }
  std::unique_ptr<SchemeDetector> NewSchemeDetector() override { return nullptr; }
  std::mutex mu;
  std::vector<MessageDialog> messages;

 private:
  bool tray_;
};

// A callback that logs nothing but its name as a hook record. For example, Hook("warm") appears in
// Names as "hook:warm".
std::function<void()> Hook(const std::string& name) {
  return [name] { log::Info("hook", {{"name", name}}); };
}

struct RunCase {
  const char* name;
  bool tray = false;
  bool autostart = false;
  std::string desktop = {};     // XDG_CURRENT_DESKTOP
  std::string cosmic_map = {};  // "cosmic_display_map"
  bool suppress = false;        // "suppress_native_vkb"
  bool cosmic_fails = false;
  bool port_taken = false;
};

// The ordered names: Part logs and hook calls.
std::vector<std::string> Names(const LogCapture& logs) {
  // Hook records are rendered as "hook:" plus their name attribute, and every other record as its
  // message. Each hook record must carry a name, because the attribute is dereferenced unchecked.
  std::vector<std::string> out;
  for (const auto& r : logs.Records()) {
    if (r.msg == "hook") {
      out.push_back("hook:" + *r.Attr("name"));
    } else {
      out.push_back(r.msg);
    }
  }
  return out;
}

// Checks that want appears as a subsequence of all. Each name is searched from just past the
// previous match, so a repeated name needs repeated entries. Example: all {a,b,a,c}, want {a,c}: a
// is found at 0, the search resumes at 1, c is found at 3, so true. With want {c,b}: c is found at
// 3, nothing follows, so missing is "b".
bool InOrder(const std::vector<std::string>& all, const std::vector<std::string>& want,
             std::string* missing) {
  size_t pos = 0;
  for (const auto& w : want) {
    auto it = std::find(all.begin() + static_cast<long>(pos), all.end(), w);
    if (it == all.end()) {
      *missing = w;
      return false;
    }
    pos = static_cast<size_t>(it - all.begin()) + 1;
  }
  return true;
}

// Presence only, in any position, for entries whose order the want list does not fix.
bool Has(const std::vector<std::string>& all, const std::string& n) {
  return std::find(all.begin(), all.end(), n) != all.end();
}

TEST(RunTest, StepsAndShutdownInOrder) {
  const RunCase cases[] = {
      {.name = "no tray"},
      {.name = "no tray, autostart", .autostart = true},
      {.name = "tray", .tray = true},
      {.name = "tray, autostart", .tray = true, .autostart = true},
      {.name = "COSMIC with a map, keyboard suppressed",
       .desktop = "COSMIC",
       .cosmic_map = "DP-1",
       .suppress = true},
      {.name = "COSMIC map fails", .desktop = "COSMIC", .cosmic_map = "DP-1", .cosmic_fails = true},
      {.name = "not COSMIC", .desktop = "GNOME", .cosmic_map = "DP-1"},
      {.name = "COSMIC without a map", .desktop = "COSMIC"},
      {.name = "port taken", .port_taken = true},
  };
  // Each case gets its own HOME. XDG_CURRENT_DESKTOP is restored after Run, so later cases and
  // tests see the old value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zorvik::testing::ScopedHome home;
    std::optional<std::string> old_desktop = env::Lookup("XDG_CURRENT_DESKTOP");
    if (c.desktop.empty()) {
      env::Unset("XDG_CURRENT_DESKTOP");
    } else {
      env::Set("XDG_CURRENT_DESKTOP", c.desktop);
    }
    // A socket bound only to learn a free port. It stays bound for port_taken, so the server's
    // listen on that port fails.
    int holder = -1;
    {
      // The configuration is written before Run and its manager closes at the end of this block,
      // so Run's own load reads these settings from disk.
      std::filesystem::create_directories(home.ConfigDir());
      auto m = config::Load({});
      ASSERT_TRUE(m);
      ASSERT_TRUE((*m)->SetCosmicDisplayMap(c.cosmic_map));
      ASSERT_TRUE((*m)->SetSuppressNativeVkb(c.suppress));
      int port = 0;
      // Binding port 0 lets the kernel pick an unused UDP port, and getsockname reads that port
      // back. Closing the socket in the other cases frees the port for the server.
      holder = ::socket(AF_INET6, SOCK_DGRAM, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin6_port);
      if (!c.port_taken) {
        ::close(holder);
        holder = -1;
      }
      // The stored port is rewritten with a regex, so Run listens on the port found above rather
      // than the default.
      auto path = home.ConfigDir() / "server.json";
      std::string json = zorvik::testing::ReadFile(path);
      json = zorvik::testing::RegexReplace(json, R"("port": *\d+)", "\"port\": " + std::to_string(port));
      zorvik::testing::WriteFile(path, json);
    }

    LogCapture logs(log::Level::kInfo);
    TrayUi ui(c.tray);
    RunOptions opts;
    opts.version = "9.9.9";
    opts.teglo_commit = "abc";
    opts.ui = &ui;
    opts.config_dir = [&]() -> Result<std::filesystem::path> { return home.ConfigDir(); };
    AppDeps& d = opts.deps;
    d.new_discovery = [] { return std::make_unique<zorvik::testing::RecordingDiscovery>(); };
    d.started_by_autostart = c.autostart;
    // The input back-end always succeeds here, so CreateInput never enters its failure routes in
    // this test.
    d.new_input_backend = [](std::shared_ptr<input::TextRoutes>) -> Result<std::unique_ptr<input::Backend>> {
      return std::make_unique<zorvik::testing::RecordingBackend>();
    };
    // The desktop's colour scheme is asked off the start's thread.
    d.watch_system_theme = [start = std::this_thread::get_id()] {
      log::Info("hook",
                {{"name", std::this_thread::get_id() == start ? "watch theme on the start" : "watch theme"}});
    };
    d.ensure_firewall_rules = [](int) { log::Info("hook", {{"name", "firewall"}}); };
    // Logs the directory and the interval in whole seconds, which assumes a nanosecond Duration;
    // the expected entry is "hook:monitor /dev/input 2". The monitor itself watches HOME rather
    // than the real device directory.
    d.new_gamepad_monitor = [&](std::string dir, Duration interval, gamepadmon::Callbacks cb) {
      log::Info("hook", {{"name", "monitor " + dir + " " + std::to_string(interval.count() / 1000000000)}});
      return std::make_unique<gamepadmon::Monitor>(home.path().string(), interval, std::move(cb));
    };
    // Logs the output it was given. When cosmic_fails is set, the write fails, and Run must log
    // "failed to apply COSMIC tablet mapping on startup" and still carry on.
    d.write_cosmic_map = [&](const std::string& out) -> Status {
      log::Info("hook", {{"name", "cosmic " + out}});
      if (c.cosmic_fails) return Fail(Error("cosmic config: read-only"));
      return {};
    };
    d.suppress_vkb = Hook("suppress vkb");
    d.restore_vkb = Hook("restore vkb");
    d.close_system_theme = Hook("close theme");
    d.warm_screen_capture = Hook("warm");
    d.stop_screen_capture = Hook("stop capture");
    // The tray runs until its stop request, which must come before the App shuts down.
    d.start_tray = [](App&) {
      log::Info("hook", {{"name", "tray"}});
      return std::jthread([](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, st, [] { return false; });
        log::Info("hook", {{"name", "tray stopped"}});
      });
    };
    d.reconcile_autostart = Hook("autostart");
    d.text_injection_setup = Hook("text injection");
    // Requests the quit at once, so WaitForQuit returns on its first poll. The empty jthread gives
    // RunThreads nothing to join.
    d.start_update_task = [](App& app) {
      log::Info("hook", {{"name", "update task"}});
      app.RequestQuit();
      return std::jthread();
    };
    // The held socket and the desktop variable are restored before the assert, because a failing
    // ASSERT returns from the test and would otherwise leak them into later cases.
    auto st = app::Run(opts);
    if (holder >= 0) ::close(holder);
    if (old_desktop) {
      env::Set("XDG_CURRENT_DESKTOP", *old_desktop);
    } else {
      env::Unset("XDG_CURRENT_DESKTOP");
    }
    ASSERT_TRUE(st) << st.error().Text();
    // The firewall check and the warm-up ran on threads of their own, which Run joined.
    auto names = Names(logs);
    std::string missing;

    // The expected names are built in the order of Run's steps. Entries that depend on the case
    // are inserted where that step logs.
    std::vector<std::string> want = {"starting Zorvik Server", "config loaded", "input backend ready"};
    // A taken port ends through the listen-failure path. It logs the server error and the exit,
    // then shows the dialog, while start-up still continues to the end.
    if (c.port_taken) {
      want.insert(want.end(), {"DTLS server error", "cannot listen; exiting", "hook:dialog Zorvik"});
    } else {
      want.insert(want.end(), {"mDNS advertisement started", "server listening"});
    }
    want.push_back("hook:monitor /dev/input 2");
    if (c.desktop == "COSMIC" && !c.cosmic_map.empty()) want.push_back("hook:cosmic DP-1");
    if (c.cosmic_fails) want.push_back("failed to apply COSMIC tablet mapping on startup");
    if (c.suppress) want.push_back("hook:suppress vkb");
    if (c.tray) {
      want.push_back("hook:tray");
    } else {
      want.push_back("system tray not available, running in windowed mode");
    }
    want.insert(want.end(), {"hook:autostart", "hook:text injection", "Zorvik Server ready",
                             "hook:update task", "quit requested"});
    // The tray stops between the quit request and the App's shutdown, and only when a tray was
    // started.
    if (c.tray) want.push_back("hook:tray stopped");
    want.insert(want.end(), {"shutting down", "hook:restore vkb", "server stopped listening", "hook:stop capture",
                             "shutdown complete"});
    EXPECT_TRUE(InOrder(names, want, &missing)) << "missing or out of order: " << missing << "\n"
                                                << logs.Dump();

    EXPECT_TRUE(Has(names, "hook:watch theme")) << logs.Dump();
    EXPECT_EQ(Has(names, "hook:tray stopped"), c.tray) << logs.Dump();
    const bool window = !c.tray || !c.autostart;
    EXPECT_EQ(Has(names, "hook:open main window"), window);
    // The firewall hook runs whether or not listening succeeded.
    EXPECT_TRUE(Has(names, "hook:firewall")) << "the gate was released either way";
    EXPECT_EQ(Has(names, "hook:cosmic DP-1"), c.desktop == "COSMIC" && !c.cosmic_map.empty());
    EXPECT_EQ(Has(names, "hook:suppress vkb"), c.suppress);
    if (c.port_taken) {
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_NE(ui.messages[0].text.find("cannot listen on port"), std::string::npos);
    }
  }
}

// Three routes are covered. ENOENT goes straight to the error dialog and Run returns the error.
// EACCES with no set-up flow logs the wizard line, shows the dialog and fails. EACCES whose set-up
// flow ends with kErrSetupCancelled exits quietly: Run succeeds with no dialog.
TEST(RunTest, InputFailureRoutes) {
  struct Case {
    const char* name;
    Error err;
    bool wizard;
    std::optional<Error> wizard_result;
    bool want_error;
  };
  const Case cases[] = {
      {"no node", Wrap("open mouse", Error::FromErrno(ENOENT, "open /dev/uinput")), false, std::nullopt,
       true},
      {"refused, wizard stand-in", Wrap("open mouse", Error::FromErrno(EACCES, "open /dev/uinput")), true,
       std::nullopt, true},
      {"refused, wizard cancelled", Wrap("open mouse", Error::FromErrno(EACCES, "open /dev/uinput")), true,
       Error(kErrSetupCancelled), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zorvik::testing::ScopedHome home;
    LogCapture logs(log::Level::kInfo);
    TrayUi ui(false);
    RunOptions opts;
    opts.ui = &ui;
    opts.config_dir = [&]() -> Result<std::filesystem::path> { return home.ConfigDir(); };
    opts.deps.new_input_backend = [&](std::shared_ptr<input::TextRoutes>) -> Result<std::unique_ptr<input::Backend>> {
      return Fail(c.err);
    };
    if (c.wizard_result) {
      opts.deps.input_setup = [&](const Error&, std::shared_ptr<input::TextRoutes>)
          -> Result<std::unique_ptr<input::Backend>> {
        return Fail(*c.wizard_result);
      };
    }
    auto st = app::Run(opts);
    // The returned error is CreateInput's Wrap("input backend", ...) around the original error,
    // passed unchanged through Run.
    EXPECT_EQ(!st, c.want_error);
    if (!st) {
      EXPECT_EQ(st.error().Text(), "input backend: " + c.err.Text());
    }
    EXPECT_EQ(logs.Count("uinput permission denied, launching setup wizard"), c.wizard ? 1u : 0u);
    EXPECT_EQ(logs.Count("input setup ended, exiting"), c.wizard_result ? 1u : 0u);
    // A dialog is shown only when no set-up flow ran; a cancelled flow leaves messages empty.
    if (!c.wizard_result) {
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].title, "Input Error");
      EXPECT_EQ(ui.messages[0].text, "Failed to initialize input backend:\n\n" + c.err.Text());
    }
    // A failed or quietly ended input start returns before AnnounceReady, so the ready line never
    // appears.
    EXPECT_EQ(logs.Count("Zorvik Server ready"), 0u);
  }
}

// Records its Close into the ordered log.
class ClosingBackend final : public zorvik::testing::RecordingBackend {
 public:
  Result<void> Close() override {
    log::Info("hook", {{"name", "backend close"}});
    return RecordingBackend::Close();
  }
};

// Stands in for the input-method engine. It logs each commit and close so the test can count
// closes.
class RecordingEngine final : public input::textroute::IBusEngine {
 public:
  Result<void> Commit(std::string_view text) override {
    log::Info("hook", {{"name", "engine commit " + std::string(text)}});
    return {};
  }
  Result<void> Close() override {
    log::Info("hook", {{"name", "engine close"}});
    return {};
  }
};

// A consent gate that always answers yes, already answered, and ignores change notices. Typing
// through the engine route therefore needs no prompt.
class YesGate final : public input::textroute::Gate {
 public:
  Answer Allowed() override { return {.allowed = true, .answered = true}; }
  void Ask(input::textroute::Change) override {}
};

// The first attempt is refused, the set-up flow's second attempt succeeds: both get the one
// text-route object, the App exposes it, and shutdown closes it after the back-end, releasing the
// input-method engine that typing opened.
TEST(RunTest, OneTextRouteObjectForTheProcess) {
  zorvik::testing::ScopedHome home;
  LogCapture logs(log::Level::kInfo);
  TrayUi ui(false);
  // Counts capability probes. Detect in on_app and the Type call must share one cached probe, so
  // the test expects 1.
  int probes = 0;
  input::textroute::Options ro;
  ro.open_ibus = []() -> Result<std::shared_ptr<input::textroute::IBusEngine>> {
    return std::make_shared<RecordingEngine>();
  };
  ro.probe = [&] {
    ++probes;
    return input::textroute::Capabilities{.ibus = true};
  };
  auto routes = std::make_shared<input::textroute::Routes>(std::move(ro));
  RunOptions opts;
  opts.ui = &ui;
  opts.config_dir = [&]() -> Result<std::filesystem::path> { return home.ConfigDir(); };
  opts.deps.text_routes = routes;
  std::vector<input::TextRoutes*> handed;
  // The first attempt is refused with EACCES, which routes to input_setup, whose attempt succeeds.
  // Both record the routes pointer they were handed.
  opts.deps.new_input_backend = [&](std::shared_ptr<input::TextRoutes> r) -> Result<std::unique_ptr<input::Backend>> {
    handed.push_back(r.get());
    return Fail(Error::FromErrno(EACCES, "open /dev/uinput"));
  };
  opts.deps.input_setup = [&](const Error&, std::shared_ptr<input::TextRoutes> r)
      -> Result<std::unique_ptr<input::Backend>> {
    handed.push_back(r.get());
    return std::make_unique<ClosingBackend>();
  };
  // The real firewall check never runs in the machine's own network namespace.
  opts.deps.ensure_firewall_rules = [](int) {};
  App* seen = nullptr;
  // Runs right after the App is built and before any service starts, so the gate is set before any
  // typing.
  opts.on_app = [&](App& app) {
    seen = &app;
    EXPECT_EQ(&app.Desktop().TextRoutes(), routes.get());
    app.Desktop().TextRoutes().SetGate(std::make_shared<YesGate>());
    EXPECT_EQ(app.Desktop().TextRoutes().Detect(), (input::textroute::Capabilities{.ibus = true}));
    // What a back-end does with a text its keyboard layout cannot reach.
    EXPECT_TRUE(handed.back()->Type("\xF0\x9F\x98\x80"));
  };
  opts.deps.start_update_task = [](App& app) {
    app.RequestQuit();
    return std::jthread();
  };
  auto st = app::Run(opts);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_NE(seen, nullptr);
  // Both attempts got the very object the options supplied, not a copy or a fresh one.
  EXPECT_EQ(handed, (std::vector<input::TextRoutes*>{routes.get(), routes.get()}));
  EXPECT_EQ(probes, 1);
  std::string missing;
  // The commit comes before shutdown. The engine closes only after the back-end does, and before
  // shutdown completes.
  EXPECT_TRUE(InOrder(Names(logs),
                      {"hook:engine commit \xF0\x9F\x98\x80", "shutting down", "hook:backend close",
                       "hook:engine close", "shutdown complete"},
                      &missing))
      << "missing or out of order: " << missing << "\n"
      << logs.Dump();
  auto names = Names(logs);
  // Exactly one engine close, so the back-end's close did not close the shared engine a second
  // time.
  EXPECT_EQ(std::count(names.begin(), names.end(), "hook:engine close"), 1);
}

// Tells when it goes, which is when the App that owns it goes.
class WatchedBackend final : public zorvik::testing::RecordingBackend {
 public:
  explicit WatchedBackend(std::shared_ptr<std::atomic<bool>> gone) : gone_(std::move(gone)) {}
  ~WatchedBackend() override { gone_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> gone_;
};

// Work a window started (the power switch, the screen cycle) runs on the window runner and may
// block past the quit's bound, on a desktop that does not answer. The quit ends within its bound
// all the same; when the runner had to give such work up, the App and the configuration stay,
// whole, for that work to use until the process ends; work that ends in time lets the App go as
// always.
TEST(RunTest, WorkTheQuitGivesUpOnStillFindsTheApp) {
  // The program's whole quit, of which the runner's own wait (its default) is a part.
  constexpr auto kQuitBound = std::chrono::seconds(5);
  // The same run twice: once with work that ends at once and once with work that blocks until
  // after Run returns.
  for (const bool blocks : {false, true}) {
    SCOPED_TRACE(blocks ? "the work blocks" : "the work ends");
    zorvik::testing::ScopedHome home;
    LogCapture logs(log::Level::kInfo);
    TrayUi ui(false);
    // This runner outlives Run, so work started on it can go on after the run. It is joined only
    // at the end of the loop.
    WindowRunner runner;
    std::mutex mu;
    std::condition_variable cv;
    // reached, released and finished are guarded by mu. The task and the test thread hand off
    // through cv.
    bool reached = false, released = false, finished = false;
    std::string name_seen;
    auto backend_gone = std::make_shared<std::atomic<bool>>(false);
    RunOptions opts;
    opts.ui = &ui;
    opts.config_dir = [&]() -> Result<std::filesystem::path> { return home.ConfigDir(); };
    opts.deps.new_input_backend =
        [&](std::shared_ptr<input::TextRoutes>) -> Result<std::unique_ptr<input::Backend>> {
      return std::make_unique<WatchedBackend>(backend_gone);
    };
    opts.deps.new_discovery = [] { return std::make_unique<zorvik::testing::RecordingDiscovery>(); };
    opts.deps.ensure_firewall_rules = [](int) {};
    // The App's window close goes through this runner, so its CloseAll is what meets the blocked
    // work.
    opts.deps.close_windows = [&] { return runner.CloseAll(); };
    std::chrono::steady_clock::time_point quit_at;
    // Starts the work on the runner and waits up to five seconds for it to start. It then notes
    // the time and requests the quit.
    opts.deps.start_update_task = [&](App& app) {
      EXPECT_TRUE(runner.StartTask([&, app = &app] {
        std::unique_lock lock(mu);
        reached = true;
        cv.notify_all();
        // Only the blocking case waits here. released is set only after Run has returned, so the
        // quit must give up on this work.
        if (blocks) cv.wait(lock, [&] { return released; });
        // What the work reaches of the App once it goes on: its configuration and its input.
        if (!backend_gone->load()) {
          name_seen = app->Config().Get().friendly_name;
          EXPECT_TRUE(app->Backend()->MoveMouse(1, 1));
        }
        finished = true;
        cv.notify_all();
      }));
      {
        std::unique_lock lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return reached; }));
      }
      quit_at = std::chrono::steady_clock::now();
      app.RequestQuit();
      return std::jthread();
    };
    auto st = app::Run(opts);
    // Measured from the quit request to Run's return. It must stay under kQuitBound even while the
    // work blocks.
    const auto took = std::chrono::steady_clock::now() - quit_at;
    // Read before the work is released, so it reflects whether Run destroyed the App.
    const bool app_gone = backend_gone->load();
    {
      // The work goes on after the run, as it would until the process ends.
      std::unique_lock lock(mu);
      released = true;
      cv.notify_all();
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return finished; }));
    }
    runner.CloseAndJoin();
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_LT(took, kQuitBound);
    // The App is kept, never destroyed, only when the blocked work could still reach it.
    EXPECT_EQ(app_gone, !blocks) << "the App goes exactly when nothing may still use it";
    EXPECT_EQ(
        logs.Count("work the quit gave up on may still run; the application stays until the process ends"),
        blocks ? 1u : 0u)
        << logs.Dump();
    // The name the work read, whenever it ran, must match what was stored on disk.
    auto stored = config::Load({});
    ASSERT_TRUE(stored) << stored.error().Text();
    EXPECT_EQ(name_seen, (*stored)->Get().friendly_name);
  }
}

// With the desktop hooks left empty, Run takes the real COSMIC mapping and keyboard suppression:
// start-up writes the stored mapping into the COSMIC file under HOME and switches KWin's
// on-screen keyboard off (here a stand-in on a private bus); shutdown switches it back on.
TEST(RunTest, DefaultDesktopHooksMapTheTabletAndSuppressTheKeyboard) {
  zorvik::testing::DbusDaemon bus;
  ASSERT_TRUE(bus.Running());
  zorvik::testing::KwinServicesStandin kwin(bus);
  ASSERT_TRUE(kwin.Running());
  zorvik::testing::ScopedHome home;
  // Points the session bus at the private daemon and claims a COSMIC desktop, so the real COSMIC
  // mapping runs.
  zorvik::testing::ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", bus.UnixAddress()}, {"XDG_CURRENT_DESKTOP", "COSMIC"}});
  {
    std::filesystem::create_directories(home.ConfigDir());
    auto m = config::Load({});
    ASSERT_TRUE(m);
    ASSERT_TRUE((*m)->SetCosmicDisplayMap("DP-1"));
    ASSERT_TRUE((*m)->SetSuppressNativeVkb(true));
  }
  TrayUi ui(false);
  RunOptions opts;
  opts.ui = &ui;
  opts.config_dir = [&]() -> Result<std::filesystem::path> { return home.ConfigDir(); };
  opts.deps.new_input_backend = [](std::shared_ptr<input::TextRoutes>) -> Result<std::unique_ptr<input::Backend>> {
    return std::make_unique<zorvik::testing::RecordingBackend>();
  };
  opts.deps.new_discovery = [] { return std::make_unique<zorvik::testing::RecordingDiscovery>(); };
  opts.deps.ensure_firewall_rules = [](int) {};
  std::optional<bool> keyboard_while_running;
  // Reads the keyboard state between start-up and shutdown, after suppression and before
  // restoring.
  opts.deps.start_update_task = [&](App& app) {
    keyboard_while_running = kwin.KeyboardEnabled();
    app.RequestQuit();
    return std::jthread();
  };
  auto st = app::Run(opts);
  ASSERT_TRUE(st) << st.error().Text();

  // The real mapping writes this file under the scoped HOME, naming the stored output.
  EXPECT_EQ(zorvik::testing::ReadFile(home.path() / ".config/cosmic/com.system76.CosmicComp/v1/input_devices"),
            "{\"Zorvik Virtual Tablet\":(state:Enabled,map_to_output:Some(\"DP-1\"))}");
  EXPECT_EQ(keyboard_while_running, false);
  EXPECT_TRUE(kwin.KeyboardEnabled());
  auto calls = kwin.Calls();
  // Keeps only the calls that read or set the keyboard's enabled state. Expected: one read, one
  // switch off at start, one switch back on at shutdown.
  std::erase_if(calls, [](const std::string& c) { return !c.ends_with(" enabled") && !c.starts_with("set enabled"); });
  EXPECT_EQ(calls, (std::vector<std::string>{"get enabled", "set enabled false", "set enabled true"}));
}

}  // namespace
}  // namespace zorvik::app
