// The engine over a daemon double: the order of the daemon calls in a commit and a close, the
// focus wait and its time limit, restore and reinstate outcomes, the instance bookkeeping, the
// records, and Address over address files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "ostrand/traits.h"
#include "src/base/env.h"
#include "src/input/ibus/ibus.h"
#include "testing/ibus_daemon.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvik::input::ibus {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::LogCapture;

// This text must never show up in logs or error messages. Its trailing bytes make its character
// count differ from its byte count.
constexpr char kMarker[] = "hunter2-\xF0\x9F\x94\x91";  // 9 characters

// Records each call in order and returns injected errors. It keeps the global engine name, which
// starts as "xkb:us::eng". set_error fails only switches to kEngineName and restore_error fails
// only switches to anything else, so a switch and its restore can fail separately. on_set runs
// after a successful set and stands in for the daemon reacting to it.
class FakeDaemon final : public Daemon {
 public:
  Status Close() override {
    Note("close");
    return close_error ? Status(Fail(*close_error)) : Status();
  }
  Status Commit(std::string_view instance, const ostrand::Value& text) override {
    Note("commit " + std::string(instance));
    committed.push_back(text);
    return commit_error ? Status(Fail(*commit_error)) : Status();
  }
  Result<std::string> GlobalEngine() override {
    Note("global");
    if (global_error) return Fail(*global_error);
    std::lock_guard lock(mu);
    return global;
  }
  Status RegisterComponent(const ostrand::Value&) override { return {}; }
  Status Reinstate(std::string_view name) override {
    Note("reinstate " + std::string(name));
    return reinstate_error ? Status(Fail(*reinstate_error)) : Status();
  }
  Status SetGlobalEngine(std::string_view name) override {
    Note("set " + std::string(name));
    if (set_error && name == kEngineName) return Fail(*set_error);
    if (restore_error && name != kEngineName) return Fail(*restore_error);
    {
      std::lock_guard lock(mu);
      global = std::string(name);
    }
    if (on_set) on_set(name);
    return {};
  }

  // Copies under the lock, because committer and daemon-side threads also add calls.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::string global = "xkb:us::eng";
  std::vector<ostrand::Value> committed;
  std::optional<std::string> close_error, commit_error, global_error, reinstate_error, set_error,
      restore_error;
  std::function<void(std::string_view)> on_set;

 private:
  void Note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
};

// Wires an engine to a fresh FakeDaemon with a short focus timeout. The daemon pointer stays valid
// for as long as engine owns the daemon.
struct Fixture {
  explicit Fixture(std::chrono::milliseconds focus = 300ms) {
    auto d = std::make_unique<FakeDaemon>();
    daemon = d.get();
    EngineOptions o;
    o.focus_timeout = focus;
    engine = std::make_unique<Engine>(std::move(d), o);
  }
  FakeDaemon* daemon;
  std::unique_ptr<Engine> engine;
};

// The text of a committed IBusText record.
std::string TextOf(const ostrand::Value& record) {
  // An IBusText record unpacks as class name, attributes, text and an attribute-list variant; the
  // text is item 2.
  std::tuple<std::string, std::map<std::string, ostrand::Any>, std::string, ostrand::Variant> t;
  EXPECT_TRUE(ostrand::StoreValue(record, t).has_value());
  EXPECT_EQ(std::get<0>(t), "IBusText");
  return std::get<2>(t);
}

TEST(EngineCommitTest, SwitchesWaitsForFocusCommitsAndRestores) {
  Fixture f;
  LogCapture logs;
  // The daemon creates an instance and focuses it from its own thread once zorvik is global.
  std::jthread daemon_side;
  // Only the switch to kEngineName starts the daemon side; the restore's set returns at once.
  f.daemon->on_set = [&](std::string_view name) {
    if (name != kEngineName) return;
    // Runs on its own thread after a delay, so Commit is already blocked in WaitForFocus when
    // SetFocus wakes it.
    daemon_side = std::jthread([&] {
      std::this_thread::sleep_for(30ms);
      auto path = f.engine->CreateInstance(kEngineName);
      ASSERT_TRUE(path.has_value());
      f.engine->SetFocus(*path, "gedit");
    });
  };
  ASSERT_TRUE(f.engine->Commit("\xE4\xBD\xA0\xE5\xA5\xBD").has_value()) << logs.Dump();
  // Expected order: read, switch, commit to the first instance, then restore the engine read at
  // the start.
  EXPECT_EQ(f.daemon->Calls(),
            (std::vector<std::string>{"global", "set zorvik", "commit /app/zorvik/IBus/Engine/1",
                                      "set xkb:us::eng"}));
  ASSERT_EQ(f.daemon->committed.size(), 1u);
  EXPECT_EQ(TextOf(f.daemon->committed[0]), "\xE4\xBD\xA0\xE5\xA5\xBD");
  auto switching =
      logs.Find("ibus: switching the input method to type characters the keyboard layout cannot produce");
  ASSERT_TRUE(switching.has_value());
  EXPECT_EQ(switching->Attr("replacing"), "xkb:us::eng");
  // The log records the committed text's character count, here 2, and not its 6 bytes.
  EXPECT_EQ(logs.Find("ibus: committed text")->Attr("chars"), "2");
  EXPECT_EQ(logs.Find("ibus: restored the input method that was active")->Attr("engine"), "xkb:us::eng");
}

