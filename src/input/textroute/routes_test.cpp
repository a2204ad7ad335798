// The routes over a fixed probe result: stand-in wtype and xdotool scripts on a temporary PATH,
// consent outcomes through a recording gate, the IBus route over engine doubles, and that no
// error or log record carries the typed text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "src/base/text.h"
#include "src/input/textroute/textroute.h"
#include "src/input/textroute/textroute_testing.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvik::input::textroute {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// What a test types: a marker that no error text or log line may contain.
constexpr char kMarker[] = "hunter2-\xF0\x9F\x94\x91";  // 9 characters, the last a key emoji

// Allowed always returns the fixed answer. Ask records each requested change in the public asks
// vector, so tests can check whether and what the router asked.
class RecordingGate final : public Gate {
 public:
  // The answer is built from allowed and answered, in that order.
  RecordingGate(bool allowed, bool answered) : answer_{allowed, answered} {}
  Answer Allowed() override { return answer_; }
  void Ask(Change change) override { asks.push_back(change); }
  std::vector<Change> asks;

 private:
  Answer answer_;
};

// An engine double: records commits and closes; commits fail while `fail` is set.
class FakeEngine final : public IBusEngine {
 public:
  // The text is recorded before any block or failure, so a failed commit still appears in commits.
  Result<void> Commit(std::string_view text) override {
    commits.emplace_back(text);
    // With block set, the commit flags in_commit and then parks until the test sets released. This
    // lets a test act while a commit is in progress.
    if (block) {
      std::unique_lock lock(mu);
      in_commit = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    // fail is checked after the block ends, so a held commit fails only once the test releases it.
    if (fail) return Fail("ibus commit failed");
    return {};
  }
  Result<void> Close() override {
    ++closes;
    if (close_fails) return Fail("ibus close failed");
    return {};
  }
  std::vector<std::string> commits;
  // The counter is atomic because Close can run on the test thread while Commit runs on another.
  std::atomic<int> closes = 0;
  bool fail = false;
  bool close_fails = false;
  bool block = false;
  std::mutex mu;
  std::condition_variable cv;
  bool in_commit = false;
  bool released = false;
};

class RoutesTest : public ::testing::Test {
 protected:
  // A stand-in tool: records its arguments (NUL-separated) and answers with the output and status.
  void Tool(const std::string& name, int status, const std::string& output, bool hang = false) {
    fs::path script = bin_ / name;
    // Each argument is written followed by a NUL, so arguments with spaces, quotes or newlines
    // survive intact. The output is wrapped in shell single quotes, so it must not itself contain
    // one.
    std::string body = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                       Record(name).string() + "'\nprintf '%s' '" + output + "'\n";
    // The 30-second sleep outlasts every bound in these tests, so only the router's kill ends the
    // script in time.
    if (hang) body += "/bin/sleep 30\n";
    body += "exit " + std::to_string(status) + "\n";
    testing::WriteFile(script, body);
    ::chmod(script.c_str(), 0755);
  }
  // The file exists only if the script ran, which tests use to show a helper was never started.
  fs::path Record(const std::string& name) const { return tmp_.path() / (name + ".args"); }
  std::vector<std::string> Args(const std::string& name) const {
    std::string raw = testing::ReadFile(Record(name));
    std::vector<std::string> args;
    size_t start = 0;
    // The raw record is split at each NUL. For example, "--\0x\0" gives {"--", "x"}. Bytes after
    // the last NUL would be dropped, but the script terminates every argument.
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\0') {
        args.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    return args;
  }

  // The helpers are shell scripts: on a loaded machine one that answers at once can still take
  // longer than a short limit to start, so only the test of a hanging helper sets a short one.
  std::unique_ptr<Routes> Make(Capabilities caps,
                               std::chrono::milliseconds helper_time_limit = std::chrono::seconds(20)) {
    Options o;
    // The probe is replaced by the fixed caps, so no environment, compositor or bus is consulted.
    o.probe = [caps] { return caps; };
    o.helper_time_limit = helper_time_limit;
    // Every open attempt is counted. When open_error_ is set the open fails; otherwise the engine
    // takes the next_engine_* flags as they stand at open time. It is kept in engines_ and
    // published through last_engine_ for a test on another thread.
    o.open_ibus = [this]() -> Result<std::shared_ptr<IBusEngine>> {
      ++opens_;
      if (open_error_) return Fail(*open_error_);
      auto e = std::make_shared<FakeEngine>();
      e->fail = next_engine_fails_;
      e->block = next_engine_blocks_;
      engines_.push_back(e);
      last_engine_ = e.get();
      return e;
    };
    return std::make_unique<Routes>(std::move(o));
  }

