// TypeText and SetChordDelay under the fake_uinput shim: the events of typed texts, the pace
// between chords, the keymap cache, the hand-off to the text routes, failures part-way, and that
// the typed text never reaches an error or a log line.
#include "src/input/uinput/type_text.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <atomic>
#include <optional>
#include <thread>

#include "src/base/env.h"
#include "testing/uinput_events.h"
#include "src/input/uinput/uinput.h"
#include "testing/log_capture.h"

namespace zorvik::input::uinput::test {
namespace {

using std::chrono::milliseconds;
using testing::FakeUinput;
using Events = std::vector<std::string>;

Events KeyEvents(int code, int v) { return {Ev(kKeyboard, EV_KEY, code, v), Syn(kKeyboard)}; }
Events Concat(std::initializer_list<Events> parts) {
  Events out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A chord of one key and its modifiers, as the virtual keyboard sees it.
Events Chord(int key, std::vector<int> mods = {}) {
  Events out;
  for (int m : mods) out = Concat({out, KeyEvents(m, 1)});
  out = Concat({out, KeyEvents(key, 1), KeyEvents(key, 0)});
  for (auto it = mods.rbegin(); it != mods.rend(); ++it) out = Concat({out, KeyEvents(*it, 0)});
  return out;
}

// xkbcommon's own US layout, compiled through xkbmap::Load with no display server around.
xkbmap::Keymap UsKeymap() {
  static const xkbmap::Keymap km = [] {
    std::optional<std::string> saved[3] = {env::Lookup("WAYLAND_DISPLAY"), env::Lookup("DISPLAY"),
                                           env::Lookup("XKB_DEFAULT_LAYOUT")};
    env::Unset("WAYLAND_DISPLAY");
    env::Unset("DISPLAY");
    env::Set("XKB_DEFAULT_LAYOUT", "us");
    Result<xkbmap::Keymap> r = xkbmap::Load();
    const char* names[3] = {"WAYLAND_DISPLAY", "DISPLAY", "XKB_DEFAULT_LAYOUT"};
    for (int i = 0; i < 3; ++i) {
      if (saved[i]) {
        env::Set(names[i], *saved[i]);
      } else {
        env::Unset(names[i]);
      }
    }
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->Source(), "names");
    return r.value_or(xkbmap::Keymap());
  }();
  return km;
}

// A text-route double that records what it was asked to type.
class RecordingTextRoutes final : public TextRoutes {
 public:
  bool available = false;
  std::optional<std::string> fail;  // Type fails with this text
  std::vector<std::string> typed;
  int asked = 0;

  bool Available() override {
    ++asked;
    return available;
  }
  Result<void> Type(std::string_view text) override {
    typed.emplace_back(text);
    if (fail) return Fail(*fail);
    return {};
  }
};

struct Loader {
  std::atomic<int> calls = 0;
  std::optional<xkbmap::Keymap> keymap;  // nullopt: the load fails
  std::function<Result<xkbmap::Keymap>()> Fn() {
    return [this]() -> Result<xkbmap::Keymap> {
      ++calls;
      if (keymap) return *keymap;
      return Fail("xkbmap: no display server answered and no default layout compiled");
    };
  }
};

// Restores the process-wide chord delay after a test that changes it.
class DelayGuard {
 public:
  DelayGuard() { SetChordDelay(milliseconds(2)); }
  ~DelayGuard() { SetChordDelay(milliseconds(2)); }
};

class TypeTextTest : public ::testing::Test {
 protected:
  std::unique_ptr<Backend> Make(Clock* clock = nullptr) {
    auto made = New({.routes = routes_, .clock = clock, .load_keymap = loader_.Fn()});
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    if (!made) return nullptr;
    shim_.Start();
    return std::move(*made);
  }