// With kEngineName already global there is no switch, the focus set beforehand is kept, and no
// restore follows.
TEST(EngineCommitTest, AlreadyGlobalUsesTheRecordedFocusAtOnce) {
  Fixture f;
  f.daemon->global = kEngineName;
  auto path = f.engine->CreateInstance(kEngineName);
  f.engine->SetFocus(*path, "");
  ASSERT_TRUE(f.engine->Commit("x").has_value());
  EXPECT_EQ(f.daemon->Calls(), (std::vector<std::string>{"global", "commit /app/zorvik/IBus/Engine/1"}));
}

// Each case runs on a fresh fixture. It checks the error text and the daemon calls, and that no
// part of the marker reached the log.
TEST(EngineCommitTest, Failures) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::string want;
    std::vector<std::string> want_calls;
  };
  // The switch-refused case still expects a restore set, since a switch that timed out may have
  // taken effect. The focus case waits out the full 300ms.
  const std::vector<Case> cases = {
      {"global engine unreadable",
       [](Fixture& f) { f.daemon->global_error = "No global engine."; },
       "cannot read which input method is active, and switching without a way back would leave the session "
       "changed: "
       "No global engine.",
       {"global"}},
      // A focus recorded before the switch belongs to the previous engine's time and is forgotten.
      {"no focus within the limit",
       [](Fixture& f) { f.engine->SetFocus(*f.engine->CreateInstance(kEngineName), ""); },
       "no application took input-method focus within 300ms, so there is nothing to type into",
       {"global", "set zorvik", "set xkb:us::eng"}},
      {"switch refused, and undone in case it happened",
       [](Fixture& f) { f.daemon->set_error = "timed out"; },
       "cannot make zorvik the active ibus engine: timed out",
       {"global", "set zorvik", "set xkb:us::eng"}},
      {"commit fails",
       [](Fixture& f) {
         // Here on_set focuses a new instance synchronously during the switch, so the wait finds
         // focus at once and the send is what fails.
         f.daemon->commit_error = "dbus: connection closed by user";
         f.daemon->on_set = [&f](std::string_view name) {
           if (name == kEngineName) f.engine->SetFocus(*f.engine->CreateInstance(kEngineName), "");
         };
       },
       "cannot commit 9 characters through ibus: dbus: connection closed by user",
       {"global", "set zorvik", "commit /app/zorvik/IBus/Engine/1", "set xkb:us::eng"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    LogCapture logs;
    // The "9 characters" in the expected message comes from CountText's count of the marker.
    auto committed = f.engine->Commit(kMarker);
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().Text(), c.want);
    std::vector<std::string> calls = f.daemon->Calls();
    EXPECT_EQ(calls, c.want_calls);
    // Only the length of the text may be reported; its own bytes must not appear in any log
    // record.
    EXPECT_EQ(logs.Dump().find("hunter2"), std::string::npos);
  }
}

// Only the restore fails. Commit still succeeds because the text was delivered, and the failure is
// a warning carrying the engine and the error.
TEST(EngineCommitTest, FailedRestoreIsAWarningAndTheCommitStands) {
  Fixture f;
  f.daemon->restore_error = "daemon gone";
  f.daemon->on_set = [&](std::string_view name) {
    if (name == kEngineName) f.engine->SetFocus(*f.engine->CreateInstance(kEngineName), "");
  };
  LogCapture logs;
  EXPECT_TRUE(f.engine->Commit("x").has_value());
  auto rec = logs.Find("ibus: cannot restore the input method that was active, so Zorvik stays selected");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->level, log::Level::kWarn);
  EXPECT_EQ(rec->Attr("engine"), "xkb:us::eng");
  EXPECT_EQ(rec->Attr("error"), "daemon gone");
}

// Empty text returns before reading the global engine, so the daemon sees no call at all.
TEST(EngineCommitTest, EmptyTextDoesNothing) {
  Fixture f;
  EXPECT_TRUE(f.engine->Commit("").has_value());
  EXPECT_TRUE(f.daemon->Calls().empty());
}

