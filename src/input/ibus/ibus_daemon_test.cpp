// The engine against a real ibus-daemon on its own address, with HOME and XDG_CONFIG_HOME in a
// temporary directory (so Address reads the daemon's real address file) and a private session
// bus. A GDBus input-method client (testdata/ibus_test_client.c) creates an input context, takes
// focus and records what is committed to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ostrand/conn.h"
#include "src/base/env.h"
#include "src/input/ibus/ibus.h"
#include "testing/ibus_daemon.h"
#include "testing/log_capture.h"

namespace zorvik::input::ibus {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvik::testing::LogCapture;

// SetUp asks testing::TestDaemon::Start for a daemon and fails the test with the returned error
// text when none comes back. It keeps the daemon's address and pid for later comparisons and for
// signalling.
class IBusDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    daemon_ = testing::TestDaemon::Start(&err);
    ASSERT_NE(daemon_, nullptr) << err;
    address_ = daemon_->address();
    pid_ = daemon_->pid();
  }
  // Dropping the TestDaemon at the end of each test means no daemon or recorded state carries over
  // into the next test.
  void TearDown() override { daemon_.reset(); }

  std::string Gdbus(const std::string& method, std::vector<std::string> args = {}) {
    return daemon_->Gdbus(method, std::move(args));
  }
  std::string GlobalEngine() { return daemon_->GlobalEngine(); }
  // ASSERT_TRUE inside a void helper only leaves the helper and not the calling test. On failure,
  // the message prints whatever global engine the daemon reports instead of the expected keyboard
  // one.
  void SelectKeyboardEngine() { ASSERT_TRUE(daemon_->SelectKeyboardEngine()) << GlobalEngine(); }
  void StartClient() {
    std::string err;
    ASSERT_TRUE(daemon_->StartClient(&err)) << err;
  }
  std::string WaitCommitted(size_t lines) const { return daemon_->WaitCommitted(lines); }

  // The focus time-out stays at the 2000 ms default, while each bus call's deadline drops from
  // 5000 ms to 3000 ms. The reinstate settings keep their defaults.
  static EngineOptions Fast() {
    EngineOptions o;
    o.focus_timeout = 2000ms;
    o.call_limit = 3000ms;
    return o;
  }

  std::unique_ptr<testing::TestDaemon> daemon_;
  std::string address_;
  pid_t pid_ = -1;
};

// The address Address resolves must equal, byte for byte, the one the test daemon reports for
// itself.
TEST_F(IBusDaemonTest, AddressReadsTheDaemonsFile) {
  auto addr = Address();
  ASSERT_TRUE(addr.has_value()) << addr.error().Text();
  EXPECT_EQ(*addr, address_);
}

// Selecting "zorvik" by hand works only when the component is registered and the factory answers.
TEST_F(IBusDaemonTest, OpenRegistersTheComponentAndServesTheFactory) {
  // A known keyboard engine is selected first, so the session has a global engine before the
  // component is registered.
  SelectKeyboardEngine();
  LogCapture logs;
  auto engine = Engine::Open(Fast());
  ASSERT_TRUE(engine.has_value()) << engine.error().Text();
  auto rec = logs.Find("ibus: registered the Zorvik input-method engine");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Attr("engine"), "zorvik");
  EXPECT_EQ(rec->Attr("address"), address_);

  // Selecting zorvik from outside makes the daemon call CreateEngine on the factory. The first
  // instance Open hands out is numbered 1.
  Gdbus("SetGlobalEngine", {"zorvik"});
  std::string desc = Gdbus("GetGlobalEngine");
  // GetGlobalEngine returns the IBusEngineDesc built by NewComponent. Its leading fields appear in
  // construction order, ending with the empty icon, the "default" layout and rank 0.
  EXPECT_NE(
      desc.find("'IBusEngineDesc', @a{sv} {}, 'zorvik', 'Zorvik', 'Types text sent from a paired device', "
                "'en', 'MIT', 'The Zorvik developers', '', 'default', uint32 0"),
      std::string::npos)
      << desc;
  auto created = logs.Find("ibus: created an engine instance");
  ASSERT_TRUE(created.has_value()) << logs.Dump();
  EXPECT_EQ(created->Attr("instance"), "/app/zorvik/IBus/Engine/1");

  // Clearing the capture makes Find see only what Close logs.
  logs.Clear();
  EXPECT_TRUE((*engine)->Close().has_value());
  // Zorvik was made global by hand rather than by Commit, so there is no earlier engine to return
  // to. Close is expected to report, at warning level, that the session is left with none
  // selected.
  auto warned = logs.Find(
      "ibus: Zorvik was still the active input method at shutdown, so the session is left with none "
      "selected");
  ASSERT_TRUE(warned.has_value()) << logs.Dump();
  EXPECT_EQ(warned->level, log::Level::kWarn);
}