  FakeUinput shim_;
  std::shared_ptr<RecordingTextRoutes> routes_ = std::make_shared<RecordingTextRoutes>();
  Loader loader_;
  DelayGuard delay_;
};

TEST_F(TypeTextTest, ChordTranscripts) {
  loader_.keymap = UsKeymap();
  struct Case {
    const char* text;
    Events want;
  };
  const std::vector<Case> cases = {
      // Shift down, key down, key up, Shift up, each with its sync report.
      {"A", Concat({KeyEvents(KEY_LEFTSHIFT, 1), KeyEvents(KEY_A, 1), KeyEvents(KEY_A, 0),
                    KeyEvents(KEY_LEFTSHIFT, 0)})},
      {"ab", Concat({Chord(KEY_A), Chord(KEY_B)})},
      {"a\nB", Concat({Chord(KEY_A), Chord(KEY_ENTER), Chord(KEY_B, {KEY_LEFTSHIFT})})},
      {"~ ?",
       Concat({Chord(KEY_GRAVE, {KEY_LEFTSHIFT}), Chord(KEY_SPACE), Chord(KEY_SLASH, {KEY_LEFTSHIFT})})},
  };
  StepClock clock;
  auto b = Make(&clock);
  ASSERT_TRUE(b);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    shim_.Start();
    auto r = b->TypeText(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(Written(shim_.Calls()), c.want);
    EXPECT_TRUE(routes_->typed.empty());
  }
  // One load served every text.
  EXPECT_EQ(loader_.calls, 1);
  EXPECT_EQ(routes_->asked, 0);
}

TEST_F(TypeTextTest, EmptyTextAndClosedKeyboard) {
  auto b = Make();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->TypeText("").has_value());
  EXPECT_EQ(loader_.calls, 0) << "empty text must not load a keymap";
  EXPECT_TRUE(shim_.Calls().empty());
  EXPECT_TRUE(routes_->typed.empty());

  ASSERT_TRUE(b->Close().has_value());
  shim_.Start();
  for (const char* text : {"a", ""}) {
    auto r = b->TypeText(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Text(), "device is closed");
  }
  EXPECT_EQ(loader_.calls, 0);
  EXPECT_TRUE(shim_.Calls().empty());
}

// Event time stamps come from the real clock here, so the gaps in the transcript are the pauses.
struct Stamped {
  std::string ev;
  std::chrono::microseconds at;
};
std::vector<Stamped> StampedWrites(const std::vector<testing::UinputCall>& calls) {
  std::vector<Stamped> out;
  for (const auto& c : calls) {
    if (c.call != "write") continue;
    for (const auto& e : c.events) {
      out.push_back({Ev(c.dev, e.type, e.code, e.value),
                     std::chrono::seconds(e.sec) + std::chrono::microseconds(e.usec)});
    }
  }
  return out;
}

TEST_F(TypeTextTest, ChordsArePacedByTheDelay) {
  loader_.keymap = UsKeymap();
  auto b = Make();
  ASSERT_TRUE(b);
  const Events a = Chord(KEY_A), bb = Chord(KEY_B), c = Chord(KEY_C);
  auto gaps = [&](const std::vector<Stamped>& w) {
    // Gaps between the last event of one chord (4 events) and the first of the next.
    std::vector<milliseconds> out;
    for (size_t i = 4; i < w.size(); i += 4) {
      out.push_back(std::chrono::duration_cast<milliseconds>(w[i].at - w[i - 1].at));
    }
    return out;
  };

  // The default of 2 ms between a and b, and no pause before a.
  auto start = std::chrono::system_clock::now();
  ASSERT_TRUE(b->TypeText("ab").has_value());
  std::vector<Stamped> w = StampedWrites(shim_.Calls());
  ASSERT_EQ(w.size(), 8u);
  auto lead = std::chrono::duration_cast<milliseconds>(
      w[0].at - std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()));
  EXPECT_GE(gaps(w).at(0), milliseconds(2));

  // A long delay shows that nothing waits before the first chord.
  SetChordDelay(milliseconds(300));
  shim_.Start();
  start = std::chrono::system_clock::now();
  ASSERT_TRUE(b->TypeText("ab").has_value());
  w = StampedWrites(shim_.Calls());
  ASSERT_EQ(w.size(), 8u);
  lead = std::chrono::duration_cast<milliseconds>(
      w[0].at - std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()));
  EXPECT_LT(lead, milliseconds(150));
  EXPECT_GE(gaps(w).at(0), milliseconds(300));

  // A change while a text is typed applies from the next pause: the pause under way keeps its
  // length, the one after it takes the new delay.
  SetChordDelay(milliseconds(400));
  shim_.Start();
  std::jthread changer([] {
    std::this_thread::sleep_for(milliseconds(150));
    SetChordDelay(milliseconds(0));
  });
  ASSERT_TRUE(b->TypeText("abc").has_value());
  changer.join();
  w = StampedWrites(shim_.Calls());
  ASSERT_EQ(w.size(), 12u);
  std::vector<milliseconds> g = gaps(w);
  EXPECT_GE(g.at(0), milliseconds(400));
  EXPECT_LT(g.at(1), milliseconds(150));
  std::vector<std::string> evs;
  for (const auto& s : w) evs.push_back(s.ev);
  EXPECT_EQ(evs, Concat({a, bb, c}));
}

