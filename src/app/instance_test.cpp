/*
 * Tests the start decision and the running instance's answering task against a scripted holder or
 * a real lock in a temporary directory, a manual or real clock, and a UI that records what it is
 * asked to show. The table test drives ClaimInstance against FakeHolder replies and checks the
 * requests sent, whether start-up goes on, the log record and the dialog. Other tests cover a
 * failing or unusable configuration directory, the merging of repeated "show" requests into one
 * open through LaterStarts and AnswerLaterStarts, the dialog wording, and SavedTheme reading
 * server.json with a fixed or bus-backed scheme detector. Each case builds its own directory,
 * clock and log capture, so nothing carries over between cases.
 */
#include "src/app/instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "src/base/env.h"
#include "testing/bus_service.h"
#include "testing/dbus_daemon.h"
#include "testing/fake_holder.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"
#include "testing/ui_standin.h"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using singleinstance::testing::ClockPump;
using singleinstance::testing::FakeHolder;
using singleinstance::testing::FakeReply;
using zorvik::testing::LogCapture;
using zorvik::testing::ManualClock;
using zorvik::testing::TempDir;

// Records what start-up would show; the tray and the desktop's scheme are the test's choice.
class RecordingUi final : public DesktopUi {
 public:
  // opens is atomic because AnswerLaterStarts calls open on its own thread while the test polls
  // the count.
  void OpenMainWindow() override { opens++; }
  // Appends under mu; the table test reads messages only after ClaimInstance has returned.
  void ShowMessage(const MessageDialog& d) override {
    std::lock_guard lock(mu);
    messages.push_back(d);
  }
  bool TrayAvailable() override { return tray; }
  // Each detector answers the test's chosen scheme and close outcome, and the count lets
  // SavedThemeTest check that a detector is made only when the stored mode follows the desktop.
  std::unique_ptr<SchemeDetector> NewSchemeDetector() override {
    struct Fixed final : SchemeDetector {
      systheme::Scheme scheme;
      bool fail_close;
      systheme::Scheme Scheme() override { return scheme; }
      void Watch(systheme::WatchFn) override {}
      // A failing Close with "bus gone" lets the last SavedTheme check see the error logged while
      // the scheme is still used.
      Status Close() override { return fail_close ? Status(Fail("bus gone")) : Status(); }
    };
    auto d = std::make_unique<Fixed>();
    d->scheme = scheme;
    d->fail_close = fail_close;
    detectors++;
    return d;
  }

  std::atomic<int> opens{0};
  std::mutex mu;
  std::vector<MessageDialog> messages;
  bool tray = false;
  systheme::Scheme scheme = systheme::Scheme::kUnknown;
  bool fail_close = false;
  int detectors = 0;
};

// Every test start claims as version 1.1.0 with a config_dir that always succeeds; quit_wait stays
// at kQuitWait, the 10s the quitting answer text repeats.
ClaimOptions Options(const fs::path& dir, RecordingUi& ui, Clock& clock) {
  ClaimOptions o;
  o.version = "1.1.0";
  o.config_dir = [dir]() -> Result<fs::path> { return dir; };
  o.ui = &ui;
  o.clock = &clock;
  return o;
}

