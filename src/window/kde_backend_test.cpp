// The KDE active-window back-end against a stand-in KWin (testing/kwin_standin.h) on a private
// dbus-daemon: scripting set-up and tear-down, the callbacks and who may call them, the
// fallbacks (a kdotool stand-in, activeCaption), focusing at a point, and the time limits.
#include "src/window/kde_backend.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrand/conn.h"
#include "src/base/env.h"
#include "testing/child_process.h"
#include "testing/dbus_daemon.h"
#include "testing/kwin_standin.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::window {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Lines = std::vector<std::string>;

// Krita is active; Gimp lies under it at the right.
constexpr const char* kDesktop = R"({"active": 1, "activeCaption": "Caption A", "windows": [
  {"caption": "Gimp", "resourceClass": "gimp", "frameGeometry": {"x": 0, "y": 0, "width": 800, "height": 600}},
  {"caption": "Krita", "resourceClass": "krita", "frameGeometry": {"x": 0, "y": 0, "width": 400, "height": 600}}]})";

// Version defaults to empty, so it matches readings whose app has no known version. The flatpak
// shim answers only for krita, so only krita readings carry "5.2.2".
Info Window(std::string title, std::string app = "", std::string version = "") {
  return Info{.title = std::move(title), .app_id = std::move(app), .version = std::move(version)};
}

// Runs Watch on a thread of its own and keeps what it delivers.
class KdeWatcher {
 public:
  // `b` is captured by reference, so the Backend must outlive the watcher. The tests declare `b`
  // before the watcher, or end the watcher's scope first.
  explicit KdeWatcher(Backend& b) : ctx_(Context::WithCancel(Context::Background())) {
    // The lambda never looks at the jthread's own stop token. Watch ends only when `ctx_` is
    // cancelled or the back-end closes, which is why Stop cancels `ctx_` before joining.
    thread_ = std::jthread([this, &b] {
      // This callback runs on the watcher thread while the test thread reads `got_` through Got
      // and WaitLast, hence the lock on each side.
      auto r = b.Watch(ctx_, [this](const Info& i) {
        std::lock_guard lock(mu_);
        got_.push_back(i);
      });
      // Watch's result is kept only once it returns, so Stop can hand it back after the join.
      std::lock_guard lock(mu_);
      result_ = r;
    });
  }
  // The destructor ends a watch the test left running. Leaving Watch makes the back-end tear
  // scripting down when no other watch is left.
  ~KdeWatcher() { Stop(); }
  std::vector<Info> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Only the last delivery is compared. Watch delivers on change only, so an earlier matching Info
  // followed by another does not count. For example, Gimp then Info{} fails a wait for Gimp.
  bool WaitLast(const Info& want, Duration limit = seconds(10)) const {
    return testing::WaitFor(
        [&] {
          std::lock_guard lock(mu_);
          return !got_.empty() && got_.back() == want;
        },
        limit);
  }
  // Ends the watch; its result.
  Status Stop() {
    // Cancelling fires Watch's stop_callback on the context token, which ends its clock sleep.
    // Watch then returns the context's error (kCanceled), unless the back-end was closed
    // meanwhile, in which case it returns success.
    ctx_.Cancel();
    // On a second Stop (the destructor after an explicit Stop) the thread is no longer joinable.
    // The stored result is returned again.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    // After the join `result_` is always set; value_or only turns the optional into a Status.
    return result_.value_or(Status{});
  }

 private:
  Context ctx_;
  mutable std::mutex mu_;
  std::vector<Info> got_;
  std::optional<Status> result_;
  // Declared last, so it is destroyed first, but Stop has already joined it by then.
  std::jthread thread_;
};

// `want` appears in `got` in this order (other lines may come between).
::testing::AssertionResult InOrder(const Lines& got, const Lines& want) {
  // Each line of `want` is looked for after the previous match. For got {a, x, b}: want {a, b}
  // advances `at` to 2 and succeeds. Want {b, a} stops at 1 and reports "a" missing. An empty
  // `want` always succeeds.
  size_t at = 0;
  for (const std::string& line : got) {
    if (at < want.size() && line == want[at]) ++at;
  }
  if (at == want.size()) return ::testing::AssertionSuccess();
  std::string all;
  for (const auto& l : got) all += "\n  " + l;
  // Reached only with `at` < want.size(), so want[at] is the first line not found. The full record
  // follows for diagnosis.
  return ::testing::AssertionFailure() << "missing \"" << want[at] << "\" (in order) in:" << all;
}

// Waits (real time) until the stand-in's record holds `want` in order; the record's verdict.
::testing::AssertionResult WaitInOrder(const testing::KwinScriptingStandin& kwin, const Lines& want) {
  // WaitFor's own result is ignored. The second InOrder call gives the verdict with its listing,
  // after up to 10 s of real time.
  testing::WaitFor([&] { return static_cast<bool>(InOrder(kwin.Record(), want)); }, std::chrono::seconds(10));
  return InOrder(kwin.Record(), want);
}

// The last loadScript call the stand-in saw.
std::string LastLoad(const testing::KwinScriptingStandin& kwin) {
  // Empty when no loadScript was recorded; a later load replaces an earlier one.
  std::string last;
  for (const auto& l : kwin.Record()) {
    if (l.find(".loadScript(") != std::string::npos) last = l;
  }
  return last;
}