TEST_F(IBusDaemonTest, CommitTypesIntoTheFocusedClientAndRestores) {
  SelectKeyboardEngine();
  StartClient();
  LogCapture logs;
  auto engine = Engine::Open(Fast());
  ASSERT_TRUE(engine.has_value()) << engine.error().Text();
  // ASCII is mixed with multi-byte UTF-8 sequences, so the client's record must match the bytes
  // exactly.
  const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x80 \xE4\xBD\xA0\xE5\xA5\xBD";
  auto committed = (*engine)->Commit(text);
  ASSERT_TRUE(committed.has_value()) << committed.error().Text() << "\n" << logs.Dump();
  // The client writes one line per commit: the record's class name, a bar, then the committed
  // text.
  EXPECT_EQ(WaitCommitted(1), "IBusText|" + text + "\n");
  // After the commit, the global engine is back to the keyboard engine selected at the start, not
  // left on zorvik.
  EXPECT_EQ(GlobalEngine(), "xkb:us::eng");
  auto created = logs.Find("ibus: created an engine instance");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->Attr("instance"), "/app/zorvik/IBus/Engine/1");
  // Each successful commit logs exactly one restore, so one commit gives a count of 1.
  EXPECT_EQ(logs.Count("ibus: restored the input method that was active"), 1u);

  // A second text goes through a second switch.
  ASSERT_TRUE((*engine)->Commit("\xE2\x9C\x93").has_value());
  // The second commit adds a second line after the first, and the restore again leaves the
  // keyboard engine selected.
  EXPECT_EQ(WaitCommitted(2), "IBusText|" + text + "\nIBusText|\xE2\x9C\x93\n");
  EXPECT_EQ(GlobalEngine(), "xkb:us::eng");

  // A D-Bus string cannot hold U+0000: the commit fails cleanly and the switch is undone.
  auto with_nul = (*engine)->Commit(std::string_view("a\0b", 3));
  ASSERT_FALSE(with_nul.has_value());
  // The count in the message is the string_view's size, 3 for "a", NUL, "b". The global engine is
  // checked next to show the failed commit left no switch behind.
  EXPECT_TRUE(with_nul.error().Text().starts_with("cannot commit 3 characters through ibus: ")) << with_nul.error().Text();
  EXPECT_EQ(GlobalEngine(), "xkb:us::eng");

  // Clearing here limits the count below to the records logged by Close.
  logs.Clear();
  ASSERT_TRUE((*engine)->Close().has_value());
  EXPECT_EQ(logs.Count("ibus: put the session's input method back after unregistering"), 1u) << logs.Dump();
  EXPECT_EQ(GlobalEngine(), "xkb:us::eng");
  // Close returns success again on a second call.
  EXPECT_TRUE((*engine)->Close().has_value());  // the second close does nothing

  // After Close nothing is switched and nothing typed.
  auto after = (*engine)->Commit("x");
  // After Close, Commit stops at its first step of reading the active input method. It names that
  // step in its error, and the session's engine stays unchanged.
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(
      after.error().Text().starts_with("cannot read which input method is active, and switching without a "
                                       "way back would leave the session changed: "))
      << after.error().Text();
  EXPECT_EQ(GlobalEngine(), "xkb:us::eng");
}