// A later start meeting a scripted running instance.
TEST(ClaimInstanceTest, FakeHolderTable) {
  // One later start: the record the holder wrote, its scripted reply, the requests it must
  // receive, and the outcome, log line, answer attribute and dialog text expected.
  struct Case {
    const char* name;
    std::string record;
    FakeReply reply;
    std::vector<std::string> want_requests;
    bool want_proceed;
    const char* want_log;
    std::string want_answer;  // of the Error record, when the dialog shows
    std::string want_text;    // of the dialog
  };
  const std::string same_text = "Zorvik is already running.\n\nSwitch to its window to use it.";
  const std::string other_text =
      "Zorvik 0.9.0 is still running.\n\nClose its window, then open Zorvik again to finish updating to "
      "1.1.0.";
  // Records are a pid line and an optional version line. A missing version counts as this version
  // and gets "show"; 0.9.0 gets only "state". A wrong, carriage-returned, over-long or silent
  // reply makes the start ask twice before giving up, while "quitting" is asked once and then
  // waited on.
  const Case cases[] = {
      {"no version line counts as the same version",
       "4242\n",
       {"ok\n"},
       {"show\n"},
       false,
       "Zorvik is already running; asked it to show its window, exiting",
       "",
       ""},
      {"same version",
       "4242\n1.1.0\n",
       {"ok\n"},
       {"show\n"},
       false,
       "Zorvik is already running; asked it to show its window, exiting",
       "",
       ""},
      {"another version is only asked for its state",
       "4242\n0.9.0\n",
       {"ok\n"},
       {"state\n"},
       false,
       "another instance of Zorvik is already running; exiting",
       "",
       other_text},
      {"quitting, then released: this start takes the claim",
       "4242\n1.1.0\n",
       {"quitting\n", true},
       {"show\n"},
       true,
       "Zorvik was quitting and has let the claim go; this start takes it",
       "",
       ""},
      {"quitting without release: no retry",
       "4242\n1.1.0\n",
       {"quitting\n"},
       {"show\n"},
       false,
       "another instance of Zorvik is already running; exiting",
       "the running instance is quitting: it still holds the claim after 10s",
       same_text},
      {"wrong reply: one retry",
       "4242\n1.1.0\n",
       {"yes\n"},
       {"show\n", "show\n"},
       false,
       "another instance of Zorvik is already running; exiting",
       "unexpected reply \"yes\\n\"",
       same_text},
      {"carriage return",
       "4242\n1.1.0\n",
       {"ok\r\n"},
       {"show\n", "show\n"},
       false,
       "another instance of Zorvik is already running; exiting",
       "unexpected reply \"ok\\r\\n\"",
       same_text},
      {"over-long line",
       "4242\n1.1.0\n",
       {std::string(80, 'k') + "\n"},
       {"show\n", "show\n"},
       false,
       "another instance of Zorvik is already running; exiting",
       "read the reply: EOF",
       same_text},
      {"silence",
       "4242\n1.1.0\n",
       {std::nullopt},
       {"show\n", "show\n"},
       false,
       "another instance of Zorvik is already running; exiting",
       "read the reply: i/o timeout",
       same_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    RecordingUi ui;
    ManualClock clock;
    LogCapture logs;
    Claim claim;
    {
      // The pump moves the manual clock only after Start, so no timeout in ClaimInstance can pass
      // before the case lets time run.
      ClockPump pump(clock);
      FakeHolder holder(tmp.path(), c.record);
      // Time runs only where a wait has to pass: from the start for silence, after the reply for
      // a holder that keeps quitting.
      FakeReply reply = c.reply;
      // A reply with no bytes is silence: the clock runs from the start so the read ends with "i/o
      // timeout".
      if (!reply.bytes) pump.Start();
      // A holder that answers "quitting" but keeps the claim starts the clock only after replying,
      // so the 10s release wait passes and the answer says it still holds the claim.
      if (reply.bytes == "quitting\n" && !reply.let_go) reply.after = [&] { pump.Start(); };
      holder.Serve([&](const std::string&, int) { return reply; });
      // Claiming inside the scope lets the holder's requests be checked while it still exists; the
      // pump and holder are gone before the claim is inspected.
      claim = ClaimInstance(Options(tmp.path(), ui, clock));
      pump.Stop();
      EXPECT_EQ(holder.Requests(), c.want_requests);
    }
    // In every case the lock is held exactly when start-up goes on.
    EXPECT_EQ(claim.proceed, c.want_proceed);
    EXPECT_EQ(claim.lock != nullptr, c.want_proceed);
    ASSERT_TRUE(logs.Find(c.want_log)) << logs.Dump();
    // No case opens a window here; a same-version start only asks the holder to show its own.
    EXPECT_EQ(ui.opens.load(), 0);
    if (c.want_proceed) {
      // The winning start rewrites the lock file in the same two-line form as the holder's record:
      // its pid, then its version.
      EXPECT_EQ(zorvik::testing::ReadFile(tmp / "instance.lock"), std::to_string(::getpid()) + "\n1.1.0\n");
      EXPECT_TRUE(claim.later_starts);
    }
    // An empty dialog text means either a quiet exit or going on; in both no dialog may show.
    if (c.want_text.empty()) {
      EXPECT_TRUE(ui.messages.empty());
      continue;
    }
    auto rec = logs.Find(c.want_log);
    EXPECT_EQ(rec->level, log::Level::kError);
    // Only records with a version line reach here, and the attribute carries that line: 0.9.0 for
    // the other-version case, 1.1.0 otherwise.
    EXPECT_EQ(rec->Attr("running_version"),
              std::string(c.record).find("0.9.0") != std::string::npos ? "0.9.0" : "1.1.0");
    EXPECT_EQ(rec->Attr("this_version"), "1.1.0");
    EXPECT_EQ(rec->Attr("answer"), c.want_answer);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].title, "Zorvik");
    EXPECT_EQ(ui.messages[0].text, c.want_text);
    EXPECT_EQ(ui.messages[0].tone, MessageTone::kPrimary);
  }
}

