#include "src/ui/toast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/ui/theme.h"
#include "teglo/layout/layout_testing.h"
#include "teglo/widget/widget_testing.h"
#include "testing/manual_clock.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui {
namespace {

using namespace std::chrono_literals;

TEST(ToastState, VisibleFromShowUntilItsExpiry) {
  zorvik::testing::ManualClock clock;
  ToastState s(clock);
  EXPECT_FALSE(s.Snapshot().Visible(clock.Now()));

  const SteadyTime shown = clock.Now();
  s.Show("Device disconnected", false);
  const Toast t = s.Snapshot();
  EXPECT_EQ(t.message, "Device disconnected");
  EXPECT_FALSE(t.is_error);
  EXPECT_EQ(t.shown_at, shown);
  EXPECT_EQ(t.Expiry(), shown + 3s);
  EXPECT_TRUE(t.Visible(shown));
  EXPECT_TRUE(t.Visible(shown + 2900ms));
  EXPECT_FALSE(t.Visible(shown + 3s));

  // A second toast within the three seconds replaces it and starts its own three.
  clock.Advance(2s);
  s.Show("Disconnect failed", true);
  const Toast u = s.Snapshot();
  EXPECT_EQ(u.message, "Disconnect failed");
  EXPECT_TRUE(u.is_error);
  EXPECT_TRUE(u.Visible(shown + 4s));
  EXPECT_FALSE(u.Visible(shown + 5s));

  // An empty message hides it at once.
  s.Show("", false);
  EXPECT_FALSE(s.Snapshot().Visible(clock.Now()));
}

TEST(ToastState, ShowFromOtherThreadsWhileSnapshotsAreTaken) {
  zorvik::testing::ManualClock clock;
  ToastState s(clock);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> showers;
  for (int i = 0; i < 3; ++i) {
    showers.emplace_back([&, i] {
      while (!stop.load()) s.Show(i % 2 == 0 ? "Screen changed" : "Screen selection failed", i % 2 == 1);
    });
  }
  // Every copy is one whole toast, never a mix of two.
  for (int n = 0; n < 2000; ++n) {
    const Toast t = s.Snapshot();
    if (t.message.empty()) continue;
    EXPECT_EQ(t.is_error, t.message == "Screen selection failed");
  }
  stop = true;
}

// The main window's toast layer: the toast laid out at the bottom of a 400 × 300 window at 1 px
// per dp over the full width, as the window lays it out, with the harness's frame clock and the
// state's manual clock reading the same time.
struct ToastRig {
  teglo::testing::FrameHarness h;
  zorvik::testing::ManualClock clock;
  ToastState state{clock};
  Theme theme = NewThemeMode(ThemeMode::kLight);
  teglo::layout::Dimensions got{};  // the toast's own
  std::optional<SteadyTime> wakeup;  // the frame the layer asked for

