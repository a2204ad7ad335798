// The Input Testing window drawn: where the band puts its Clear button, the tab captions, the
// chart's line, the Keys tab under a flood of distinct keys from another thread and while four
// threads feed it, and the Mouse and Keys tabs against goldens rendered on llvmpipe in both
// palettes. TEGLO_UPDATE_GOLDEN=1 writes the pictures instead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/ui/chart.h"
#include "src/ui/keys_tab.h"
#include "src/ui/mouse_tab.h"
#include "src/ui/testing_window.h"
#include "teglo/widget/widget_testing.h"
#include "testing/gpu/images.h"
#include "testing/manual_clock.h"
#include "testing/teglo_frame_harness.h"
#include "testing/teglo_frame_inspector.h"

namespace zorvik::ui::testingwindowdrawtest {
namespace {

using namespace std::chrono_literals;
using teglo::f32::Point;
using teglo::layout::Context;
namespace widgettest = teglo::widgettest;
namespace pointer = teglo::io::pointer;

// Laid out at one pixel per dp, so the dp sizes in the layout read directly as pixels in the
// assertions.
constexpr teglo::image::Point kWindow{780, 660};
// Set on the clock in Rig, so the keys state sees the same wall time on every run.
const WallTime kWall = WallTime{} + std::chrono::seconds(1'760'000'000);

// A text the frame drew and the top left of its painted glyphs, in window pixels.
struct Text {
  std::string text;
  Point at;
};

// Collects each text the inspector found in the last frame, with the top left of its bounds
// converted to float.
std::vector<Text> Texts(const teglo::testing::FrameHarness& h) {
  std::vector<Text> out;
  for (const teglo::testing::InspectedText& t : h.Inspect().texts) {
    out.push_back({t.text, {static_cast<float>(t.bounds.Min.X), static_cast<float>(t.bounds.Min.Y)}});
  }
  return out;
}

// Matches exactly and keeps the inspector's order; the tests rely on that order through mins[0],
// mins[1] and front().
std::vector<Text> Find(const teglo::testing::FrameHarness& h, const std::string& text) {
  std::vector<Text> out;
  for (Text& t : Texts(h)) {
    if (t.text == text) out.push_back(std::move(t));
  }
  return out;
}

// Members are built in declaration order. clock must come before keys, which is constructed from
// it, and keys, pencil and pad must come before state, which keeps references to all three.
struct Rig {
  explicit Rig(ThemeMode mode = ThemeMode::kLight)
      : th(NewThemeMode(mode)), keys(clock), state(keys, pencil, pad) {
    clock.SetWall(kWall);
  }
  void Frame() {
    h.Layout(kWindow, {1, 1}, [&](Context gtx) {
      state.Update(gtx);
      return TestingWindowStyle{.Theme = &th, .State = &state}.Layout(gtx);
    });
  }

  zorvik::testing::ManualClock clock;
  teglo::testing::FrameHarness h;
  Theme th;
  KeysTestState keys;
  PencilTestState pencil;
  GamepadTestState pad;
  TestingWindowState state;
};

TEST(ChartBand, ASingleItemCarriesClearInItsFirstReadingRowAndTwoGiveItARow) {
  teglo::testing::FrameHarness h;
  const Theme th = NewThemeMode(ThemeMode::kLight);
  teglo::widget::Clickable clear;
  const std::vector<double> v{1, 2, 3};
  // Sample i is placed 3 - i seconds before now, so the three values 1, 2 and 3 end one second
  // ago.
  const auto series = [&](std::string label) {
    return ChartSeries{.label = std::move(label),
                       .n = v.size(),
                       .time = [&](size_t i) { return h.Now() - std::chrono::seconds(3 - i); },
                       .value = [&](size_t i) { return v[i]; }};
  };
  // Each call lays the harness out again, so Find only ever sees the band with the latest item
  // count.
  const auto band = [&](int items) {
    h.Layout({700, 400}, {1, 1}, [&](Context gtx) {
      ChartBandStyle b;
      b.Theme = &th;
      b.Clear = &clear;
      std::vector<BandItem> row;
      for (int i = 0; i < items; ++i) row.push_back(ChartItem(th, gtx, series("Rate " + std::to_string(i))));
      b.Rows = {row};
      return b.Layout(gtx);
    });
  };

  band(1);
  std::vector<Text> clears = Find(h, "Clear");
  std::vector<Text> mins = Find(h, "Min");
  ASSERT_EQ(clears.size(), 1u);
  ASSERT_EQ(mins.size(), 1u);
  // The readings row is as tall as its tallest child, centred: the button's text sits level
  // with the readings, at the right end.
  EXPECT_NEAR(clears[0].at.Y, mins[0].at.Y, 4);
  EXPECT_GT(clears[0].at.X, 600);
  // The average is (1 + 2 + 3) / 3 = 2.0, which accounts for one of the two matches.
  EXPECT_EQ(Find(h, "2.0").size(), 2u) << "the average and the middle grid line of 0.8..3.2";

  band(2);
  clears = Find(h, "Clear");
  mins = Find(h, "Min");
  ASSERT_EQ(clears.size(), 1u);
  ASSERT_EQ(mins.size(), 2u);
  // Two items in one row share a baseline, so their readings start at the same y.
  EXPECT_EQ(mins[0].at.Y, mins[1].at.Y);
  EXPECT_GT(clears[0].at.Y, mins[0].at.Y + 10) << "a row of its own under the items";
  EXPECT_LT(clears[0].at.X, 40) << "at the left";
  // Each item is labelled in capitals.
  EXPECT_EQ(Find(h, "RATE 1").size(), 1u);
}

// A line is counted as a Primary-coloured paint with a stroke width of 2. One point cannot form a
// line, two points form exactly one, and an empty series forms none.
TEST(ChartPlot, OneSampleHasReadingsButNoLine) {
  const Theme th = NewThemeMode(ThemeMode::kLight);
  teglo::testing::FrameHarness h;
  std::vector<double> v{4};
  const auto plot = [&] {
    h.Layout({400, 300}, {1, 1}, [&](Context gtx) {
      // Sample i lies v.size() - i seconds before now. Because plot reads v on every call, pushing
      // or clearing values changes the next layout.
      ChartStyle c{.Theme = &th,
                   .Series = {.label = "x",
                              .n = v.size(),
                              .time = [&](size_t i) { return h.Now() - std::chrono::seconds(v.size() - i); },
                              .value = [&](size_t i) { return v[i]; }},
                   .Now = h.Now(),
                   .PxPerSec = 20,
                   .Size = {300, 100},
                   .Clear = nullptr};
      return c.ToInstrument().Layout(gtx);
    });
    size_t lines = 0;
    for (const widgettest::Painted& p : widgettest::PaintsOf(h.ops(), th.Palette.Primary)) {
      if (p.stroke == 2) ++lines;
    }
    return lines;
  };
  EXPECT_EQ(plot(), 0u);
  // With the single value 4, the Min, Avg and Max readings all show 4.0.
  EXPECT_EQ(Find(h, "4.0").size(), 4u) << "Min, Avg, Max and the mid grid line of 3.5..4.5";
  v.push_back(6);
  EXPECT_EQ(plot(), 1u);
  // An empty series: dashes, and the grid reads 0..1.
  v.clear();
  EXPECT_EQ(plot(), 0u);
  // Each of the three readings shows a dash when there are no samples.
  EXPECT_EQ(Find(h, "\u2014").size(), 3u);
  EXPECT_EQ(Find(h, "0.5").size(), 1u);
  EXPECT_EQ(Find(h, "0.8").size(), 1u);
}

TEST(TestingWindowFrame, CaptionsKeepTheirPlaceWhicheverTabIsActive) {
  Rig rig;
  // The caption positions from the first tab are kept here, and every later tab is compared
  // against them.
  std::optional<std::vector<Text>> first;
  for (TestingTab t : {TestingTab::kMouse, TestingTab::kKeys, TestingTab::kGamepad, TestingTab::kPencil}) {
    rig.state.SetTab(t);
    rig.Frame();
    std::vector<Text> captions;
    for (std::string_view label : kTestingTabLabels) {
      std::vector<Text> found = Find(rig.h, std::string(label));
      ASSERT_FALSE(found.empty()) << label;
      captions.push_back(found.front());
    }
    // Only the active tab has its indicator.
    size_t indicators = 0;
    for (const widgettest::Painted& p : widgettest::PaintsOf(rig.h.ops(), rig.th.Palette.Primary)) {
      // The 2 px height together with the width limit separates the indicator, which is about a
      // quarter of the bar, from any other Primary paints in the tab content.
      if (p.Area().Dy() == 2 && p.Area().Dx() > 150) ++indicators;
    }
    EXPECT_EQ(indicators, 1u);
    if (!first) {
      first = captions;
      continue;
    }
    for (size_t i = 0; i < captions.size(); ++i) {
      EXPECT_EQ(captions[i].at.Y, (*first)[i].at.Y)
          << kTestingTabLabels[i] << " with tab " << static_cast<int>(t);
    }
  }
}

TEST(KeysTab, AFloodOfDistinctKeysDrawsOnlyThePillsThatFitAndStaysQuick) {
  Rig rig;
  rig.state.SetTab(TestingTab::kKeys);
  rig.Frame();
  // Every one of the 65536 codes is pressed from another thread. The join comes before the timed
  // frame, so that frame draws the complete set.
  std::jthread device([&] {
    // The counter is 32 bits wide because a uint16_t counter would wrap at 65535 and the loop
    // would never end.
    for (uint32_t code = 0; code < 65536; ++code) rig.keys.HandleKeyEvent(static_cast<uint16_t>(code), true);
  });
  device.join();
  const auto start = std::chrono::steady_clock::now();
  rig.Frame();
  const auto took = std::chrono::steady_clock::now() - start;
  // Laying out one frame with 65536 keys held must stay under a second, since only the pills that
  // fit are drawn.
  EXPECT_LT(took, 1s);
  const KeysTabColors colors = KeysColorsFor(rig.th);
  size_t pills = 0;
  for (const teglo::image::NRGBA c : {colors.KeyBg, colors.ModBg}) {
    for (const widgettest::Painted& p : widgettest::PaintsOf(rig.h.ops(), c)) {
      EXPECT_LE(p.Area().Max.X, kWindow.X - 14) << "every pill drawn lies inside the strip";
      ++pills;
    }
  }
  EXPECT_GE(pills, 5u);
  EXPECT_LT(pills, 40u);
  // The nine modifiers lead, in their own colours.
  const std::vector<widgettest::Painted> mods = widgettest::PaintsOf(rig.h.ops(), colors.ModBg);
  const std::vector<widgettest::Painted> plain = widgettest::PaintsOf(rig.h.ops(), colors.KeyBg);
  // Exactly nine of the pressed codes count as modifiers, and all of them come before the first
  // plain pill.
  ASSERT_EQ(mods.size(), 9u);
  ASSERT_FALSE(plain.empty());
  EXPECT_LT(mods.back().Area().Max.X, plain.front().Area().Min.X);
  // Code 0 has no name, so it is drawn with its fallback label.
  EXPECT_EQ(Find(rig.h, "Key 0").size(), 1u) << "the first plain key, by its fallback label";
  EXPECT_EQ(rig.keys.Snapshot().TotalEvents, 65536);
}

TEST(KeysTab, FourThreadsFeedWhileTheWindowDraws) {
  Rig rig;
  rig.state.SetTab(TestingTab::kKeys);
  constexpr int kPerThread = 2000;
  std::atomic<int> running{4};
  std::vector<std::jthread> feeders;
  for (int t = 0; t < 4; ++t) {
    // Thread t uses ten codes of its own, 2 + 10t up to 11 + 10t. Every third event is a release,
    // and the rest are presses.
    feeders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        rig.keys.HandleKeyEvent(static_cast<uint16_t>(2 + t * 10 + i % 10), i % 3 != 2);
      running.fetch_sub(1);
    });
  }
  int frames = 0;
  // Frames keep being drawn while any feeder is still running, and at least three are drawn even
  // if all the feeders finish first.
  while (running.load() > 0 || frames < 3) {
    rig.Frame();
    ++frames;
  }
  // Destroying the jthreads joins them, so the snapshot below is taken only after every event has
  // been handled.
  feeders.clear();
  const KeysSnapshot s = rig.keys.Snapshot();
  EXPECT_EQ(s.TotalEvents, 4 * kPerThread);
  // The 8000 events fill the log up to its cap.
  EXPECT_EQ(s.Log.size(), KeysTestState::kLogCap);
}

struct PaletteCase {
  const char* name;
  ThemeMode mode;
};
// Lets gtest print the parameter by its name.
void PrintTo(const PaletteCase& c, std::ostream* os) { *os << c.name; }

class TestingWindowGolden : public ::testing::TestWithParam<PaletteCase> {
 protected:
  // Renders the last frame's ops at window size and compares the image with the golden file
  // testing_<what>_<palette>.png in the golden directory.
  void Expect(Rig& rig, const std::string& what) {
    widgettest::Renderer gpu;
    ASSERT_TRUE(gpu.Open(static_cast<int>(kWindow.X), static_cast<int>(kWindow.Y)));
    const teglo::image::RGBAImage img = gpu.Draw(rig.h.ops());
    EXPECT_TRUE(teglo::gputest::CompareGolden(
        img, std::string(ZORVIK_UI_GOLDEN_DIR) + "/testing_" + what + "_" + GetParam().name + ".png"));
  }
};

TEST_P(TestingWindowGolden, MouseTabWithATrailLitButtonsAndAChart) {
  Rig rig(GetParam().mode);
  rig.Frame();
  // A sweep across the canvas, one move per 100 ms, then both main buttons down.
  for (int i = 0; i < 16; ++i) {
    if (i > 0) rig.h.Advance(100ms);
    // x runs from 200 to 575 in 25 px steps, while y follows a sine around 420 with an amplitude
    // of 60. The press below lands at the x of the last move.
    const float x = 200 + 25 * static_cast<float>(i);
    rig.h.MouseMove({x, 420 + 60 * std::sin(static_cast<float>(i) / 2)});
    rig.Frame();
  }
  rig.h.MousePress({575, 450}, pointer::Buttons::kPrimary | pointer::Buttons::kSecondary);
  rig.h.Scroll({575, 450}, {0, 4});
  rig.Frame();
  // Moves every 100 ms over 1.5 s are enough for at least three rate samples in the chart.
  ASSERT_GE(rig.state.Mouse.Graph().Samples().size(), 3u);
  Expect(rig, "mouse");
}

TEST_P(TestingWindowGolden, KeysTabWithModifierPlainAndFadingPillsAndALog) {
  Rig rig(GetParam().mode);
  rig.state.SetTab(TestingTab::kKeys);
  rig.keys.HandleKeyEvent(30, true);  // A
  rig.keys.HandleKeyEvent(42, true);  // Shift
  rig.keys.HandleKeyEvent(48, true);  // B, tapped
  rig.clock.Advance(40ms);
  // B goes up 40 ms after its press, and the frame is drawn 100 ms after the press, so B still
  // shows as a faded recent pill.
  rig.keys.HandleKeyEvent(48, false);
  // A release of a key that is not held is logged but changes neither the held nor the recent
  // pills.
  rig.keys.HandleKeyEvent(250, false);  // a release of an unnamed key nobody held
  rig.clock.Advance(60ms);
  rig.Frame();
  ASSERT_EQ(rig.keys.Snapshot().Recent, (std::vector<uint16_t>{48}));
  Expect(rig, "keys");
}

// The name generator gives the light and dark suffixes, which also name the golden files.
INSTANTIATE_TEST_SUITE_P(Palettes, TestingWindowGolden,
                         ::testing::Values(PaletteCase{"light", ThemeMode::kLight},
                                           PaletteCase{"dark", ThemeMode::kDark}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvik::ui::testingwindowdrawtest
