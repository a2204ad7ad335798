// Many devices' tasks inject at once: each operation's events, and each whole chord, must come out
// contiguous, never interleaved with another's.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "testing/uinput_events.h"
#include "src/input/uinput/uinput.h"

namespace zorvik::input::uinput::test {
namespace {

using testing::FakeUinput;

struct Written1 {
  int dev;
  testing::UinputEvent e;
};

TEST(UinputConcurrencyTest, OperationsStayContiguous) {
  FakeUinput shim;
  auto made = New();
  ASSERT_TRUE(made.has_value());
  Backend& b = **made;
  shim.Start();

  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&b, t] {
        for (int i = 0; i < kRounds; ++i) {
          auto id = static_cast<uint16_t>(t * 1000 + i);
          EXPECT_TRUE(b.PenInput(1, id, id, id, 0, 0, 0).has_value());
          EXPECT_TRUE(b.MoveMouse(static_cast<int16_t>(t + 1), static_cast<int16_t>((t + 1) * 100 + i)).has_value());
          EXPECT_TRUE(b.KeyPress(static_cast<uint16_t>(10 + t), i % 2 == 0).has_value());
          EXPECT_TRUE(b.Scroll(60, ScrollStyle::kDetents).has_value());
          if (i % 4 == 0) {
            std::vector<ShortcutStep> steps = {{1, static_cast<uint16_t>(30 + t)}, {2, 1}};
            EXPECT_TRUE(PlayShortcut(b, steps).has_value());
          }
        }
      });
    }
  }

  std::vector<Written1> ev;
  for (const auto& c : shim.Calls()) {
    ASSERT_EQ(c.call, "write");
    ASSERT_FALSE(c.events.empty());
    for (const auto& e : c.events) ev.push_back({c.dev, e});  // a report may be one write
  }
  auto at = [&](size_t i, int dev, uint16_t type, uint16_t code) {
    return i < ev.size() && ev[i].dev == dev && ev[i].e.type == type && ev[i].e.code == code;
  };
  auto syn = [&](size_t i, int dev) { return at(i, dev, EV_SYN, SYN_REPORT); };

  std::map<std::string, int> groups;
  bool tool_seen = false;
  size_t i = 0;
  while (i < ev.size()) {
    const Written1& w = ev[i];
    std::string where = fmt::format("at event {}: {}", i, Ev(w.dev, w.e.type, w.e.code, w.e.value));
    if (w.dev == kTablet) {
      if (at(i, kTablet, EV_KEY, BTN_TOOL_PEN)) {
        ASSERT_FALSE(tool_seen) << where;  // only the first sample enters proximity
        tool_seen = true;
        ++i;
      }
      const uint16_t axes[] = {ABS_X, ABS_Y, ABS_PRESSURE, ABS_DISTANCE, ABS_TILT_X, ABS_TILT_Y, ABS_Z};
      for (size_t k = 0; k < 7; ++k) ASSERT_TRUE(at(i + k, kTablet, EV_ABS, axes[k])) << where;
      ASSERT_TRUE(syn(i + 7, kTablet)) << where;
      ASSERT_EQ(ev[i].e.value, ev[i + 1].e.value) << where;  // x and y of the same sample
      ASSERT_EQ(ev[i].e.value, ev[i + 2].e.value) << where;
      ++groups[fmt::format("pen {}", ev[i].e.value / 1000)];
      i += 8;
    } else if (at(i, kMouse, EV_REL, REL_X)) {
      ASSERT_TRUE(at(i + 1, kMouse, EV_REL, REL_Y)) << where;
      ASSERT_TRUE(syn(i + 2, kMouse)) << where;
      ASSERT_EQ(ev[i + 1].e.value / 100, ev[i].e.value) << where;
      ++groups[fmt::format("move {}", ev[i].e.value - 1)];
      i += 3;
    } else if (at(i, kMouse, EV_REL, REL_WHEEL_HI_RES)) {
      ASSERT_TRUE(at(i + 1, kMouse, EV_REL, REL_WHEEL)) << where;
      ASSERT_TRUE(syn(i + 2, kMouse)) << where;
      ASSERT_EQ(ev[i].e.value, 120 * ev[i + 1].e.value) << where;
      ++groups["scroll"];
      i += 3;
    } else if (w.dev == kKeyboard && w.e.type == EV_KEY && w.e.code >= 30) {
      // A whole chord: key down, click, key up.
      int key = w.e.code;
      ASSERT_TRUE(syn(i + 1, kKeyboard)) << where;
      ASSERT_TRUE(at(i + 2, kMouse, EV_KEY, BTN_LEFT) && ev[i + 2].e.value == 1) << where;
      ASSERT_TRUE(syn(i + 3, kMouse)) << where;
      ASSERT_TRUE(at(i + 4, kMouse, EV_KEY, BTN_LEFT) && ev[i + 4].e.value == 0) << where;
      ASSERT_TRUE(syn(i + 5, kMouse)) << where;
      ASSERT_TRUE(at(i + 6, kKeyboard, EV_KEY, key) && ev[i + 6].e.value == 0) << where;
      ASSERT_TRUE(syn(i + 7, kKeyboard)) << where;
      ++groups[fmt::format("chord {}", key - 30)];
      i += 8;
    } else if (w.dev == kKeyboard && w.e.type == EV_KEY) {
      ASSERT_TRUE(syn(i + 1, kKeyboard)) << where;
      ++groups[fmt::format("key {}", w.e.code - 10)];
      i += 2;
    } else {
      FAIL() << "no operation starts " << where;
    }
  }
  EXPECT_EQ(groups["scroll"], kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(groups[fmt::format("pen {}", t)], kRounds);
    EXPECT_EQ(groups[fmt::format("move {}", t)], kRounds);
    EXPECT_EQ(groups[fmt::format("key {}", t)], kRounds);
    EXPECT_EQ(groups[fmt::format("chord {}", t)], (kRounds + 3) / 4);
  }
}

}  // namespace
}  // namespace zorvik::input::uinput::test