  ToastRig() { clock.Advance(h.Now() - clock.Now()); }
  void Advance(Duration d) {
    h.Advance(d);
    clock.Advance(d);
  }
  void Frame(bool enabled = true) {
    h.Layout({400, 300}, {1, 1}, [&](teglo::layout::Context gtx) {
      teglo::layout::Context g = enabled ? gtx : gtx.Disabled();
      return teglo::layout::Direction(teglo::layout::Direction::kS).Layout(g, [&](teglo::layout::Context t) {
        t.Constraints.Min.X = t.Constraints.Max.X;
        got = ToastStyle{&theme, &state, g.Now}.Layout(t);
        return got;
      });
    });
    auto [at, wake] = h.router().WakeupTime();
    wakeup.reset();
    if (wake) wakeup = at;
  }
  std::vector<teglo::widgettest::Painted> Fill(teglo::image::NRGBA c) {
    return teglo::widgettest::PaintsOf(h.ops(), c);
  }
};

TEST(ToastStyle, DrawnUntilItsExpiryWhichAsksForAFrame) {
  ToastRig r;
  r.Frame();
  EXPECT_TRUE(r.Fill(r.theme.Palette.SuccessFill).empty());
  EXPECT_FALSE(r.wakeup.has_value());

  const SteadyTime shown = r.clock.Now();
  r.state.Show("Device disconnected", false);
  r.Advance(2900ms);
  r.Frame();
  const std::vector<teglo::widgettest::Painted> bubble = r.Fill(r.theme.Palette.SuccessFill);
  ASSERT_EQ(bubble.size(), 1u);
  EXPECT_EQ(r.wakeup, shown + 3s);
  // The bubble sits 20 dp from the left and 8 dp above the bottom edge, as wide as the white text
  // plus 14 dp on either side and as tall as it plus 8 dp above and below.
  const teglo::image::Rectangle area = bubble[0].Area();
  EXPECT_EQ(area.Min.X, 20);
  EXPECT_EQ(area.Max.Y, 300 - 8);
  const std::vector<teglo::widgettest::Painted> text = r.Fill(r.theme.Palette.White);
  ASSERT_FALSE(text.empty());
  teglo::image::Rectangle ink = text[0].Area();
  for (const auto& t : text) ink = ink.Union(t.Area());
  EXPECT_GE(ink.Min.X, area.Min.X + 14);
  EXPECT_LE(ink.Max.X, area.Max.X - 14);
  EXPECT_GE(ink.Min.Y, area.Min.Y + 8);
  EXPECT_LE(ink.Max.Y, area.Max.Y - 8);
  EXPECT_LT(area.Dx(), 400 - 40) << "the bubble is as wide as its text, not the window";

  r.Advance(100ms);
  r.Frame();
  EXPECT_TRUE(r.Fill(r.theme.Palette.SuccessFill).empty());
  EXPECT_EQ(r.got, teglo::layout::Dimensions{});
  EXPECT_FALSE(r.wakeup.has_value());
}

TEST(ToastStyle, AnotherToastRestartsTheTimeAndTakesItsColour) {
  ToastRig r;
  r.state.Show("Device disconnected", false);
  r.Advance(2s);
  r.state.Show("Disconnect failed", true);
  r.Advance(2s);
  r.Frame();
  EXPECT_TRUE(r.Fill(r.theme.Palette.SuccessFill).empty());
  EXPECT_EQ(r.Fill(r.theme.Palette.Danger).size(), 1u);
  EXPECT_EQ(r.wakeup, r.clock.Now() + 1s);
  // An empty message hides it at once.
  r.state.Show("", false);
  r.Frame();
  EXPECT_TRUE(r.Fill(r.theme.Palette.Danger).empty());
  EXPECT_FALSE(r.wakeup.has_value());
}

TEST(ToastStyle, FillsAndTextInBothPalettes) {
  for (ThemeMode mode : {ThemeMode::kLight, ThemeMode::kDark}) {
    for (bool is_error : {false, true}) {
      ToastRig r;
      r.theme = NewThemeMode(mode);
      r.state.Show("Screen changed", is_error);
      r.Frame();
      const teglo::image::NRGBA want = is_error ? r.theme.Palette.Danger : r.theme.Palette.SuccessFill;
      EXPECT_EQ(ToastFill(r.theme.Palette, is_error), want);
      const std::vector<teglo::widgettest::Painted> paints = teglo::widgettest::Paints(r.h.ops());
      ASSERT_GE(paints.size(), 2u);
      EXPECT_EQ(paints[0].color, want);
      for (size_t i = 1; i < paints.size(); ++i) EXPECT_EQ(paints[i].color, r.theme.Palette.White) << i;
    }
  }
}

TEST(ToastStyle, ADisabledContextAsksForNoFrame) {
  ToastRig r;
  r.state.Show("Screen selection failed", true);
  r.Frame(/*enabled=*/false);
  EXPECT_EQ(r.Fill(r.theme.Palette.Danger).size(), 1u);
  EXPECT_FALSE(r.wakeup.has_value());
}

TEST(ToastStyle, ShownFromOtherThreadsWhileTheWindowDraws) {
  ToastRig r;
  r.state.Show("Screen changed", false);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> showers;
  for (int i = 0; i < 2; ++i) {
    showers.emplace_back([&, i] {
      while (!stop.load()) r.state.Show(i == 0 ? "Screen changed" : "Screen selection failed", i == 1);
    });
  }
  // Each frame draws one whole toast: one bubble, in one of the two colours.
  for (int n = 0; n < 50; ++n) {
    r.Frame();
    const size_t ok = r.Fill(r.theme.Palette.SuccessFill).size();
    const size_t failed = r.Fill(r.theme.Palette.Danger).size();
    EXPECT_EQ(ok + failed, 1u) << n;
  }
  stop = true;
}

TEST(ScheduleAnimation, AsksForTheNextFrameSixteenMillisecondsOn) {
  teglo::testing::FrameHarness h;
  h.Layout({100, 100}, {1, 1}, [&](teglo::layout::Context gtx) {
    ScheduleAnimation(gtx);
    return teglo::layout::Dimensions{};
  });
  h.AskWakeup();
  EXPECT_EQ(h.TakeLog(), (std::vector<std::string>{"wakeup: in 16ms"}));

  // An off-screen measurement asks for nothing.
  h.Layout({100, 100}, {1, 1}, [&](teglo::layout::Context gtx) {
    ScheduleAnimation(gtx.Disabled());
    return teglo::layout::Dimensions{};
  });
  h.AskWakeup();
  EXPECT_EQ(h.TakeLog(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zorvik::ui