TEST_F(TypeTextTest, SetChordDelayLogsAndIgnoresNegative) {
  testing::LogCapture logs(log::Level::kInfo);
  SetChordDelay(milliseconds(7));
  auto rec = logs.Find("uinput: typing pace set");
  ASSERT_TRUE(rec.has_value()) << logs.Dump();
  EXPECT_EQ(rec->level, log::Level::kInfo);
  EXPECT_EQ(rec->Attr("per_chord"), "7ms");
  logs.Clear();
  SetChordDelay(milliseconds(-1));
  EXPECT_EQ(logs.Count("uinput: typing pace set"), 0u);
  EXPECT_EQ(ChordDelay(), milliseconds(7));
}

TEST_F(TypeTextTest, FailedLoadIsCachedForThreeSeconds) {
  testing::LogCapture logs(log::Level::kDebug);
  StepClock clock;
  auto b = Make(&clock);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->TypeText("héllo").has_value());
  EXPECT_EQ(loader_.calls, 1);
  EXPECT_EQ(routes_->typed, (std::vector<std::string>{"héllo"}));
  auto rec = logs.Find("typetext: no keyboard layout available");
  ASSERT_TRUE(rec.has_value()) << logs.Dump();
  EXPECT_EQ(rec->level, log::Level::kDebug);
  EXPECT_EQ(rec->Attr("error"), "xkbmap: no display server answered and no default layout compiled");

  // Within 3 s the failure is reused: straight to the routes, no new load.
  clock.Advance(milliseconds(2999));
  routes_->fail = "no text route";
  auto r = b->TypeText("abc");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().Text(),
      "TypeText: no keyboard layout (xkbmap: no display server answered and no default layout compiled), "
      "and no text route");
  EXPECT_EQ(loader_.calls, 1);
  EXPECT_EQ(routes_->typed.size(), 2u);
  EXPECT_TRUE(shim_.Calls().empty());

  // At 3 s the next text loads again, and now the layout types it.
  clock.Advance(milliseconds(1));
  loader_.keymap = UsKeymap();
  ASSERT_TRUE(b->TypeText("a").has_value());
  EXPECT_EQ(loader_.calls, 2);
  EXPECT_EQ(Written(shim_.Calls()), Chord(KEY_A));
  EXPECT_EQ(routes_->typed.size(), 2u);
}

TEST_F(TypeTextTest, UnreachableCharacters) {
  loader_.keymap = UsKeymap();
  auto b = Make();
  ASSERT_TRUE(b);

  // An available route takes the whole text, reachable parts included.
  routes_->available = true;
  ASSERT_TRUE(b->TypeText("ab中c").has_value());
  EXPECT_EQ(routes_->typed, (std::vector<std::string>{"ab中c"}));
  EXPECT_EQ(routes_->asked, 1);
  EXPECT_TRUE(shim_.Calls().empty());

  // The route fails: its error, wrapped.
  routes_->typed.clear();
  routes_->fail = "helper exited with status 1";
  auto r = b->TypeText("ab中c");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "TypeText: helper exited with status 1");
  EXPECT_TRUE(shim_.Calls().empty());

  // No available route: the part before the character is typed, the character goes to the route
  // layer, whose error stops the text.
  routes_->available = false;
  routes_->typed.clear();
  routes_->fail = "no text route";
  r = b->TypeText("ab中c");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "TypeText: no text route");
  EXPECT_EQ(routes_->typed, (std::vector<std::string>{"中"}));
  EXPECT_EQ(Written(shim_.Calls()), Concat({Chord(KEY_A), Chord(KEY_B)}));

  // Without routes at all the default says so.
  auto plain = New({.clock = nullptr, .load_keymap = loader_.Fn()});
  ASSERT_TRUE(plain.has_value());
  r = (*plain)->TypeText("中");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "TypeText: no text route");
}