// Counts whole-line matches only; a line that merely contains `line` is not counted.
size_t CountOf(const Lines& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Only the message texts in recording order, so InOrder can check the back-end's log sequence.
Lines Messages(const testing::LogCapture& logs) {
  Lines out;
  for (const auto& r : logs.Records()) out.push_back(r.msg);
  return out;
}

class KdeTest : public ::testing::Test {
 protected:
  // The bus is a fixture member, built before SetUp runs. Asserting it runs makes every test stop
  // early when no private bus could be started.
  void SetUp() override {
    ASSERT_TRUE(bus_.Running());
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "shims");
    // flatpak knows krita as 5.2.2 and nothing else.
    Shim("flatpak", "[ \"$3\" = krita ] && echo 5.2.2 && exit 0\nexit 1\n");
    // All three variables are saved, TMPDIR included, because tests change it and TearDown must
    // put each back as it was, set or unset.
    old_path_ = env::Lookup(env::kPath);
    old_runtime_ = env::Lookup(env::kXdgRuntimeDir);
    old_tmp_ = env::Lookup(env::kTmpDir);
    // The shims directory comes first, so kdotool and flatpak resolve to the shims. /usr/bin and
    // /bin keep tools such as sleep reachable for the shim bodies.
    env::Set(env::kPath, (dir_ / "shims").string() + ":/usr/bin:/bin");
    // With XDG_RUNTIME_DIR set and not empty, KwinScriptDirectory returns it. The script files
    // land in dir_/run, where ActiveScript and FocusFile look.
    env::Set(env::kXdgRuntimeDir, (dir_ / "run").string());
  }
  // Restoring in TearDown keeps a failed assertion from leaking the test's environment into later
  // tests.
  void TearDown() override {
    Restore(env::kPath, old_path_);
    Restore(env::kXdgRuntimeDir, old_runtime_);
    Restore(env::kTmpDir, old_tmp_);
    // The captured log is printed only for a failed test, to show the back-end's side.
    if (HasFailure()) std::cerr << logs_.Dump();
  }
  // nullopt means unset, which differs from an empty value. Some tests set XDG_RUNTIME_DIR to ""
  // on purpose, and KwinScriptDirectory treats that like unset.
  static void Restore(std::string_view name, const std::optional<std::string>& v) {
    if (v) {
      env::Set(name, *v);
    } else {
      env::Unset(name);
    }
  }

  // A program first on PATH: logs its arguments to <name>.log, then runs `body`.
  void Shim(const std::string& name, const std::string& body) {
    // The shim appends "$*" (its arguments joined by spaces) to <name>.log before running `body`.
    // For example, `kdotool getactivewindow getwindowname` logs "getactivewindow getwindowname".
    // In a kdotool body, $2 is the query because $1 is always getactivewindow.
    auto path = dir_ / "shims" / name;
    testing::WriteFile(path,
                       "#!/bin/sh\necho \"$*\" >> '" + (dir_ / (name + ".log")).string() + "'\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  // One line per run of the shim. With no log file yet the stream fails and the result is empty.
  Lines ShimCalls(const std::string& name) {
    Lines out;
    std::ifstream in(dir_ / (name + ".log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
  // void. Callers still get the object and fail later if it does not run.
  std::unique_ptr<testing::KwinScriptingStandin> Kwin(
      testing::KwinScriptingStandin::Options o = {.state = kDesktop}) {
    // The test KWin joins the private bus and keeps a record at dir_/kwin.log, which the tests
    // match with InOrder, CountOf and WaitFor.
    auto k = std::make_unique<testing::KwinScriptingStandin>(bus_, dir_ / "kwin.log", std::move(o));
    EXPECT_TRUE(k->Running());
    return k;
  }
  // The stand-in KWin runs every script under node and answers from Python: on a loaded machine
  // that can take longer than the product's 2 s limits, so tests that do not test a limit give it
  // room. The limit tests set their own.
  KdeOptions Options() {
    // The other fields keep their defaults: a 200 ms poll, a 400 ms focus report wait and 5 s for
    // kdotool. The focus tests rely on the 400 ms wait.
    return KdeOptions{.bus_address = bus_.UnixAddress(),
                      .kwin_call_limit = std::chrono::seconds(30),
                      .focus_limit = std::chrono::seconds(30)};
  }
  // Returns null on failure, so callers follow with ASSERT_TRUE(b); the error text goes into the
  // expectation's message.
  std::unique_ptr<Backend> Open(KdeOptions o) {
    auto b = OpenKde(o);
    EXPECT_TRUE(b) << (b ? "" : b.error().Text());
    return b ? std::move(*b) : nullptr;
  }
  std::unique_ptr<Backend> Open() { return Open(Options()); }
  // Both paths follow from SetUp's XDG_RUNTIME_DIR and the fixed script file names the back-end
  // uses.
  std::string ActiveScript() { return (dir_ / "run/zorvik-kwin-activewindow.js").string(); }
  std::string FocusFile() { return (dir_ / "run/zorvik-kwin-focusat.js").string(); }
  // The owner of a bus name, "" when none.
  std::string OwnerOf(const std::string& name) {
    // A connection of its own, so the back-end's connection is not involved. "error" marks a
    // failed connect.
    auto c = ostrand::Connect(bus_.UnixAddress());
    if (!c) return "error";
    // The call's error is discarded: for a name nobody owns GetNameOwner fails, and `owner` stays
    // empty.
    std::string owner;
    (void)(*c)
        ->BusObject()
        .Call("org.freedesktop.DBus.GetNameOwner", 0, {ostrand::Value(name)})
        ->Store(owner);
    (*c)->Close();
    return owner;
  }
  // gdbus runs as a separate program on the private bus via ChildEnv. Its connection is not
  // KWin's, which is what the refusal tests need.
  testing::ChildResult Gdbus(std::vector<std::string> args) {
    testing::ChildOptions o;
    o.argv = {"gdbus"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = bus_.ChildEnv();
    return testing::RunChild(o);
  }

  // Declared first, so the bus outlives the other fixture members. Each test's backend and KWin
  // are locals, gone before the fixture is destroyed.
  testing::DbusDaemon bus_;
  testing::TempDir dir_;
  // Captures the log records for the whole test; tests that loop clear it between cases so Find
  // sees only the current case.
  testing::LogCapture logs_;
  std::optional<std::string> old_path_;
  std::optional<std::string> old_runtime_;
  std::optional<std::string> old_tmp_;
};

// ---- Watch with scripting ----

TEST_F(KdeTest, WatchSetsScriptingUpReportsActivationsAndTearsDown) {
  // KWin must be on the bus before Open, whose supportInformation probe fails otherwise. As a
  // local declared first, it is destroyed after the backend, so tear-down calls still find it.
  auto kwin = Kwin();
  auto b = Open();
  ASSERT_TRUE(b);
  EXPECT_TRUE(logs_.Find("window/kde: KWin is reachable"));
  {
    KdeWatcher w(*b);
    // kDesktop's "active": 1 picks Krita from the windows list, and the flatpak shim gives krita
    // 5.2.2.
    ASSERT_TRUE(w.WaitLast(Window("Krita", "krita", "5.2.2")));

    // In order: the name without queueing, /Window exported, the script written owner-only into
    // XDG_RUNTIME_DIR, unloaded and loaded under its name, and run. (The callDBus line is written
    // once the call's reply is back, which may be after the watch delivered its window.)
    EXPECT_TRUE(WaitInOrder(
        *kwin,
        {"call org.kde.KWin.supportInformation()", "bus RequestName(com.zorvik.Window, 4)",
         "call org.kde.kwin.Scripting.unloadScript(zorvik-activewindow)",
         "call org.kde.kwin.Scripting.loadScript(" + ActiveScript() + ", zorvik-activewindow) mode=0600",
         "call org.kde.kwin.Script.run()", "print zorvik: KWin script loaded",
         "print zorvik: activeWindow = Krita", "callDBus ActiveWindowChanged(Krita, krita) ok"}));
    // The log lines follow SetupScriptingLocked's steps in order, then the first reading that used
    // the callback.
    EXPECT_TRUE(
        InOrder(Messages(logs_),
                {"window/kde: requesting D-Bus name", "window/kde: acquired D-Bus name",
                 "window/kde: exported callback handler with introspection", "window/kde: wrote KWin script",
                 "window/kde: loaded KWin script", "window/kde: started KWin script",
                 "window/kde: KWin scripting callback active", "window/kde: using scripting callback"}));
    EXPECT_TRUE(logs_.Find("window/kde: script callback received"));
    auto active = logs_.Find("window/kde: KWin scripting callback active");
    ASSERT_TRUE(active);
    EXPECT_EQ(active->level, log::Level::kInfo);
    EXPECT_EQ(active->Attr("scriptID"), "0");
    struct stat st {};
    // lstat rather than stat, so a link at the path would show as a link and fail S_ISREG. The
    // mode comes from WriteKWinScript's 0600 open.
    ASSERT_EQ(::lstat(ActiveScript().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The name is held while the watch runs; it is released only when the last watch ends.
    EXPECT_NE(OwnerOf("com.zorvik.Window"), "");

    // The callback object's introspection, as another program reads it.
    auto intro = Gdbus(
        {"introspect", "--session", "--dest", "com.zorvik.Window", "--object-path", "/Window", "--xml"});
    // A zero exit means another program can introspect /Window. The refusal applies to the two
    // callback methods, not to introspection.
    ASSERT_EQ(intro.exit_code, 0) << intro.err;
    // The com.zorvik.Window part comes from CallbackDocument: two methods, each with string "in"
    // arguments caption and resourceClass.
    EXPECT_EQ(intro.out,
              "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
              "\t \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">"
              "<node><interface name=\"com.zorvik.Window\">"
              "<method name=\"ActiveWindowChanged\"><arg name=\"caption\" type=\"s\" direction=\"in\"></arg>"
              "<arg name=\"resourceClass\" type=\"s\" direction=\"in\"></arg></method>"
              "<method name=\"FocusResult\"><arg name=\"caption\" type=\"s\" direction=\"in\"></arg>"
              "<arg name=\"resourceClass\" type=\"s\" direction=\"in\"></arg></method></interface>"
              "<interface name=\"org.freedesktop.DBus.Introspectable\"><method name=\"Introspect\">"
              "<arg name=\"out\" type=\"s\" direction=\"out\"></arg></method></interface>"
              "<interface name=\"org.freedesktop.DBus.Peer\"><method name=\"Ping\"></method>"
              "<method name=\"GetMachineId\"><arg name=\"machine_uuid\" type=\"s\" direction=\"out\"></arg>"
              "</method></interface></node>");

    // A later activation is delivered once, and no window as the empty Info.
    ASSERT_EQ(kwin->Activate("0"), 1);
    // Gimp has no version: the flatpak shim exits 1 for anything but krita.
    ASSERT_TRUE(w.WaitLast(Window("Gimp", "gimp")));
    // At the 200 ms poll interval this is three readings of Gimp. Watch delivers only changes, so
    // Got holds no duplicate.
    std::this_thread::sleep_for(milliseconds(600));  // three polls of the same reading
    // "null" makes the script report an empty caption and class.
    ASSERT_EQ(kwin->Activate("null"), 1);
    // ReadActiveWindowLocked ignores a report with both fields empty. With scripting active it
    // returns an empty Info, which differs from Gimp and is delivered.
    ASSERT_TRUE(w.WaitLast(Info{}));
    auto r = w.Stop();
    // Stop cancels the watch's context, so Watch fails with kCanceled rather than returning
    // success.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kCanceled));
    EXPECT_EQ(w.Got(),
              (std::vector<Info>{Window("Krita", "krita", "5.2.2"), Window("Gimp", "gimp"), Info{}}));
  }
  // Torn down: script unloaded, name released, file removed.
  EXPECT_TRUE(WaitInOrder(*kwin, {"callDBus ActiveWindowChanged(, ) ok",
                                  "call org.kde.kwin.Scripting.unloadScript(zorvik-activewindow)",
                                  "bus ReleaseName(com.zorvik.Window)"}));
  // Leaving the block destroyed the watcher. Watch's Leave took watchers_ to zero and ran
  // TeardownScriptingLocked, which released the name and removed the file.
  EXPECT_EQ(OwnerOf("com.zorvik.Window"), "");
  EXPECT_FALSE(std::filesystem::exists(ActiveScript()));
  EXPECT_TRUE(logs_.Find("window/kde: scripting torn down"));
  // Close after the tear-down still succeeds: TeardownScriptingLocked returns at once when
  // scripting is not set up.
  EXPECT_TRUE(b->Close());
}

TEST_F(KdeTest, KWinWithOnlyTheKWin5NamesGetsTheSecondAttempt) {
  // With only the KWin 5 names answering, the first loadScript under org.kde.kwin.Scripting fails.
  // The set-up loop unloads and loads again under org.kde.KWin.Scripting.
  auto kwin = Kwin({.kwin5_only = true, .state = kDesktop});
  auto b = Open();
  ASSERT_TRUE(b);
  KdeWatcher w(*b);
  ASSERT_TRUE(w.WaitLast(Window("Krita", "krita", "5.2.2")));
  // The suffix is the same under both interfaces; only the interface part of the recorded call
  // differs.
  const std::string load = ", zorvik-activewindow) mode=0600";
  // The stand-in writes a callDBus line once the call's reply is back, which may be after the
  // watch delivered what the call carried.
  EXPECT_TRUE(WaitInOrder(
      *kwin, {"call org.kde.kwin.Scripting.loadScript(" + ActiveScript() + load,
              "call org.kde.KWin.Scripting.unloadScript(zorvik-activewindow)",
              "call org.kde.KWin.Scripting.loadScript(" + ActiveScript() + load,
              "call org.kde.KWin.Script.run()", "callDBus ActiveWindowChanged(Krita, krita) ok"}));
  // This line is logged only after a failure under the KWin 6 interface.
  EXPECT_TRUE(logs_.Find("window/kde: KWin 6 loadScript failed, trying KWin 5"));
  auto loaded = logs_.Find("window/kde: loaded KWin script");
  ASSERT_TRUE(loaded);
  // scripting_iface_ keeps the interface that loaded, and the tear-down's unloadScript below uses
  // it.
  EXPECT_EQ(loaded->Attr("iface"), "org.kde.KWin.Scripting");
  EXPECT_TRUE(w.Stop().error().Is(kCanceled));
  EXPECT_TRUE(WaitInOrder(*kwin, {"call org.kde.KWin.Script.run()",
                                  "call org.kde.KWin.Scripting.unloadScript(zorvik-activewindow)",
                                  "bus ReleaseName(com.zorvik.Window)"}));
}

// A failed set-up leaves this connection owning the name; the next watch must still get
// scripting working rather than fail on "already the owner". A loadScript refused and one
// answered with an id that is no int32 fail alike.
TEST_F(KdeTest, AFailedSetUpKeepsTheFallbacksAndTheNextWatchRecovers) {
  auto kwin = Kwin();
  struct Case {
    std::string fault;
    std::string error_part;
  };
  // "error" makes KWin answer loadScript with an error. "wrongtype" answers with a value that is
  // not int32, which ReplyOf rejects as "unexpected reply". Both must end the set-up the same way.
  const Case cases[] = {{"error", "the stand-in refuses"}, {"wrongtype", "unexpected reply"}};
  for (const Case& c : cases) {
    // Both interfaces are faulted, so both attempts of the set-up loop fail.
    ASSERT_TRUE(kwin->SetFaults(R"({"org.kde.kwin.Scripting.loadScript": ")" + c.fault +
                                R"(", "org.kde.KWin.Scripting.loadScript": ")" + c.fault + "\"}"));
    logs_.Clear();
    auto b = Open();
    ASSERT_TRUE(b);
    // run is counted before the watch, so the check below shows the failed set-up never reached
    // run.
    const size_t runs = CountOf(kwin->Record(), "call org.kde.kwin.Script.run()");
    {
      KdeWatcher w(*b);
      // With no kdotool found, the activeCaption fallback answers kDesktop's "Caption A" as a
      // title only.
      ASSERT_TRUE(w.WaitLast(Window("Caption A"))) << c.fault;  // the activeCaption fallback
      EXPECT_TRUE(w.Stop().error().Is(kCanceled));
    }
    auto failed = logs_.Find("window/kde: scripting setup failed, will use fallbacks");
    ASSERT_TRUE(failed) << c.fault;
    // The "loadScript: " prefix comes from the Wrap after both attempts failed. The fault's own
    // text follows it.
    EXPECT_TRUE(failed->Attr("error")->starts_with("loadScript: ")) << *failed->Attr("error");
    EXPECT_NE(failed->Attr("error")->find(c.error_part), std::string::npos) << *failed->Attr("error");
    EXPECT_EQ(CountOf(kwin->Record(), "call org.kde.kwin.Script.run()"), runs) << c.fault;
    // The script file is removed as soon as no interface loaded it.
    EXPECT_FALSE(std::filesystem::exists(ActiveScript()));
    EXPECT_FALSE(logs_.Find("window/kde: KWin scripting callback active"));
    // The name was taken before the failing step. The watch's end does not release it, since
    // TeardownScriptingLocked returns when scripting never became active.
    EXPECT_NE(OwnerOf("com.zorvik.Window"), "");  // kept after the failure past the name

    ASSERT_TRUE(kwin->SetFaults("{}"));
    logs_.Clear();
    const size_t requests = CountOf(kwin->Record(), "bus RequestName(com.zorvik.Window, 4)");
    {
      KdeWatcher w(*b);
      ASSERT_TRUE(w.WaitLast(Window("Krita", "krita", "5.2.2"))) << c.fault;
      EXPECT_TRUE(logs_.Find("window/kde: KWin scripting callback active"));
      EXPECT_FALSE(logs_.Find("window/kde: scripting setup failed, will use fallbacks"));
      // Exactly one more RequestName: the retry asks again and takes the "already the owner" reply
      // as success.
      EXPECT_EQ(CountOf(kwin->Record(), "bus RequestName(com.zorvik.Window, 4)"), requests + 1);
      EXPECT_TRUE(w.Stop().error().Is(kCanceled));
    }
    EXPECT_TRUE(WaitInOrder(*kwin, {"callDBus ActiveWindowChanged(Krita, krita) ok",
                                    "call org.kde.kwin.Scripting.unloadScript(zorvik-activewindow)",
                                    "bus ReleaseName(com.zorvik.Window)"}));
    EXPECT_EQ(OwnerOf("com.zorvik.Window"), "");
    EXPECT_FALSE(std::filesystem::exists(ActiveScript()));
    // Close also closes the connection. The next case opens a new backend on a fresh connection.
    EXPECT_TRUE(b->Close());
  }
}

TEST_F(KdeTest, AScriptDirectoryThatCannotTakeTheFileFailsTheSetUp) {
  auto kwin = Kwin();
  // A regular file where the directory should be: unlinking a path under it fails with an error
  // other than ENOENT, so WriteKWinScript fails at its remove step.
  testing::WriteFile(dir_ / "notadir", "x");
  auto o = Options();
  o.script_dir = (dir_ / "notadir").string();
  auto b = Open(o);
  ASSERT_TRUE(b);
  KdeWatcher w(*b);
  ASSERT_TRUE(w.WaitLast(Window("Caption A")));
  auto failed = logs_.Find("window/kde: scripting setup failed, will use fallbacks");
  ASSERT_TRUE(failed);
  // The prefix comes from SetupScriptingLocked's Wrap of the write failure.
  EXPECT_TRUE(failed->Attr("error")->starts_with("write script: ")) << *failed->Attr("error");
  // The write comes before any unloadScript, so a failed write means KWin is never asked to load
  // or unload.
  EXPECT_EQ(CountOf(kwin->Record(), "call org.kde.kwin.Scripting.unloadScript(zorvik-activewindow)"), 0u);
}

TEST_F(KdeTest, TheScriptFileReplacesWhateverWasThereAndNeverFollowsALink) {
  auto kwin = Kwin();
  testing::WriteFile(dir_ / "elsewhere", "keep");
  // The link sits at the script's own path and points at a file that must survive.
  std::filesystem::create_symlink(dir_ / "elsewhere", ActiveScript());
  auto b = Open();
  ASSERT_TRUE(b);
  KdeWatcher w(*b);
  // unlink removes the link itself, not its target. The following open with
  // O_CREAT|O_EXCL|O_NOFOLLOW makes a new regular file.
  ASSERT_TRUE(w.WaitLast(Window("Krita", "krita", "5.2.2")));
  struct stat st {};
  ASSERT_EQ(::lstat(ActiveScript().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(dir_ / "elsewhere");
  std::string kept;
  std::getline(in, kept);
  // The link's target was neither written nor truncated.
  EXPECT_EQ(kept, "keep");
}

TEST_F(KdeTest, TheScriptDirectoryIsTheRuntimeDirElseTmpdirElseTmp) {
  struct Case {
    std::optional<std::string> runtime, tmp;
    std::string want;
  };
  // A non-empty XDG_RUNTIME_DIR wins. An empty or unset one falls to TMPDIR, and an empty or unset
  // TMPDIR falls to /tmp.
  const Case cases[] = {{"/run/user/7", "/var/tmp", "/run/user/7"},
                        {"", "/var/tmp", "/var/tmp"},
                        {std::nullopt, "/var/tmp", "/var/tmp"},
                        {std::nullopt, "", "/tmp"},
                        {"", std::nullopt, "/tmp"}};
  for (const Case& c : cases) {
    // Both variables are set or unset per case; TearDown restores them afterwards.
    Restore(env::kXdgRuntimeDir, c.runtime);
    Restore(env::kTmpDir, c.tmp);
    EXPECT_EQ(KwinScriptDirectory(), c.want)
        << c.runtime.value_or("(unset)") << " " << c.tmp.value_or("(unset)");
  }

  // And the back-end writes there: into TMPDIR when XDG_RUNTIME_DIR is empty.
  auto kwin = Kwin({.state = R"({"windows": []})"});
  // With no windows the script reports an empty caption and class, seen below as callDBus
  // ActiveWindowChanged(, ).
  std::filesystem::create_directories(dir_ / "tmp");
  // An empty XDG_RUNTIME_DIR counts as unset, so the back-end must choose TMPDIR.
  Restore(env::kXdgRuntimeDir, "");
  Restore(env::kTmpDir, (dir_ / "tmp").string());
  auto b = Open();
  ASSERT_TRUE(b);
  {
    KdeWatcher w(*b);
    EXPECT_TRUE(kwin->WaitFor("callDBus ActiveWindowChanged(, ) ok"));
    EXPECT_EQ(LastLoad(*kwin), "call org.kde.kwin.Scripting.loadScript(" +
                                   (dir_ / "tmp/zorvik-kwin-activewindow.js").string() +
                                   ", zorvik-activewindow) mode=0600");
  }
  // The watcher's scope ended, so the tear-down removed the file from TMPDIR.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tmp/zorvik-kwin-activewindow.js"));
}

// ---- Fallbacks ----

TEST_F(KdeTest, KdotoolIsAskedOnlyWithoutScripting) {
  // "active": null leaves scripting with nothing to report, which the second half needs.
  auto kwin = Kwin({.state = R"({"active": null, "windows": []})"});
  // The class comes with spaces around it. TrimSpace makes it "krita", which is also what gets the
  // flatpak version.
  Shim("kdotool",
       "case \"$2\" in getwindowclassname) echo ' krita ';; getwindowname) echo 'Doc - Krita';; esac\n");
  auto b = Open();
  ASSERT_TRUE(b);
  // No watch runs yet, so scripting is not set up and the reading falls to kdotool.
  auto got = b->ActiveWindow();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Window("Doc - Krita", "krita", "5.2.2"));
  // The class is asked first; the name is asked only when the class succeeded.
  EXPECT_EQ(ShimCalls("kdotool"),
            (Lines{"getactivewindow getwindowclassname", "getactivewindow getwindowname"}));
  auto found = logs_.Find("window/kde: kdotool available");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Attr("found"), "true");

  // With scripting active and no report yet (no window reported), the reading is empty and
  // kdotool is not asked.
  KdeWatcher w(*b);
  // The watch's set-up is done once the script's empty report went through.
  ASSERT_TRUE(kwin->WaitFor("callDBus ActiveWindowChanged(, ) ok"));
  auto during = b->ActiveWindow();
  ASSERT_TRUE(during);
  // A report with both fields empty is skipped. With scripting active the reading stops there,
  // empty.
  EXPECT_EQ(*during, Info{});
  EXPECT_TRUE(logs_.Find("window/kde: scripting active but no data yet"));
  // Still the same two runs, so this reading never reached kdotool.
  EXPECT_EQ(ShimCalls("kdotool").size(), 2u);
  // Watch's readings are all empty and equal to its starting Info{}, so nothing is delivered.
  EXPECT_EQ(w.Got(), std::vector<Info>{});
  // activeCaption is never asked, because finding kdotool skips that fallback.
  EXPECT_EQ(CountOf(kwin->Record(), "call Get(org.kde.KWin, activeCaption)"), 0u);
}

TEST_F(KdeTest, KdotoolFailures) {
  auto kwin = Kwin();
  struct Case {
    const char* name;
    std::string body;
    Info want;
  };
  // "class fails" returns nothing without asking for the name. "name fails" keeps the class with
  // no title and no version. "both work" gets "x" for each field.
  const Case cases[] = {
      {"class fails", "exit 1\n", Info{}},
      {"name fails", "[ \"$2\" = getwindowname ] && exit 3\necho gimp\n", Window("", "gimp")},
      {"both work", "echo x\n", Window("x", "x")},
  };
  for (const Case& c : cases) {
    Shim("kdotool", c.body);
    // A new backend per case, since the kdotool lookup and its result are kept per backend.
    auto b = Open();
    ASSERT_TRUE(b);
    auto got = b->ActiveWindow();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    b->Close();
  }
  // Even a failing kdotool never leads to activeCaption: once kdotool is found, that branch
  // returns first.
  EXPECT_EQ(CountOf(kwin->Record(), "call Get(org.kde.KWin, activeCaption)"), 0u);
}

TEST_F(KdeTest, AFailingActiveCaptionIsAskedOnce) {
  struct Case {
    std::string fault;
    std::string error_part;
  };
  // "wrongtype" answers with a variant that holds no string, which ActiveCaption rejects as
  // "unexpected value".
  const Case cases[] = {{"error", "the stand-in refuses"}, {"wrongtype", "unexpected value"}};
  auto kwin = Kwin();
  for (const Case& c : cases) {
    ASSERT_TRUE(kwin->SetFaults(R"({"activeCaption": ")" + c.fault + "\"}"));
    auto b = Open();
    ASSERT_TRUE(b);
    // Counted per case, since the KWin record runs on across cases.
    const size_t before = CountOf(kwin->Record(), "call Get(org.kde.KWin, activeCaption)");
    for (int i = 0; i < 3; ++i) {
      auto got = b->ActiveWindow();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, Info{}) << c.fault;
    }
    // One Get for three readings: the first failure sets caption_failed_, and later readings
    // return empty at once.
    EXPECT_EQ(CountOf(kwin->Record(), "call Get(org.kde.KWin, activeCaption)"), before + 1) << c.fault;
    auto disabled = logs_.Find("window/kde: D-Bus activeCaption failed, disabling");
    ASSERT_TRUE(disabled) << c.fault;
    // Clearing keeps the next case's Find from matching this case's record.
    logs_.Clear();
    b->Close();
  }
  // Answering, it gives the title only.
  ASSERT_TRUE(kwin->SetFaults("{}"));
  auto b = Open();
  ASSERT_TRUE(b);
  // activeCaption gives the title only; app and version stay empty.
  EXPECT_EQ(b->ActiveWindow(), Window("Caption A"));
  EXPECT_TRUE(logs_.Find("window/kde: D-Bus activeCaption result"));
}

TEST_F(KdeTest, WithoutKWinThereIsNoBackend) {
  // No KWin is started here, so the connect works but the supportInformation probe fails.
  auto b = OpenKde(Options());
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Text().starts_with("window/kde: KWin not available: ")) << b.error().Text();
  // A socket path that does not exist fails the connect itself. The error is worded "session bus"
  // even for an explicit address.
  auto bad = OpenKde({.bus_address = "unix:path=" + (dir_ / "nobus").string()});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("window/kde: session bus: ")) << bad.error().Text();
}

// ---- Who may call back ----

TEST_F(KdeTest, OnlyKWinsConnectionMayCallBack) {
  auto kwin = Kwin({.state = kDesktop, .faults = R"({"callDBus.FocusResult": "drop"})"});
  auto o = Options();
  o.focus_report_wait = seconds(30);
  auto b = Open(o);
  ASSERT_TRUE(b);
  KdeWatcher w(*b);
  ASSERT_TRUE(w.WaitLast(Window("Krita", "krita", "5.2.2")));

  // gdbus has its own unique name. FromKWin asks the bus again, finds KWin's name still differs,
  // and refuses with AccessDenied.
  auto forged = Gdbus({"call", "--session", "--dest", "com.zorvik.Window", "--object-path", "/Window",
                       "--method", "com.zorvik.Window.ActiveWindowChanged", "Evil", "evil"});
  EXPECT_NE(forged.exit_code, 0);
  EXPECT_NE(forged.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << forged.err;
  auto refused = logs_.Find("window/kde: callback refused: the caller is not KWin");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->level, log::Level::kDebug);
  EXPECT_EQ(refused->Attr("method"), "ActiveWindowChanged");
  // The refused call left the report as it was.
  EXPECT_EQ(b->ActiveWindow(), Window("Krita", "krita", "5.2.2"));

  // KWin restarted under a new unique name: its calls are accepted, others' still are not.
  const std::string first_name = kwin->UniqueName();
  // The first KWin leaves the bus. The next one gets a new unique name, which the back-end still
  // holds as the old one.
  kwin.reset();
  auto again = Kwin();
  ASSERT_NE(again->UniqueName(), first_name);
  // The stored owner no longer matches, so FromKWin asks the bus once, finds the new KWin's name
  // and accepts.
  EXPECT_EQ(again->Call("ActiveWindowChanged", "Later", "later"), "");
  // "later" has no version, since the flatpak shim answers only for krita.
  EXPECT_EQ(b->ActiveWindow(), Window("Later", "later"));
  // After the owner changed, another program is still refused.
  auto forged_again = Gdbus({"call", "--session", "--dest", "com.zorvik.Window", "--object-path", "/Window",
                             "--method", "com.zorvik.Window.ActiveWindowChanged", "Evil", "evil"});
  EXPECT_NE(forged_again.exit_code, 0);
  EXPECT_EQ(b->ActiveWindow(), Window("Later", "later"));
  EXPECT_TRUE(w.Stop().error().Is(kCanceled));
}

TEST_F(KdeTest, AForgedFocusReportIsRefused) {
  // The stand-in loses the script's own report, so FocusAt waits its whole time.
  auto kwin = Kwin({.state = kDesktop, .faults = R"({"callDBus.FocusResult": "drop"})"});
  auto o = Options();
  // The wait must outlast the forged call below, so the forged report would arrive while FocusAt
  // still listens.
  o.focus_report_wait = seconds(3);
  auto b = Open(o);
  ASSERT_TRUE(b);
  auto* f = dynamic_cast<Focuser*>(b.get());
  ASSERT_NE(f, nullptr);
  std::optional<Result<Info>> got;
  // (500, 10) lies only in Gimp's frame: Krita's ends at x = 400.
  std::jthread focus([&] { got = f->FocusAt(500, 10); });
  ASSERT_TRUE(kwin->WaitFor("callDBus FocusResult(Gimp, gimp) dropped"));
  // FromKWin refuses the caller before the mailbox is touched, so the slot stays empty.
  auto forged = Gdbus({"call", "--session", "--dest", "com.zorvik.Window", "--object-path", "/Window",
                       "--method", "com.zorvik.Window.FocusResult", "Evil", "evil"});
  EXPECT_NE(forged.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << forged.err;
  focus.join();
  ASSERT_TRUE(got && *got);
  // With the script's report dropped and the forged one refused, FocusAt waits its time and
  // returns an empty Info rather than an error.
  EXPECT_EQ(**got, Info{});
  EXPECT_TRUE(logs_.Find("window/kde: focus script did not report back"));
}

// ---- Focus at a point ----

class KdeFocusTest : public KdeTest {
 protected:
  // FocusAt with the time it took.
  static std::pair<Result<Info>, Duration> TimedFocus(Backend& b, int x, int y) {
    // The focus tests need the Focuser side of the back-end; the cast is null for a backend
    // without it.
    auto* f = dynamic_cast<Focuser*>(&b);
    EXPECT_NE(f, nullptr);
    // The real steady clock: with no clock in the options the back-end also runs on real time.
    auto start = std::chrono::steady_clock::now();
    auto r = f->FocusAt(x, y);
    return {std::move(r), std::chrono::steady_clock::now() - start};
  }
};

TEST_F(KdeFocusTest, AReportOrNoWindowReturnsAtOnce) {
  auto kwin = Kwin();
  auto o = Options();
  o.focus_report_wait = seconds(30);  // a report must end the wait, not this
  auto b = Open(o);
  ASSERT_TRUE(b);
  struct Case {
    int x, y;
    Info want;
    Lines record;
  };
  // (100, 10) lies in both frames and Krita, the upper window, is chosen. (500, 10) lies only in
  // Gimp. (900, 10) lies in neither, since Gimp ends at x = 800, so the report is empty.
  // FocusResult builds Info without a version.
  const Case cases[] = {
      {100,
       10,
       Window("Krita", "krita"),
       {"raise Krita", "activate Krita", "callDBus FocusResult(Krita, krita) ok"}},
      {500,
       10,
       Window("Gimp", "gimp"),
       {"raise Gimp", "activate Gimp", "callDBus FocusResult(Gimp, gimp) ok"}},
      {900, 10, Info{}, {"callDBus FocusResult(, ) ok"}},
  };
  for (const Case& c : cases) {
    logs_.Clear();
    auto [got, took] = TimedFocus(*b, c.x, c.y);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.x;
    // Far under the 30 s report wait, so the report ended the wait.
    EXPECT_LT(took, seconds(15)) << c.x;
    // Scripting set up on the first call supplies the interface, so each focus uses the KWin 6
    // names only.
    Lines want = {"call org.kde.kwin.Scripting.unloadScript(zorvik-focusat)",
                  "call org.kde.kwin.Scripting.loadScript(" + FocusFile() + ", zorvik-focusat) mode=0600",
                  "call org.kde.kwin.Script.run()"};
    want.insert(want.end(), c.record.begin(), c.record.end());
    EXPECT_TRUE(WaitInOrder(*kwin, want)) << c.x;
    auto focused = logs_.Find("window/kde: focused");
    ASSERT_TRUE(focused) << c.x;
    EXPECT_EQ(focused->Attr("x"), std::to_string(c.x));
    // Empty for the no-window case, as the report carried no class.
    EXPECT_EQ(focused->Attr("app"), c.want.app_id);
  }
  // Scripting was set up on the way (the bus name and callback object exist) and stays.
  EXPECT_FALSE(logs_.Find("window/kde: scripting torn down"));
  EXPECT_TRUE(std::filesystem::exists(ActiveScript()));
  EXPECT_TRUE(std::filesystem::exists(FocusFile()));  // replaced by the next call, not removed
  // Loaded once for all three calls: EnsureScriptingLocked does nothing while scripting is active.
  EXPECT_EQ(CountOf(kwin->Record(), "call org.kde.kwin.Scripting.loadScript(" + ActiveScript() +
                                        ", zorvik-activewindow) mode=0600"),
            1u);
}

TEST_F(KdeFocusTest, NoReportWaitsItsTimeAndGivesNothing) {
  auto kwin = Kwin({.state = kDesktop, .faults = R"({"callDBus.FocusResult": "drop"})"});
  auto b = Open();
  ASSERT_TRUE(b);
  auto [got, took] = TimedFocus(*b, 100, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Info{});
  // Default options give a 400 ms report wait. With no report, SleepUntil runs to its end.
  EXPECT_GE(took, milliseconds(400));
  auto silent = logs_.Find("window/kde: focus script did not report back");
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->level, log::Level::kDebug);
  EXPECT_EQ(silent->Attr("y"), "10");
  // The script still raised and activated the window; stop is called before the wait.
  EXPECT_TRUE(WaitInOrder(*kwin, {"raise Krita", "activate Krita", "call org.kde.kwin.Script.stop()"}));
}

// Both loadScript interfaces fail, so the set-up inside FocusAt fails too. FocusAt then has no
// interface and tries both itself.
TEST_F(KdeFocusTest, EveryInterfaceFailingIsAnError) {
  auto kwin = Kwin(
      {.state = kDesktop,
       .faults =
           R"({"org.kde.kwin.Scripting.loadScript": "error", "org.kde.KWin.Scripting.loadScript": "error"})"});
  auto b = Open();
  ASSERT_TRUE(b);
  auto [got, took] = TimedFocus(*b, 100, 10);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("kwin focus script: ")) << got.error().Text();
  // The last attempt's error is kept inside the "kwin focus script" wrap.
  EXPECT_NE(got.error().Text().find("the stand-in refuses"), std::string::npos) << got.error().Text();
  EXPECT_TRUE(
      InOrder(kwin->Record(),
              {"call org.kde.kwin.Scripting.loadScript(" + FocusFile() + ", zorvik-focusat) mode=0600",
               "call org.kde.KWin.Scripting.loadScript(" + FocusFile() + ", zorvik-focusat) mode=0600"}));
  // A run that fails counts the same.
  ASSERT_TRUE(kwin->SetFaults(R"({"org.kde.kwin.Script.run": "error", "org.kde.KWin.Script.run": "error"})"));
  // Now loadScript works but run fails. The set-up retries, unloads after its failed run and fails
  // again, and each focus attempt fails at run.
  auto [run_failed, took2] = TimedFocus(*b, 100, 10);
  ASSERT_FALSE(run_failed);
  EXPECT_TRUE(run_failed.error().Text().starts_with("kwin focus script: ")) << run_failed.error().Text();
}

TEST_F(KdeFocusTest, WithTheNameHeldElsewhereTheWindowIsStillRaisedButNothingReports) {
  auto kwin = Kwin();
  auto other = ostrand::Connect(bus_.UnixAddress());
  ASSERT_TRUE(other);
  // The name is taken without queueing by another connection, so the back-end's own request finds
  // it held.
  ASSERT_EQ((*other)->RequestName("com.zorvik.Window", ostrand::kNameFlagDoNotQueue),
            ostrand::kRequestNameReplyPrimaryOwner);
  auto b = Open();
  ASSERT_TRUE(b);
  auto [got, took] = TimedFocus(*b, 100, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Info{});
  // There is no name to report to, so nothing reports and FocusAt waits its full 400 ms.
  EXPECT_GE(took, milliseconds(400));
  auto failed = logs_.Find("window/kde: scripting setup failed, will use fallbacks");
  ASSERT_TRUE(failed);
  // Reply 3 is the D-Bus "exists" answer to a do-not-queue request for a name held elsewhere.
  EXPECT_EQ(failed->Attr("error"), "could not acquire com.zorvik.Window (reply=3)");
  EXPECT_TRUE(WaitInOrder(*kwin, {"raise Krita", "activate Krita", "call org.kde.kwin.Script.stop()"}));
  // No FocusResult line at all: without a name the script's report never reached the bus.
  for (const auto& line : kwin->Record()) EXPECT_EQ(line.find("FocusResult"), std::string::npos) << line;
  (*other)->Close();
}

TEST_F(KdeFocusTest, TheReportWaitAndThePollingRunOnTheGivenClock) {
  auto kwin = Kwin({.state = kDesktop, .faults = R"({"callDBus.FocusResult": "drop"})"});
  testing::ManualClock clock;
  auto o = Options();
  // Polling, the report wait and the deadlines all run on this clock.
  o.clock = &clock;
  auto b = Open(o);
  ASSERT_TRUE(b);
  std::atomic<bool> done = false;
  std::optional<Result<Info>> got;
  std::jthread focus([&] {
    got = dynamic_cast<Focuser*>(b.get())->FocusAt(100, 10);
    done = true;
  });
  // The report never comes: FocusAt sleeps on the clock, however long the real wait.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // 600 ms of real time is longer than the 400 ms wait, yet FocusAt still waits because the clock
  // has not moved.
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_FALSE(done);
  // 400 ms reaches the report wait's end, so FocusAt returns empty.
  clock.Advance(milliseconds(400));
  focus.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, Info{});

  // Watch reads again only when the clock has passed the poll interval.
  KdeWatcher w(*b);
  // FocusAt left scripting set up, so the watch's first reading already has Krita's report.
  ASSERT_TRUE(w.WaitLast(Window("Krita", "krita", "5.2.2")));
  // The watch is asleep on the clock; the focus thread was joined, so it is the only sleeper.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  ASSERT_EQ(kwin->Activate("0"), 1);
  ASSERT_TRUE(kwin->WaitFor("callDBus ActiveWindowChanged(Gimp, gimp) ok"));
  std::this_thread::sleep_for(milliseconds(600));
  // Gimp's report arrived, but the watch has not read since the clock stood still.
  EXPECT_EQ(w.Got().size(), 1u);
  // 200 ms is the poll interval, enough to wake the watch for its next reading.
  clock.Advance(milliseconds(200));
  EXPECT_TRUE(w.WaitLast(Window("Gimp", "gimp")));
}

// ---- Time limits ----

TEST_F(KdeFocusTest, AStalledKWinHoldsNeitherCloseNorFocusAtPastTheLimits) {
  // Every KWin call may take 20 s; FocusAt has 1 s for everything before its report wait.
  auto kwin = Kwin(
      {.state = kDesktop,
       .faults =
           R"({"org.kde.kwin.Scripting.loadScript": "stall", "org.kde.KWin.Scripting.loadScript": "stall"})"});
  auto o = Options();
  // One KWin call may take 20 s, longer than the test allows; FocusAt's 1 s deadline must end the
  // stalled call first.
  o.kwin_call_limit = seconds(20);
  o.focus_limit = seconds(1);
  auto b = Open(o);
  ASSERT_TRUE(b);
  // The watch's set-up holds mu_ while its stalled loadScript waits up to the call limit.
  KdeWatcher w(*b);
  ASSERT_TRUE(kwin->WaitFor("call org.kde.kwin.Scripting.loadScript(" + ActiveScript() +
                            ", zorvik-activewindow) mode=0600"));
  // The watch's set-up holds the back-end while KWin does not answer: FocusAt gives up on it at
  // its deadline, and its own calls end there too.
  auto [got, took] = TimedFocus(*b, 100, 10);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("kwin focus script: ")) << got.error().Text();
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, seconds(5));

  auto start = std::chrono::steady_clock::now();
  // Close cancels the back-end's life first, which ends the watch's stalled call, and only then
  // takes mu_. Without that order Close would wait the full 20 s.
  EXPECT_TRUE(b->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  // Watch sees the back-end closed and returns success rather than kCanceled.
  EXPECT_TRUE(w.Stop());  // a watch ended by Close gives no error
  auto after = b->ActiveWindow();
  ASSERT_FALSE(after);
  // closed_ is checked under mu_ before any reading.
  EXPECT_EQ(after.error().Text(), "window/kde: backend closed");
  auto focus_after = dynamic_cast<Focuser*>(b.get())->FocusAt(1, 1);
  ASSERT_FALSE(focus_after);
  // FocusAt checks the atomic closed_flag_, never waiting for mu_.
  EXPECT_EQ(focus_after.error().Text(), "no D-Bus connection");
}