// The result of Close is the close status alone. A failing reinstate still leaves Close
// successful, and a close error is returned even though reinstate succeeded.
TEST(EngineCloseTest, Outcomes) {
  struct Case {
    std::string name;
    std::function<void(FakeDaemon&)> setup;
    std::vector<std::string> want_calls;
    std::string want_log;
    log::Level level;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"puts the previous engine back",
       [](FakeDaemon&) {},
       {"global", "close", "reinstate xkb:us::eng"},
       "ibus: put the session's input method back after unregistering",
       log::Level::kInfo,
       ""},
      {"reinstate fails",
       [](FakeDaemon& d) { d.reinstate_error = "ibus kept \"a\" rather than \"b\""; },
       {"global", "close", "reinstate xkb:us::eng"},
       "ibus: cannot put the session's input method back after unregistering",
       log::Level::kWarn,
       ""},
      {"its own engine still selected",
       [](FakeDaemon& d) { d.global = kEngineName; },
       {"global", "close"},
       "ibus: Zorvik was still the active input method at shutdown, so the session is left with none "
       "selected",
       log::Level::kWarn,
       ""},
      {"global engine unreadable",
       [](FakeDaemon& d) { d.global_error = "No global engine."; },
       {"global", "close"},
       "ibus: cannot read the input method to put back after unregistering",
       log::Level::kDebug,
       ""},
      {"connection close error is the result",
       [](FakeDaemon& d) { d.close_error = "close failed"; },
       {"global", "close", "reinstate xkb:us::eng"},
       "ibus: put the session's input method back after unregistering",
       log::Level::kInfo,
       "close failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(*f.daemon);
    LogCapture logs;
    auto closed = f.engine->Close();
    EXPECT_EQ(closed.has_value(), c.want_error.empty());
    if (!closed) {
      EXPECT_EQ(closed.error().Text(), c.want_error);
    }
    EXPECT_EQ(f.daemon->Calls(), c.want_calls);
    auto rec = logs.Find(c.want_log);
    ASSERT_TRUE(rec.has_value()) << logs.Dump();
    EXPECT_EQ(rec->level, c.level);
    // The second close does nothing.
    EXPECT_TRUE(f.engine->Close().has_value());
    // No new daemon calls show that the second Close returned at the closed_ check.
    EXPECT_EQ(f.daemon->Calls(), c.want_calls);
  }
}

// Close must wait on commit_mu_ until the commit gives up on focus and has restored the engine.
TEST(EngineCloseTest, WaitsForACommitInProgress) {
  // A 400ms focus limit leaves Close time to start while the commit is still waiting.
  Fixture f(400ms);
  std::atomic<bool> commit_done = false;
  std::jthread committer([&] {
    (void)f.engine->Commit("x");  // waits for focus that never comes
    commit_done = true;
  });
  while (f.daemon->Calls().size() < 2) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(f.engine->Close().has_value());
  // The committer notes its return only after Commit gave it back, which may come a moment after
  // Close returned; the daemon's calls below show the order itself.
  committer.join();
  EXPECT_TRUE(commit_done.load());
  std::vector<std::string> calls = f.daemon->Calls();
  ASSERT_GE(calls.size(), 4u);
  // Full expected sequence: global, set zorvik, set xkb:us::eng, global, close, reinstate
  // xkb:us::eng. Close reads the restored engine and then reinstates it.
  EXPECT_EQ(calls[2], "set xkb:us::eng");  // the commit's restore came before the close
  EXPECT_EQ(calls[4], "close");
}