// The guard fails in two ways, a config_dir lookup error and a directory that cannot be created,
// and both still let start-up go on without a lock.
TEST(ClaimInstanceTest, GuardUnavailableStillStarts) {
  RecordingUi ui;
  ManualClock clock;
  LogCapture logs;
  ClaimOptions no_dir = Options("/unused", ui, clock);
  no_dir.config_dir = []() -> Result<fs::path> { return Fail("get home directory: $HOME is not defined"); };
  Claim c1 = ClaimInstance(no_dir);
  EXPECT_TRUE(c1.proceed);
  EXPECT_FALSE(c1.lock);
  auto rec = logs.Find("single-instance guard unavailable: no config dir");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attr("error"), "get home directory: $HOME is not defined");

  TempDir tmp;
  zorvik::testing::WriteFile(tmp / "file", "");
  // tmp/file is a regular file, so tmp/file/zorvik can never become a directory and the lock
  // cannot be made there.
  Claim c2 = ClaimInstance(Options(tmp / "file/zorvik", ui, clock));
  EXPECT_TRUE(c2.proceed);
  EXPECT_FALSE(c2.lock);
  // Without a listening lock there is no queue for later starts.
  EXPECT_FALSE(c2.later_starts);
  ASSERT_TRUE(logs.Find("single-instance guard unavailable")) << logs.Dump();
}