TEST_F(KdeFocusTest, FocusAtsOwnStalledCallsEndAtItsDeadline) {
  // Here loadScript answers and run stalls. The set-up FocusAt starts runs under its deadline and
  // stalls at run until 1 s is gone.
  auto kwin = Kwin({.state = kDesktop,
                    .faults = R"({"org.kde.kwin.Script.run": "stall", "org.kde.KWin.Script.run": "stall"})"});
  auto o = Options();
  o.kwin_call_limit = seconds(20);
  o.focus_limit = seconds(1);
  auto b = Open(o);
  ASSERT_TRUE(b);
  auto [got, took] = TimedFocus(*b, 100, 10);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("kwin focus script: ")) << got.error().Text();
  // The set-up's stalled run and the later calls end together at the 1 s deadline.
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, seconds(5));
}

// A session bus that stops answering (stopped by a signal) while FocusAt takes the service name
// and asks who owns KWin's: those questions end at FocusAt's deadline with the rest.
TEST_F(KdeFocusTest, AStalledBusHoldsFocusAtOnlyUntilItsDeadline) {
  auto kwin = Kwin({.state = kDesktop});
  auto o = Options();
  o.kwin_call_limit = seconds(20);
  o.focus_limit = seconds(1);
  auto b = Open(o);
  ASSERT_TRUE(b);
  // Stopping the daemon stalls every bus call, including RequestName and GetNameOwner, which
  // FocusAt bounds by its deadline.
  ASSERT_EQ(::kill(bus_.Pid(), SIGSTOP), 0);
  std::atomic<bool> done = false;
  std::optional<std::pair<Result<Info>, Duration>> focus;
  std::jthread focuser([&] {
    focus.emplace(TimedFocus(*b, 100, 10));
    done = true;
  });
  // 5 s of real time, well past the 1 s deadline, before the test counts FocusAt as stuck.
  const bool in_time = testing::WaitFor([&] { return done.load(); }, seconds(5));
  ::kill(bus_.Pid(), SIGCONT);  // lets a FocusAt that waits on the bus go on, so it can be joined
  focuser.join();
  EXPECT_TRUE(in_time) << "FocusAt waited on the bus past its deadline";
  ASSERT_TRUE(focus);
  // Every call failed at the deadline, so FocusAt returns an error.
  EXPECT_FALSE(focus->first);
  EXPECT_GE(focus->second, milliseconds(900));
  EXPECT_LT(focus->second, seconds(5));
}