  void SetUp() override {
    fs::create_directories(bin_);
    // PATH holds only bin_, so a helper exists only if Tool wrote it. Without it the lookup fails
    // and the route counts as not installed.
    env_.Set("PATH", bin_.string());
  }

  testing::TempDir tmp_;
  fs::path bin_ = tmp_.path() / "bin";
  ScopedEnv env_;
  int opens_ = 0;
  std::optional<std::string> open_error_;
  bool next_engine_fails_ = false;
  bool next_engine_blocks_ = false;
  std::vector<std::shared_ptr<FakeEngine>> engines_;
  // The pointer is atomic because the test thread polls it while the typing thread sets it inside
  // open_ibus.
  std::atomic<FakeEngine*> last_engine_ = nullptr;
};

TEST_F(RoutesTest, HelpersGetExactlyTheirArguments) {
  Tool("wtype", 0, "");
  Tool("xdotool", 0, "");
  // The text contains "--", double quotes and non-ASCII bytes. Since it arrives after a "--"
  // argument, the helper cannot read any of it as an option.
  const std::string text = "caf\xC3\xA9 -- \"x\" \xE2\x9C\x93";
  {
    auto r = Make({.wayland = true, .virtual_keyboard = true});
    ASSERT_TRUE(r->Type(text).has_value());
    EXPECT_EQ(Args("wtype"), (std::vector<std::string>{"--", text}));
  }
  {
    auto r = Make({.x11 = true});
    ASSERT_TRUE(r->Type(text).has_value());
    EXPECT_EQ(Args("xdotool"), (std::vector<std::string>{"type", "--clearmodifiers", "--", text}));
  }
}

TEST_F(RoutesTest, OnlyTheFirstRouteIsUsed) {
  Tool("wtype", 0, "");
  auto r = Make({.wayland = true, .virtual_keyboard = true, .ibus = true});
  auto gate = std::make_shared<RecordingGate>(true, true);
  r->SetGate(gate);
  ASSERT_TRUE(r->Type("\xF0\x9F\x98\x80").has_value());
  EXPECT_TRUE(fs::exists(Record("wtype")));
  // wtype succeeds first, so the IBus engine is never opened and the gate is never asked.
  EXPECT_EQ(opens_, 0);  // consent given, yet the IBus route is never reached
  EXPECT_TRUE(gate->asks.empty());
}

TEST_F(RoutesTest, MissingHelperIsLoggedAndLeftOut) {
  LogCapture logs;
  auto r = Make({.wayland = true, .virtual_keyboard = true});
  EXPECT_FALSE(r->Available());
  auto rec = logs.Find("textroute: helper not installed");
  ASSERT_TRUE(rec.has_value()) << logs.Dump();
  EXPECT_EQ(rec->level, log::Level::kDebug);
  EXPECT_EQ(rec->Attr("helper"), "wtype");
  EXPECT_TRUE(rec->Attr("error").has_value());
  auto typed = r->Type("x");
  ASSERT_FALSE(typed.has_value());
  // With its only helper missing, no route exists and Type returns an UnsupportedError.
  EXPECT_NE(typed.error().As<UnsupportedError>(), nullptr);

  Tool("wtype", 0, "");
  // Once the script is written, the same Routes reports itself available without being rebuilt.
  EXPECT_TRUE(r->Available());  // the route list is rebuilt on every call
}

TEST_F(RoutesTest, FailingHelpers) {
  struct Case {
    std::string name;
    std::string tool;
    Capabilities caps;
    int status;
    std::string output;
    bool hang;
    std::string want;
    bool timeout;
  };
  const std::vector<Case> cases = {
      {"exit status and output",
       "wtype",
       {.wayland = true, .virtual_keyboard = true},
       3,
       "compositor said no",
       false,
       "cannot type 9 characters through wtype: exit status 3: compositor said no",
       false},
      {"no output",
       "xdotool",
       {.x11 = true},
       1,
       "",
       false,
       "cannot type 9 characters through xdotool: exit status 1: ",
       false},
      {"hangs past the limit",
       "xdotool",
       {.x11 = true},
       0,
       "started",
       true,
       "cannot type 9 characters through xdotool: killed after 500ms: i/o timeout: started",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tool(c.tool, c.status, c.output, c.hang);
    LogCapture logs;
    // Only the hanging case gets the 500ms limit, which its error names as "killed after 500ms".
    // It also satisfies Is(kTimeout).
    auto r = c.hang ? Make(c.caps, std::chrono::milliseconds(500)) : Make(c.caps);
    auto start = std::chrono::steady_clock::now();
    auto typed = r->Type(kMarker);
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().Text(), c.want);
    EXPECT_EQ(typed.error().Is(kTimeout), c.timeout);
    if (c.hang) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    const auto args = Args(c.tool);
    ASSERT_FALSE(args.empty());
    // The last argument must equal the text byte for byte, so the text reached the helper intact
    // even though the call failed.
    EXPECT_EQ(args.back(), kMarker);
    // The log may name the route and the character count, never the text itself.
    EXPECT_EQ(logs.Dump().find("hunter2"), std::string::npos) << logs.Dump();
    auto rec = logs.Find("textroute: typing text the layout cannot reach");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->Attr("route"), c.tool);
    EXPECT_EQ(rec->Attr("chars"), "9");
  }
}