TEST(EngineInstanceTest, NumberingRefusalAndFocusBookkeeping) {
  Fixture f;
  EXPECT_EQ(f.engine->CreateInstance(kEngineName), "/app/zorvik/IBus/Engine/1");
  EXPECT_EQ(f.engine->CreateInstance(kEngineName), "/app/zorvik/IBus/Engine/2");
  auto other = f.engine->CreateInstance("xkb:us::eng");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), "no engine named xkb:us::eng");
  EXPECT_TRUE(f.engine->HasInstance("/app/zorvik/IBus/Engine/2"));
  EXPECT_FALSE(f.engine->HasInstance("/app/zorvik/IBus/Engine/3"));

  // Focus on 1, then 2 without a focus-out of 1; a focus-out of 1 then changes nothing.
  f.daemon->global = kEngineName;
  // With kEngineName global, Commit skips both the switch and ForgetFocus, so the focus set here
  // is used at once.
  f.engine->SetFocus("/app/zorvik/IBus/Engine/1", "");
  f.engine->SetFocus("/app/zorvik/IBus/Engine/2", "");
  f.engine->ClearFocus("/app/zorvik/IBus/Engine/1");
  ASSERT_TRUE(f.engine->Commit("x").has_value());
  EXPECT_EQ(f.daemon->Calls().back(), "commit /app/zorvik/IBus/Engine/2");
  // Destroying the focused instance leaves no focus.
  f.engine->DropInstance("/app/zorvik/IBus/Engine/2");
  EXPECT_FALSE(f.engine->HasInstance("/app/zorvik/IBus/Engine/2"));
  // With no focus left, the commit waits out the 300ms limit and fails.
  auto unfocused = f.engine->Commit("x");
  ASSERT_FALSE(unfocused.has_value());
  EXPECT_TRUE(unfocused.error().Text().starts_with("no application took input-method focus"));

  // Close clears the instances and refuses new ones afterwards.
  ASSERT_TRUE(f.engine->Close().has_value());
  auto closed = f.engine->CreateInstance(kEngineName);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "the ibus connection is closed");
  EXPECT_FALSE(f.engine->HasInstance("/app/zorvik/IBus/Engine/1"));
}

// The IBusText record carries an IBusAttrList variant with an empty attribute array. The component
// record has string fields 2 to 9, and field 11 holds the engine descriptions, one here.
TEST(RecordsTest, TextAndComponentLayouts) {
  ostrand::Value text = NewText("\xE2\x9C\x93");
  EXPECT_EQ(ostrand::SignatureOf(text)->String(), "(sa{sv}sv)");
  std::tuple<std::string, std::map<std::string, ostrand::Any>, std::string, ostrand::Variant> t;
  ASSERT_TRUE(ostrand::StoreValue(text, t).has_value());
  EXPECT_EQ(std::get<3>(t).Sig().String(), "(sa{sv}av)");
  EXPECT_EQ(std::get<3>(t).String(), "@(sa{sv}av) (\"IBusAttrList\", {}, [],)");

  // The version is passed explicitly, so the expected fields do not depend on the build's own
  // version.
  ostrand::Value component = NewComponent(kComponentName, kEngineName, "Zorvik", "1.2.3");
  EXPECT_EQ(ostrand::SignatureOf(component)->String(), "(sa{sv}ssssssssavav)");
  const ostrand::Record& rec = component.Get<ostrand::Record>();
  std::vector<std::string> texts;
  for (size_t i = 2; i < 10; ++i) texts.push_back(rec.fields[i].Get<std::string>());
  EXPECT_EQ(texts, (std::vector<std::string>{"org.freedesktop.IBus.Zorvik", "Zorvik remote text input",
                                             "1.2.3", "MIT", "The Zorvik developers",
                                             "https://zorvik.invalid", "", "zorvik"}));
  const auto& engines = rec.fields[11].Get<ostrand::Array>().items;
  ASSERT_EQ(engines.size(), 1u);
  const ostrand::Variant& desc = engines[0].Get<ostrand::Variant>();
  EXPECT_EQ(desc.Sig().String(), "(sa{sv}ssssssssussssssss)");
  EXPECT_EQ(desc.String(),
            "@(sa{sv}ssssssssussssssss) (\"IBusEngineDesc\", {}, \"zorvik\", \"Zorvik\", \"Types text sent "
            "from a paired "
            "device\", \"en\", \"MIT\", \"The Zorvik developers\", \"\", \"default\", 0, \"\", \"\", \"\", "
            "\"\", \"\", "
            "\"1.2.3\", \"\", \"\",)");
}

// ---- Address ----

using testing::ScopedEnv;