TEST_F(KdeTest, AHungKdotoolIsKilledAtItsLimitOrByClose) {
  auto kwin = Kwin();
  // exec replaces the shell with sleep, so ending the process ends the sleep itself.
  Shim("kdotool", "exec sleep 60\n");
  auto o = Options();
  // 300 ms lets RunProcess kill kdotool quickly. The failed run gives an empty reading, not an
  // error.
  o.kdotool_limit = milliseconds(300);
  auto b = Open(o);
  ASSERT_TRUE(b);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(b->ActiveWindow(), Info{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  b->Close();

  o.kdotool_limit = seconds(30);
  auto slow = Open(o);
  ASSERT_TRUE(slow);
  std::optional<Result<Info>> reading;
  // Counted before the reading starts: its kdotool may be running before this thread goes on.
  const size_t runs = ShimCalls("kdotool").size();
  // The reading holds mu_ while kdotool runs for up to 30 s.
  std::jthread reader([&] { reading = slow->ActiveWindow(); });
  // The shim logs before it sleeps, so a new log line means this run has started.
  ASSERT_TRUE(testing::WaitFor([&] { return ShimCalls("kdotool").size() > runs; }, seconds(10)));
  start = std::chrono::steady_clock::now();
  // Close cancels the back-end's life, which is the process context, before waiting for mu_. The
  // kdotool run ends at once instead of after 30 s.
  EXPECT_TRUE(slow->Close());
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  ASSERT_TRUE(reading && *reading);
  // The killed run counts as a failure, so the reading is empty.
  EXPECT_EQ(**reading, Info{});
}

// ---- The choice of back-end ----

TEST_F(KdeTest, AKdeSessionGetsThisBackend) {
  auto kwin = Kwin();
  // Each variable is saved and put back right after New, so an assertion failing later cannot leak
  // this session's environment.
  const std::string_view names[] = {env::kDbusSessionBusAddress, env::kWaylandDisplay,
                                    env::kXdgCurrentDesktop, env::kSwaySock, env::kHyprlandInstanceSignature};
  std::vector<std::optional<std::string>> old;
  for (auto n : names) old.push_back(env::Lookup(n));
  env::Set(env::kDbusSessionBusAddress, bus_.UnixAddress());
  // The session bus is the private one, in a KDE session on Wayland, with the Sway and Hyprland
  // variables unset.
  env::Set(env::kWaylandDisplay, "wayland-zorvik-test");
  env::Set(env::kXdgCurrentDesktop, "KDE");
  env::Unset(env::kSwaySock);
  env::Unset(env::kHyprlandInstanceSignature);
  auto b = New(Options::FromEnvironment());
  for (size_t i = 0; i < old.size(); ++i) Restore(names[i], old[i]);
  ASSERT_NE(b, nullptr);
  // The chosen back-end must also be a Focuser, as KdeBackend is.
  EXPECT_NE(dynamic_cast<Focuser*>(b.get()), nullptr);
  auto chosen = logs_.Find("window: using KDE KWin backend");
  ASSERT_TRUE(chosen);
  // The choice is logged at info level.
  EXPECT_EQ(chosen->level, log::Level::kInfo);
  EXPECT_TRUE(b->Close());
}

}  // namespace
}  // namespace zorvik::window