// The real serving task and the application's one-slot channel: two quick "show"s before the
// application reacts give one open.
TEST(AnswerLaterStartsTest, RequestsMergeIntoOneOpen) {
  TempDir tmp;
  RecordingUi ui;
  LogCapture logs;
  // A real clock, because the real serving task answers over the lock's socket with real timeouts.
  Claim claim = ClaimInstance(Options(tmp.path(), ui, RealClock()));
  ASSERT_TRUE(claim.lock);
  ASSERT_TRUE(claim.later_starts);
  ASSERT_TRUE(logs.Find("single-instance claim held"));
  // Two "show" requests before anything drains the queue: the second merges into the pending
  // signal, so the size stays 1.
  EXPECT_TRUE(singleinstance::Ask(tmp.path(), "show", kQuitWait));
  EXPECT_TRUE(singleinstance::Ask(tmp.path(), "show", kQuitWait));
  EXPECT_EQ(claim.later_starts->Size(), 1u);

  Context quit = Context::WithCancel(Context::Background());
  // A jthread, so the task is also joined if an assertion below returns early.
  std::jthread answerer([&] { AnswerLaterStarts(*claim.later_starts, quit, [&] { ui.OpenMainWindow(); }); });
  // Polls at most 200 times 5ms, one second, for the first open.
  for (int i = 0; i < 200 && ui.opens.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(singleinstance::Ask(tmp.path(), "state", kQuitWait));  // never opens
  // The pause gives any signal queued by "state" time to show up as a second open.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ui.opens.load(), 1);
  EXPECT_EQ(logs.Count("a later start of Zorvik asked for the main window"), 1u);
  // A later request after the first was handled opens again.
  EXPECT_TRUE(singleinstance::Ask(tmp.path(), "show", kQuitWait));
  for (int i = 0; i < 200 && ui.opens.load() == 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ui.opens.load(), 2);
  quit.Cancel();
  answerer.join();  // the quit request ends the task
}

// The wording depends on whether the running version differs from this one (an empty running
// version counts as the same) and on whether a tray icon can be used to reach it.
TEST(AlreadyRunningTextTest, Table) {
  struct Case {
    const char* running;
    bool tray;
    const char* want;
  };
  const Case cases[] = {
      {"0.9.0", true,
       "Zorvik 0.9.0 is still running.\n\nQuit it from the Zorvik icon in the system tray, then open Zorvik "
       "again "
       "to finish updating to 1.1.0."},
      {"0.9.0", false,
       "Zorvik 0.9.0 is still running.\n\nClose its window, then open Zorvik again to finish updating to "
       "1.1.0."},
      {"1.1.0", true, "Zorvik is already running.\n\nUse the Zorvik icon in the system tray to open it."},
      {"", false, "Zorvik is already running.\n\nSwitch to its window to use it."},
  };
  for (const auto& c : cases) EXPECT_EQ(AlreadyRunningText(c.running, "1.1.0", c.tray), c.want) << c.running;
}

// Stored light or dark is used with no detector; "system", after trimming and ignoring case as "
// System " shows, asks the detector and gives dark only for kDark, so kUnknown gives light. A
// missing key, bad JSON or no file gives dark without a detector.
TEST(SavedThemeTest, Table) {
  struct Case {
    const char* file;  // server.json content, or nullptr for none
    systheme::Scheme scheme;
    ui::ThemeMode want;
    bool want_detector;
  };
  const Case cases[] = {
      {R"({"theme_mode": "light"})", systheme::Scheme::kDark, ui::ThemeMode::kLight, false},
      {R"({"theme_mode": "dark"})", systheme::Scheme::kLight, ui::ThemeMode::kDark, false},
      {R"({"theme_mode": " System "})", systheme::Scheme::kDark, ui::ThemeMode::kDark, true},
      {R"({"theme_mode": "system"})", systheme::Scheme::kLight, ui::ThemeMode::kLight, true},
      {R"({"theme_mode": "system"})", systheme::Scheme::kUnknown, ui::ThemeMode::kLight, true},
      {R"({"port": 4444})", systheme::Scheme::kLight, ui::ThemeMode::kDark, false},
      {"not json", systheme::Scheme::kLight, ui::ThemeMode::kDark, false},
      {nullptr, systheme::Scheme::kLight, ui::ThemeMode::kDark, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    TempDir tmp;
    if (c.file) zorvik::testing::WriteFile(tmp / "server.json", c.file);
    RecordingUi ui;
    ui.scheme = c.scheme;
    EXPECT_EQ(SavedTheme(tmp.path(), ui), c.want);
    // Counts detectors per case, each case with its own UI, so a detector made where none is
    // needed fails.
    EXPECT_EQ(ui.detectors, c.want_detector ? 1 : 0);
  }
  // A detector that fails to close still gives its answer.
  TempDir tmp;
  zorvik::testing::WriteFile(tmp / "server.json", R"({"theme_mode": "system"})");
  RecordingUi ui;
  ui.scheme = systheme::Scheme::kDark;
  ui.fail_close = true;
  LogCapture logs;
  // Close fails after the scheme was read, so the answer is still dark and the failure only logged
  // with its error.
  EXPECT_EQ(SavedTheme(tmp.path(), ui), ui::ThemeMode::kDark);
  auto rec = logs.Find("closing the colour scheme detector failed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attr("error"), "bus gone");
}

// The program's own detector: a saved "system" theme follows the desktop portal's setting.
TEST(SavedThemeTest, TheStandInUiFollowsTheDesktop) {
  // A private D-Bus daemon on a unix socket; pointing DBUS_SESSION_BUS_ADDRESS at it makes the
  // UI's detector query it instead of the desktop's bus.
  zorvik::testing::DbusDaemon bus(zorvik::testing::DbusDaemon::Options{.tcp = false});
  ASSERT_TRUE(bus.Running());
  auto old_bus = env::Lookup("DBUS_SESSION_BUS_ADDRESS");
  env::Set("DBUS_SESSION_BUS_ADDRESS", bus.UnixAddress());
  TempDir tmp;
  zorvik::testing::WriteFile(tmp / "server.json", R"({"theme_mode": "system"})");
  zorvik::testing::StandInUi ui;
  for (const char* value : {"1", "2"}) {
    // A fresh portal service per value serves the setting as an unsigned integer; the expectation
    // maps 1 to dark and 2 to light.
    zorvik::testing::BusService portal(bus, "portal_settings.py", {"--kind", "u", "--value", value});
    ASSERT_TRUE(portal.Running());
    EXPECT_EQ(SavedTheme(tmp.path(), ui), std::string(value) == "1" ? ui::ThemeMode::kDark : ui::ThemeMode::kLight)
        << value;
  }
  // Puts back the earlier bus address, or removes the variable when there was none, so later tests
  // see the environment unchanged.
  old_bus ? env::Set("DBUS_SESSION_BUS_ADDRESS", *old_bus) : env::Unset("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace zorvik::app