// No keyboard engine is selected here, so the daemon has no global engine to read. Commit refuses
// instead of switching, the daemon still reports none, and Close still succeeds.
TEST_F(IBusDaemonTest, WithoutAGlobalEngineCommitRefusesToSwitch) {
  auto engine = Engine::Open(Fast());
  ASSERT_TRUE(engine.has_value()) << engine.error().Text();
  auto committed = (*engine)->Commit("x");
  ASSERT_FALSE(committed.has_value());
  EXPECT_TRUE(committed.error().Text().starts_with("cannot read which input method is active"))
      << committed.error().Text();
  EXPECT_NE(GlobalEngine().find("No global engine"), std::string::npos);
  EXPECT_TRUE((*engine)->Close().has_value());
}

// Stopping the daemon with SIGSTOP leaves every bus call without a reply. call_limit is cut to 400
// ms so each call ends at its deadline.
TEST_F(IBusDaemonTest, StoppedDaemonTimesOutInsteadOfHanging) {
  SelectKeyboardEngine();
  EngineOptions o = Fast();
  o.call_limit = 400ms;
  auto engine = Engine::Open(o);
  ASSERT_TRUE(engine.has_value()) << engine.error().Text();
  ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
  auto start = std::chrono::steady_clock::now();
  auto committed = (*engine)->Commit("x");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(committed.has_value());
  EXPECT_TRUE(committed.error().Is(kDeadlineExceeded)) << committed.error().Text();
  // Three seconds is well above the 400 ms deadline, so several timed-out calls still fit, yet it
  // stays under the 5 s default limit.
  EXPECT_LT(took, 3s);
  start = std::chrono::steady_clock::now();
  // Close's read of which engine to put back also meets the 400 ms deadline, so Close returns
  // within the same bound.
  EXPECT_TRUE((*engine)->Close().has_value());  // the reading of the engine to put back times out too
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::kill(pid_, SIGCONT);
}