// A failed key write releases the modifiers already down, last pressed first; the error names
// the count of characters, not the text.
TEST_F(TypeTextTest, FailedWriteReleasesModifiers) {
  // Ω as Shift + AltGr + q, the way a layout with a fourth level has it.
  xkbmap::Keymap::Table direct{{U'Ω', {KEY_Q, {KEY_LEFTSHIFT, KEY_RIGHTALT}}}, {U'a', {KEY_A, {}}}};
  loader_.keymap = xkbmap::Keymap("names", "Test", direct, {});
  auto b = Make();
  ASSERT_TRUE(b);
  struct Case {
    const char* name;
    const char* rule;
    Events want;
  };
  const std::vector<Case> cases = {
      // Writes 1 to 4 type the a.
      {"key down fails (9th write)", "write:9=EIO",
       Concat({KeyEvents(KEY_LEFTSHIFT, 1), KeyEvents(KEY_RIGHTALT, 1), KeyEvents(KEY_RIGHTALT, 0),
               KeyEvents(KEY_LEFTSHIFT, 0)})},
      {"second modifier fails (7th write)", "write:7=EIO",
       Concat({KeyEvents(KEY_LEFTSHIFT, 1), KeyEvents(KEY_LEFTSHIFT, 0)})},
      {"first modifier fails", "write:5=EIO", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shim_.Start(c.rule);
    auto r = b->TypeText("aΩ");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with("TypeText: typing 2 characters: ")) << r.error().Text();
    EXPECT_EQ(r.error().Errno(), EIO);
    Events got;
    for (const auto& call : shim_.Calls()) {
      if (call.call == "write" && call.ret > 0) {
        for (const auto& e : call.events) got.push_back(Ev(call.dev, e.type, e.code, e.value));
      }
    }
    EXPECT_EQ(got, Concat({Chord(KEY_A), c.want}));
  }
  // One character: the singular.
  shim_.Start("write:1=EIO");
  auto r = b->TypeText("a");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("TypeText: typing 1 character: ")) << r.error().Text();
}

// What the user typed (maybe a password) appears in no error and no log line, on any way out.
TEST_F(TypeTextTest, TypedTextStaysOutOfErrorsAndLogs) {
  const std::string marker = "Zq7MARKERpw";
  testing::LogCapture logs(log::Level::kDebug);
  auto check = [&](const Result<void>& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text().find("MARKER"), std::string::npos) << r.error().Text();
  };

  // No layout, and the route fails.
  {
    auto b = Make();
    ASSERT_TRUE(b);
    routes_->fail = "route failed";
    check(b->TypeText(marker));
  }
  // A chord write fails part-way.
  loader_.keymap = UsKeymap();
  {
    routes_->fail.reset();
    auto b = Make();
    ASSERT_TRUE(b);
    shim_.Start("write:9+=EIO");
    check(b->TypeText(marker));
  }
  // An available route fails.
  {
    auto b = Make();
    ASSERT_TRUE(b);
    routes_->available = true;
    routes_->fail = "route failed";
    check(b->TypeText(marker + "中"));
  }
  EXPECT_GT(logs.Records().size(), 0u);
  EXPECT_EQ(logs.Dump().find("MARKER"), std::string::npos) << logs.Dump();
  auto plan = logs.Find("typetext: planned the text");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->Attr("chars"), std::to_string(marker.size()));
  EXPECT_EQ(plan->Attr("layout"), "English (US)");
  EXPECT_EQ(plan->Attr("source"), "names");
  EXPECT_EQ(plan->Attr("runs"), "1");
}

// A typed text is one operation: another thread's pointer motion never lands inside it.
TEST_F(TypeTextTest, PointerMotionWaitsForTheWholeText) {
  loader_.keymap = UsKeymap();
  auto b = Make();
  ASSERT_TRUE(b);
  std::atomic<bool> typing_done = false;
  std::atomic<int> moves = 0;
  std::jthread mover([&] {
    while (!typing_done) {
      EXPECT_TRUE(b->MoveMouse(1, 0).has_value());
      ++moves;
    }
  });
  while (moves < 3) std::this_thread::yield();
  const std::string text = "the quick brown fox";
  ASSERT_TRUE(b->TypeText(text).has_value());
  typing_done = true;
  mover.join();

  std::vector<int> devs;
  for (const auto& c : shim_.Calls()) {
    if (c.call == "write") devs.push_back(c.dev);
  }
  auto first = std::find(devs.begin(), devs.end(), kKeyboard);
  auto last = std::find(devs.rbegin(), devs.rend(), kKeyboard).base();
  ASSERT_NE(first, devs.end());
  EXPECT_EQ(std::count(first, last, kKeyboard), last - first) << "a mouse event inside the typed text";
  EXPECT_EQ(std::count(devs.begin(), devs.end(), kKeyboard), static_cast<long>(text.size() * 4));
  EXPECT_GT(std::count(devs.begin(), devs.end(), kMouse), 0);
}

}  // namespace
}  // namespace zorvik::input::uinput::test