// A child process named ibus-daemon supplies a live daemon PID. The test's own PID stands for a
// process that exists under another name.
TEST(AddressTest, Cases) {
  zorvik::testing::TempDir tmp;
  namespace fs = std::filesystem;
  // A process whose name reads "ibus-daemon": a copy of sleep under that name.
  fs::path fake_daemon = tmp.path() / "ibus-daemon";
  // Copying sleep under that file name makes the exec'd process's comm read ibus-daemon, which is
  // what DaemonRunning checks.
  fs::copy_file("/bin/sleep", fake_daemon);
  pid_t live = ::fork();
  if (live == 0) {
    ::execl(fake_daemon.c_str(), "ibus-daemon", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(live, 0);
  std::this_thread::sleep_for(100ms);  // until exec has renamed it
  // This PID is alive but its comm is not ibus-daemon, so files naming it count as stale.
  const std::string self = std::to_string(::getpid());

  struct Case {
    std::string name;
    std::optional<std::string> ibus_address;
    std::vector<std::pair<std::string, std::string>> files;  // name, content ("/" for a directory)
    std::string want;                                        // address, or "!" + error
  };
  std::string dir;  // filled per case
  // In "b-live", the line "  IBUS_ADDRESS = x" keeps a trailing space in its trimmed key, so it is
  // ignored and the later IBUS_ADDRESS line wins. "IBUS_DAEMON_PID=x" parses to 0 and is stale. A
  // subdirectory, or a file holding only a PID, counts as no address file. A 70000-byte line after
  // valid lines makes the whole file unreadable.
  const std::vector<Case> cases = {
      {"IBUS_ADDRESS wins",
       "unix:path=/x",
       {{"a", "IBUS_ADDRESS=unix:path=/y\nIBUS_DAEMON_PID=" + std::to_string(live)}},
       "unix:path=/x"},
      {"IBUS_ADDRESS empty: the files count",
       "",
       {{"a", "IBUS_ADDRESS=unix:path=/y\nIBUS_DAEMON_PID=" + std::to_string(live)}},
       "unix:path=/y"},
      {"stale first, live second",
       std::nullopt,
       {{"a-stale", "IBUS_ADDRESS=unix:path=/old\nIBUS_DAEMON_PID=" + self},
        {"b-live", "# comment\n  IBUS_ADDRESS = x\nIBUS_ADDRESS=unix:path=/new,guid=1\nIBUS_DAEMON_PID=" +
                       std::to_string(live) + "\n"}},
       "unix:path=/new,guid=1"},
      {"name order decides between live files",
       std::nullopt,
       {{"b", "IBUS_ADDRESS=unix:path=/b\nIBUS_DAEMON_PID=" + std::to_string(live)},
        {"a", "IBUS_ADDRESS=unix:path=/a\nIBUS_DAEMON_PID=" + std::to_string(live)}},
       "unix:path=/a"},
      {"only stale files",
       std::nullopt,
       {{"a", "IBUS_ADDRESS=unix:path=/old\nIBUS_DAEMON_PID=" + self},
        {"b", "IBUS_ADDRESS=unix:path=/o\nIBUS_DAEMON_PID=x"}},
       "!every ibus address file in @ names a daemon that has exited"},
      {"no address in any file",
       std::nullopt,
       {{"sub", "/"}, {"a", "IBUS_DAEMON_PID=" + std::to_string(live)}},
       "!no ibus address file in @"},
      {"a line past 64 KiB skips the file",
       std::nullopt,
       {{"a", "IBUS_ADDRESS=unix:path=/a\nIBUS_DAEMON_PID=" + std::to_string(live) + "\n# " +
                  std::string(70000, 'x')}},
       "!no ibus address file in @"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate config directory per case keeps earlier cases' files out of later ones.
    fs::path config = tmp.path() / ("config" + std::to_string(n++));
    fs::path bus = config / "ibus" / "bus";
    fs::create_directories(bus);
    for (const auto& [name, content] : c.files) {
      if (content == "/") {
        fs::create_directories(bus / name);
      } else {
        zorvik::testing::WriteFile(bus / name, content);
      }
    }
    ScopedEnv env;
    env.Set("IBUS_ADDRESS", c.ibus_address);
    env.Set("XDG_CONFIG_HOME", config.string());
    auto addr = Address();
    if (c.want.starts_with("!")) {
      std::string want = c.want.substr(1);
      // The "@" in an expected error stands for that case's bus directory.
      want.replace(want.find('@'), 1, bus.string());
      ASSERT_FALSE(addr.has_value()) << *addr;
      EXPECT_EQ(addr.error().Text(), want);
    } else {
      ASSERT_TRUE(addr.has_value()) << addr.error().Text();
      EXPECT_EQ(*addr, c.want);
    }
  }

  // Without XDG_CONFIG_HOME the directory is under HOME; a missing one is an error.
  ScopedEnv env;
  env.Set("IBUS_ADDRESS", std::nullopt);
  // An empty XDG_CONFIG_HOME falls back to HOME. HOME points at a directory that does not exist,
  // so opening the bus directory fails.
  env.Set("XDG_CONFIG_HOME", "");
  env.Set("HOME", (tmp.path() / "nohome").string());
  auto addr = Address();
  ASSERT_FALSE(addr.has_value());
  EXPECT_TRUE(addr.error().Text().starts_with("cannot read the ibus address directory " +
                                              (tmp.path() / "nohome" / ".config" / "ibus" / "bus").string() +
                                              ": "))
      << addr.error().Text();

  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

}  // namespace
}  // namespace zorvik::input::ibus