TEST_F(RoutesTest, TextWithNulIsRefusedAndNothingRuns) {
  Tool("wtype", 0, "");
  auto r = Make({.wayland = true, .virtual_keyboard = true});
  // The five bytes count as five characters. The text is refused before anything is spawned, which
  // is why no record file appears.
  auto typed = r->Type(std::string_view("ab\0cd", 5));
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(
      typed.error().Text(),
      "cannot type 5 characters through wtype: the text holds the character U+0000, which cannot be handed "
      "to wtype");
  EXPECT_FALSE(fs::exists(Record("wtype")));
}

TEST_F(RoutesTest, ConsentAndUnsupportedOutcomes) {
  struct Case {
    std::string name;
    Capabilities caps;
    bool allowed, answered;
    std::string want;  // error text; "" for success
    std::vector<Change> want_asks;
    bool consent_error;
  };
  // These prefixes are joined to each case's reason. The consent prefix belongs to the IBus cases
  // and the other one to cases with no route at all.
  const std::string prefix =
      "cannot type 9 characters, which is outside the keyboard layout: typing it needs "
      "permission to register an input method, and ";
  const std::string none = "no way to type 9 characters, which is outside the keyboard layout: ";
  const std::vector<Case> cases = {
      {"ibus, not answered yet",
       {.ibus = true},
       false,
       false,
       prefix + "Zorvik has just asked",
       {Change::kRegisterInputMethod},
       true},
      {"ibus, declined", {.ibus = true}, false, true, prefix + "that was declined", {}, true},
      {"ibus, allowed", {.ibus = true}, true, true, "", {}, false},
      {"nothing at all",
       {.wayland = true},
       false,
       false,
       none +
           "no input method is running, and this desktop offers no other way to reach characters outside the "
           "keyboard layout",
       {},
       false},
      {"fcitx 5 running",
       {.x11 = true, .fcitx = true},
       false,
       false,
       none + "an input method (fcitx5) is running, and committing through it is not implemented yet",
       {},
       false},
      {"EIS without libei text",
       {.wayland = true, .eis = true},
       false,
       false,
       none + "the compositor speaks EIS but the installed libei is older than 1.6",
       {},
       false},
      {"EIS with libei text still has no route",
       {.wayland = true, .eis = true, .libei_text = true},
       false,
       false,
       none +
           "no input method is running, and this desktop offers no other way to reach characters outside the "
           "keyboard layout",
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto r = Make(c.caps);
    auto gate = std::make_shared<RecordingGate>(c.allowed, c.answered);
    r->SetGate(gate);
    // Available is true only in the case where Type succeeds.
    EXPECT_EQ(r->Available(), c.want.empty());
    auto typed = r->Type(kMarker);
    EXPECT_EQ(gate->asks, c.want_asks);
    if (c.want.empty()) {
      EXPECT_TRUE(typed.has_value());
      continue;
    }
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().Text(), c.want);
    if (c.consent_error) {
      const ConsentError* ce = typed.error().As<ConsentError>();
      ASSERT_NE(ce, nullptr);
      EXPECT_EQ(ce->text, kMarker);  // the text stays in the payload
      EXPECT_EQ(ce->change, Change::kRegisterInputMethod);
      EXPECT_EQ(ce->asked, c.answered);
    } else {
      const UnsupportedError* ue = typed.error().As<UnsupportedError>();
      ASSERT_NE(ue, nullptr);
      EXPECT_EQ(ue->text, kMarker);
      EXPECT_EQ(ue->caps, c.caps);
    }
    EXPECT_EQ(logs.Dump().find("hunter2"), std::string::npos);
  }
}

