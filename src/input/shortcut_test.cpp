#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/input/backend.h"

namespace zorvik::input {
namespace {

// Records the sink calls as text ("down 29", "up 29", "click 1") and fails the n-th call of a
// given text when asked.
class RecordingSink : public ShortcutSink {
 public:
  std::vector<std::string> calls;
  std::string fail_call;
  int fail_nth = 1;

  Result<void> HoldKey(uint16_t code, bool pressed) override {
    return Record((pressed ? "down " : "up ") + std::to_string(code));
  }
  Result<void> Click(uint8_t button) override { return Record("click " + std::to_string(button)); }

 private:
  int seen_ = 0;
  Result<void> Record(std::string call) {
    calls.push_back(call);
    if (call == fail_call && ++seen_ == fail_nth) return Fail("failed " + call);
    return {};
  }
};

struct ShortcutCase {
  const char* name;
  std::vector<ShortcutStep> steps;
  std::string fail_call;
  int fail_nth;
  std::vector<std::string> want_calls;
  std::string want_error;  // empty: success
};

TEST(RunShortcutTest, Cases) {
  const std::vector<ShortcutCase> cases = {
      {"empty", {}, "", 1, {}, ""},
      {"ctrl shift click", {{1, 29}, {1, 42}, {2, 1}}, "", 1,
       {"down 29", "down 42", "click 1", "up 42", "up 29"}, ""},
      {"key held twice is released twice", {{1, 29}, {1, 29}}, "", 1,
       {"down 29", "down 29", "up 29", "up 29"}, ""},
      {"unknown kind releases held keys", {{1, 29}, {3, 0}, {1, 42}}, "", 1,
       {"down 29", "up 29"}, "shortcut step 1: unknown kind 0x03"},
      {"kind shown as upper-case hex", {{0xab, 0}}, "", 1, {}, "shortcut step 0: unknown kind 0xAB"},
      {"click uses the low byte", {{2, 0x0101}}, "", 1, {"click 1"}, ""},
      {"failed press is still released, chord stops", {{1, 29}, {1, 42}, {1, 56}}, "down 42", 1,
       {"down 29", "down 42", "up 42", "up 29"}, "failed down 42"},
      {"failed click stops the chord", {{1, 29}, {2, 4}, {1, 42}}, "click 4", 1,
       {"down 29", "click 4", "up 29"}, "failed click 4"},
      {"failed release: the others still run and it is the result", {{1, 29}, {1, 42}, {1, 56}},
       "up 42", 1, {"down 29", "down 42", "down 56", "up 56", "up 42", "up 29"}, "failed up 42"},
      {"press error wins over release error", {{1, 29}, {9, 0}}, "up 29", 1, {"down 29", "up 29"},
       "shortcut step 1: unknown kind 0x09"},
      {"first release error wins", {{1, 29}, {1, 29}}, "up 29", 1, {"down 29", "down 29", "up 29", "up 29"},
       "failed up 29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    sink.fail_call = c.fail_call;
    sink.fail_nth = c.fail_nth;
    auto r = RunShortcut(sink, c.steps);
    EXPECT_EQ(sink.calls, c.want_calls);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
  }
}

// A back-end recording KeyPress and MouseButton, with an optional ShortcutRunner.
class RecordingBackend : public Backend {
 public:
  std::vector<std::string> calls;
  std::vector<std::chrono::steady_clock::time_point> times;
  bool fail_button_down = false;

  Result<void> Close() override { return {}; }
  Result<void> DoubleClick(uint8_t) override { return {}; }
  Result<void> GamepadAxis(uint8_t, int16_t) override { return {}; }
  Result<void> GamepadButton(uint8_t, bool) override { return {}; }
  Result<void> HScroll(int16_t, ScrollStyle) override { return {}; }
  Result<void> KeyPress(uint16_t code, bool pressed) override {
    return Record(std::string("key ") + std::to_string(code) + (pressed ? " down" : " up"));
  }
  Result<void> MouseButton(uint8_t button, bool pressed) override {
    Record(std::string("button ") + std::to_string(button) + (pressed ? " down" : " up"));
    if (pressed && fail_button_down) return Fail("invalid mouse button: 0x09");
    return {};
  }
  Result<void> MouseMoveAbsolute(uint16_t, uint16_t) override { return {}; }
  Result<void> MoveMouse(int16_t, int16_t) override { return {}; }
  Result<void> PenInput(uint8_t, uint16_t, uint16_t, uint16_t, int16_t, int16_t, uint16_t) override { return {}; }
  Result<void> Scroll(int16_t, ScrollStyle) override { return {}; }
  Result<void> TypeText(std::string_view) override { return {}; }

 private:
  Result<void> Record(std::string call) {
    calls.push_back(std::move(call));
    times.push_back(std::chrono::steady_clock::now());
    return {};
  }
};

class RunnerBackend : public RecordingBackend, public ShortcutRunner {
 public:
  std::vector<ShortcutStep> played;
  Result<void> Shortcut(std::span<const ShortcutStep> steps) override {
    played.assign(steps.begin(), steps.end());
    return Fail("runner result");
  }
};

TEST(PlayShortcutTest, GenericSinkWaitsBeforeClickAndReleasesButton) {
  RecordingBackend b;
  const std::vector<ShortcutStep> steps = {{1, 29}, {2, 0x0201}};
  ASSERT_TRUE(PlayShortcut(b, steps).has_value());
  EXPECT_EQ(b.calls, (std::vector<std::string>{"key 29 down", "button 1 down", "button 1 up", "key 29 up"}));
  EXPECT_GE(b.times[1] - b.times[0], std::chrono::milliseconds(5));
}

TEST(PlayShortcutTest, GenericSinkSkipsReleaseWhenPressFails) {
  RecordingBackend b;
  b.fail_button_down = true;
  const std::vector<ShortcutStep> steps = {{1, 56}, {2, 9}};
  auto r = PlayShortcut(b, steps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid mouse button: 0x09");
  EXPECT_EQ(b.calls, (std::vector<std::string>{"key 56 down", "button 9 down", "key 56 up"}));
}

TEST(PlayShortcutTest, UsesTheBackendsOwnRunner) {
  RunnerBackend b;
  const std::vector<ShortcutStep> steps = {{1, 29}, {2, 1}};
  auto r = PlayShortcut(b, steps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "runner result");
  EXPECT_EQ(b.played, steps);
  EXPECT_TRUE(b.calls.empty());
}

}  // namespace
}  // namespace zorvik::input