// The factory and instance objects as any bus peer sees them: the engine's connection is the one
// unique name that appears on the bus when it opens.
TEST_F(IBusDaemonTest, ExportedObjectsAnswerAsAnIBusEngine) {
  // A separate probe connection lists the bus names before and after Open. A name missing from the
  // first list is taken as the engine's connection.
  auto probe = ostrand::Connect(address_);
  ASSERT_TRUE(probe.has_value()) << probe.error().Text();
  auto names = [&] {
    std::vector<std::string> list;
    EXPECT_TRUE((*probe)->BusObject().Call("org.freedesktop.DBus.ListNames", 0)->Store(list).has_value());
    return list;
  };
  std::vector<std::string> before = names();
  LogCapture logs;
  auto engine = Engine::Open(Fast());
  ASSERT_TRUE(engine.has_value()) << engine.error().Text();
  std::string own;
  for (const std::string& n : names()) {
    if (std::find(before.begin(), before.end(), n) == before.end()) own = n;
  }
  ASSERT_FALSE(own.empty());

  // The gdbus command line is run with a 10 s limit. Standard output and error are joined, and
  // trailing newlines are trimmed so whole replies compare exactly.
  auto call = [&](const std::string& path, const std::string& method, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"gdbus", "call", "-a", address_, "-d", own, "-o", path, "-m", method};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::Run(argv, 10000ms);
    std::string out = r.out + r.err;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::string factory = "/org/freedesktop/IBus/Factory";
  const std::string one = "/app/zorvik/IBus/Engine/1";
  struct Case {
    std::string path, method;
    std::vector<std::string> args;
    std::string want;  // the whole reply, or the error text after "GDBus.Error:"
  };
  // Order matters here. The rejected CreateEngine for another name uses no id, so the zorvik
  // instances come out as 1 and 2. The later calls target instance 1, and once Destroy drops it,
  // Enable finds no object at that path.
  const std::vector<Case> cases = {
      {factory,
       "org.freedesktop.IBus.Factory.CreateEngine",
       {"xkb:us::eng"},
       "org.freedesktop.DBus.Error.Failed: no engine named xkb:us::eng"},
      {factory,
       "org.freedesktop.IBus.Factory.CreateEngine",
       {"zorvik"},
       "(objectpath '/app/zorvik/IBus/Engine/1',)"},
      {factory,
       "org.freedesktop.IBus.Factory.CreateEngine",
       {"zorvik"},
       "(objectpath '/app/zorvik/IBus/Engine/2',)"},
      {one,
       "org.freedesktop.IBus.Engine.ProcessKeyEvent",
       {"uint32 97", "uint32 30", "uint32 0"},
       "(false,)"},
      {one,
       "org.freedesktop.IBus.Service.ProcessKeyEvent",
       {"uint32 97", "uint32 30", "uint32 0"},
       "(false,)"},
      {one, "org.freedesktop.IBus.Engine.SetCursorLocation", {"1", "2", "3", "4"}, "()"},
      {one, "org.freedesktop.IBus.Engine.SetSurroundingText", {"<'x'>", "uint32 0", "uint32 0"}, "()"},
      {one,
       "org.freedesktop.IBus.Service.FocusInId",
       {"/org/freedesktop/IBus/InputContext_9", "gedit"},
       "()"},
      {one,
       "org.freedesktop.DBus.Properties.Get",
       {"org.freedesktop.IBus.Engine", "ContentType"},
       "org.freedesktop.DBus.Error.UnknownProperty: no property ContentType on org.freedesktop.IBus.Engine"},
      {one, "org.freedesktop.DBus.Properties.GetAll", {"org.freedesktop.IBus.Engine"}, "(@a{sv} {},)"},
      {one,
       "org.freedesktop.DBus.Properties.Set",
       {"org.freedesktop.IBus.Engine", "ContentType", "<(uint32 0, uint32 0)>"},
       "()"},
      {one,
       "org.freedesktop.IBus.Engine.ProcessKeyEvent",
       {"uint32 97"},
       "org.freedesktop.DBus.Error.InvalidArgs: ProcessKeyEvent takes arguments of type \"uuu\", not \"u\""},
      {one,
       "org.freedesktop.IBus.Engine.Explode",
       {},
       "org.freedesktop.DBus.Error.UnknownMethod: Unknown / invalid method 'Explode'"},
      {one, "org.freedesktop.IBus.Engine.Destroy", {}, "()"},
      {one,
       "org.freedesktop.IBus.Engine.Enable",
       {},
       "org.freedesktop.DBus.Error.UnknownObject: no object at " + one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::string got = call(c.path, c.method, c.args);
    // Successful replies begin with "(" and must match whole. Anything else is an error name and
    // message, searched for after "GDBus.Error:".
    if (c.want.starts_with("(")) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_NE(got.find("GDBus.Error:" + c.want), std::string::npos) << got;
    }
  }
  // The FocusInId case is what gave instance 1 focus. The log carries that path and the client
  // name passed in.
  auto focus = logs.Find("ibus: an application took input-method focus");
  ASSERT_TRUE(focus.has_value());
  EXPECT_EQ(focus->Attr("instance"), one);
  EXPECT_EQ(focus->Attr("client"), "gedit");
  // Properties.Set on ContentType returns an empty reply, yet the engine only logs it as ignored.
  auto set = logs.Find("ibus: ignoring an engine property the daemon set");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->Attr("property"), "ContentType");

  // Close still succeeds while instance 2 is alive.
  ASSERT_TRUE((*engine)->Close().has_value());
  (void)(*probe)->Close();
}

}  // namespace
}  // namespace zorvik::input::ibus