TEST_F(RoutesTest, FailedRouteAsksWhenConsentWouldHelp) {
  Tool("wtype", 1, "");
  // wtype fails while consent for IBus is unanswered, so one Ask follows. Once the question has
  // been answered, nothing more is asked.
  for (auto [answered, want_asks] : {std::pair{false, 1u}, std::pair{true, 0u}}) {
    auto r = Make({.wayland = true, .virtual_keyboard = true, .ibus = true});
    auto gate = std::make_shared<RecordingGate>(false, answered);
    r->SetGate(gate);
    EXPECT_FALSE(r->Type("x").has_value());
    EXPECT_EQ(gate->asks.size(), want_asks);
  }
  // Without IBus nothing is asked.
  auto r = Make({.wayland = true, .virtual_keyboard = true});
  auto gate = std::make_shared<RecordingGate>(false, false);
  r->SetGate(gate);
  EXPECT_FALSE(r->Type("x").has_value());
  EXPECT_TRUE(gate->asks.empty());
}

TEST_F(RoutesTest, GateDefaultsToDeniedAndNullRestoresIt) {
  // With no gate set, consent is denied without asking, which the error reports as asked == false.
  auto r = Make({.ibus = true});
  auto typed = r->Type("x");
  ASSERT_FALSE(typed.has_value());
  ASSERT_NE(typed.error().As<ConsentError>(), nullptr);
  EXPECT_FALSE(typed.error().As<ConsentError>()->asked);

  r->SetGate(std::make_shared<RecordingGate>(true, true));
  EXPECT_TRUE(r->Available());
  // Setting a null gate returns to the same denied default.
  r->SetGate(nullptr);
  EXPECT_FALSE(r->Available());
}

TEST(CapabilitiesTest, ConsentWouldUnlockAndChangeNames) {
  EXPECT_EQ(Capabilities{.ibus = true}.ConsentWouldUnlock(), Change::kRegisterInputMethod);
  EXPECT_EQ((Capabilities{.wayland = true, .fcitx = true}.ConsentWouldUnlock()), Change::kNothing);
  EXPECT_EQ(String(Change::kRegisterInputMethod), "register an input method");
  EXPECT_EQ(String(Change::kNothing), "nothing");
  // An out-of-range Change value renders as "nothing".
  EXPECT_EQ(String(static_cast<Change>(7)), "nothing");
  // The two-byte sequence counts as one character and takes the singular form, while zero takes
  // the plural.
  EXPECT_EQ(CountText("\xC3\xA9"), "1 character");
  EXPECT_EQ(CountText(""), "0 characters");
}

class IBusRouteTest : public RoutesTest {
 protected:
  std::unique_ptr<Routes> MakeAllowed() {
    auto r = Make({.ibus = true});
    // The gate both allows and has answered, so the IBus route is offered without any Ask.
    r->SetGate(std::make_shared<RecordingGate>(true, true));
    return r;
  }
};

TEST_F(IBusRouteTest, OpensOnFirstUseAndKeepsTheEngine) {
  auto r = MakeAllowed();
  // The engine is opened lazily on the first text and then reused. Close closes it once, a second
  // Close is a no-op, and the next text opens a fresh engine.
  EXPECT_EQ(opens_, 0);  // nothing opens before a text needs it
  ASSERT_TRUE(r->Type("\xE4\xBD\xA0").has_value());
  ASSERT_TRUE(r->Type("\xE5\xA5\xBD").has_value());
  EXPECT_EQ(opens_, 1);
  ASSERT_EQ(engines_.size(), 1u);
  EXPECT_EQ(engines_[0]->commits, (std::vector<std::string>{"\xE4\xBD\xA0", "\xE5\xA5\xBD"}));
  EXPECT_EQ(engines_[0]->closes, 0);

  EXPECT_TRUE(r->Close().has_value());
  EXPECT_EQ(engines_[0]->closes, 1);
  EXPECT_TRUE(r->Close().has_value());  // nothing open any more
  EXPECT_EQ(engines_[0]->closes, 1);

  ASSERT_TRUE(r->Type("x").has_value());  // a text after Close opens anew
  EXPECT_EQ(opens_, 2);
}

TEST_F(IBusRouteTest, FailedCommitDropsTheEngine) {
  auto r = MakeAllowed();
  next_engine_fails_ = true;
  LogCapture logs;
  auto typed = r->Type(kMarker);
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().Text(), "cannot type 9 characters through ibus: ibus commit failed");
  ASSERT_EQ(engines_.size(), 1u);
  // A failed commit closes the engine and forgets it, so the next text opens a second engine
  // instead of reusing the broken one.
  EXPECT_EQ(engines_[0]->closes, 1);
  EXPECT_EQ(logs.Dump().find("hunter2"), std::string::npos);

  next_engine_fails_ = false;
  ASSERT_TRUE(r->Type("x").has_value());
  EXPECT_EQ(opens_, 2);
  EXPECT_EQ(engines_[1]->commits, (std::vector<std::string>{"x"}));
}

TEST_F(IBusRouteTest, OpenFailureIsReturnedAsItIs) {
  auto r = MakeAllowed();
  open_error_ = "cannot find the ibus bus: no ibus address file in /x";
  auto typed = r->Type("x");
  ASSERT_FALSE(typed.has_value());
  // The open error is wrapped only with the route prefix. A later Close succeeds because nothing
  // was left open.
  EXPECT_EQ(typed.error().Text(),
            "cannot type 1 character through ibus: cannot find the ibus bus: no ibus address file in /x");
  EXPECT_TRUE(r->Close().has_value());
}

TEST_F(IBusRouteTest, CloseReturnsTheEngineCloseError) {
  auto r = MakeAllowed();
  ASSERT_TRUE(r->Type("x").has_value());
  engines_[0]->close_fails = true;
  auto closed = r->Close();
  ASSERT_FALSE(closed.has_value());
  // Close passes the engine's error text through without a prefix.
  EXPECT_EQ(closed.error().Text(), "ibus close failed");
}

TEST_F(IBusRouteTest, CloseDuringACommitReleasesTheEngineOnce) {
  auto r = MakeAllowed();
  next_engine_blocks_ = true;
  next_engine_fails_ = true;  // the commit fails once its connection is gone
  Result<void> typed;
  std::jthread typist([&] { typed = r->Type("x"); });
  while (last_engine_.load() == nullptr) std::this_thread::yield();
  FakeEngine& engine = *last_engine_.load();
  {
    std::unique_lock lock(engine.mu);
    // Waiting for in_commit makes Close overlap a commit that is truly in progress, not one that
    // has not started.
    engine.cv.wait(lock, [&] { return engine.in_commit; });
  }
  EXPECT_TRUE(r->Close().has_value());
  // Close has already closed the engine once while the commit still holds it.
  EXPECT_EQ(engine.closes, 1);
  {
    std::lock_guard lock(engine.mu);
    // released is set under the mutex before the notify, so the wait predicate in Commit cannot
    // miss it.
    engine.released = true;
  }
  engine.cv.notify_all();
  typist.join();
  EXPECT_FALSE(typed.has_value());
  // After the released commit fails, the router does not close the engine a second time.
  EXPECT_EQ(engine.closes, 1);  // the failed commit found it already forgotten
}

}  // namespace
}  // namespace zorvik::input::textroute
