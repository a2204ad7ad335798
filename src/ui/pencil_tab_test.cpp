// The Pencil tab and its gauges: tables over the pen state's rules, the trail's decimation,
// runs and caches, the tilt arithmetic and the gauges' readings; the tab laid out through the
// frame harness with pen events injected at the router (no tablet exists here), read back from
// the operation list; the stroke with its shadow and the gauges against goldens rendered on
// llvmpipe in both palettes. TEGLO_UPDATE_GOLDEN=1 writes the pictures instead.
#include "src/ui/pencil_tab.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "src/ui/chart.h"
#include "src/ui/pencil_gauges.h"
#include "src/ui/testing_window.h"
#include "teglo/widget/widget_testing.h"
#include "testing/gpu/images.h"
#include "testing/teglo_frame_harness.h"
#include "testing/teglo_frame_inspector.h"

namespace zorvik::ui::penciltabtest {
namespace {

using namespace std::chrono_literals;
using teglo::f32::Point;
using teglo::layout::Context;
namespace widgettest = teglo::widgettest;
namespace pointer = teglo::io::pointer;
using Pen = teglo::testing::FrameHarness::Pen;

// A fixed base instant ten hours past the clock's epoch; every test states its times as offsets
// from it, so sums like kT0 + i * 1ms are exact and repeatable.
const PencilTime kT0 = PencilTime{} + 10h;

// With only a kind and a position this gives a hovering pen: no contact, no buttons, zero
// pressure, no tilt or roll, and not the eraser. The primary button is held only when down is
// true.
pointer::Event PenEvent(pointer::Kind k, Point at, float pressure = 0, bool down = false, Point tilt = {},
                        float rotation = 0, bool eraser = false) {
  pointer::Event e;
  e.Kind = k;
  e.Source = pointer::Source::kPen;
  e.Position = at;
  e.Pressure = pressure;
  e.Buttons = down ? pointer::Buttons::kPrimary : pointer::Buttons{};
  e.Tilt = tilt;
  e.Rotation = rotation;
  e.Eraser = eraser;
  return e;
}

// Mouse and touch events always carry the primary button and half pressure, so they look like
// contact; the state must still ignore them.
pointer::Event Other(pointer::Kind k, pointer::Source s, Point at) {
  pointer::Event e;
  e.Kind = k;
  e.Source = s;
  e.Position = at;
  e.Buttons = pointer::Buttons::kPrimary;
  e.Pressure = 0.5f;
  return e;
}

// A text the frame drew and the top left of its painted glyphs, in window pixels.
struct Text {
  std::string text;
  Point at;
};

// Looks up the text by its exact string in a fresh inspection of the last frame, and returns
// nothing when the frame drew no such text.
std::optional<Text> FindText(const teglo::testing::FrameHarness& h, const std::string& text) {
  const teglo::testing::InspectedFrame frame = h.Inspect();
  const teglo::testing::InspectedText* t = frame.Text(text);
  if (t == nullptr) return std::nullopt;
  return Text{t->text, {static_cast<float>(t->bounds.Min.X), static_cast<float>(t->bounds.Min.Y)}};
}

TEST(PencilState, MouseAndTouchChangeNothingAndACancelFromAnySourceEndsTheRange) {
  PencilTestState s;
  s.HandlePointerEvent(Other(pointer::Kind::kPress, pointer::Source::kMouse, {10, 10}), kT0);
  s.HandlePointerEvent(Other(pointer::Kind::kMove, pointer::Source::kTouch, {20, 10}), kT0);
  PencilSnapshot snap = s.Snapshot();
  EXPECT_FALSE(snap.InRange);
  EXPECT_FALSE(snap.Hovering);
  EXPECT_TRUE(snap.Trail.empty());
  EXPECT_TRUE(snap.GraphSamples.empty());

  // A pen press with pressure 0.6, tilt (30, -10), roll 45 and the eraser end sets every flag at
  // once and leaves exactly one trail sample.
  s.HandlePointerEvent(PenEvent(pointer::Kind::kPress, {10, 10}, 0.6f, true, {30, -10}, 45, true), kT0);
  snap = s.Snapshot();
  EXPECT_TRUE(snap.InRange && snap.Hovering && snap.Touching && snap.Eraser);
  EXPECT_EQ(snap.Pressure, 0.6f);
  EXPECT_EQ(snap.Trail.size(), 1u);

  // Each source gets a fresh state pressed the same way, so every cancel starts from identical
  // values.
  for (pointer::Source src : {pointer::Source::kMouse, pointer::Source::kTouch, pointer::Source::kPen}) {
    PencilTestState t;
    t.HandlePointerEvent(PenEvent(pointer::Kind::kPress, {10, 10}, 0.6f, true, {30, -10}, 45, true), kT0);
    // The cancel carries 0.5 pressure, yet pressure reads 0 afterwards, so a cancel clears
    // pressure whatever the event says.
    pointer::Event cancel = Other(pointer::Kind::kCancel, src, {});
    t.HandlePointerEvent(cancel, kT0 + 1ms);
    snap = t.Snapshot();
    EXPECT_FALSE(snap.InRange) << pointer::String(src);
    EXPECT_FALSE(snap.Hovering);
    EXPECT_FALSE(snap.Touching);
    EXPECT_EQ(snap.Pressure, 0);
    // Tilt, roll and eraser stay as they were.
    EXPECT_EQ(snap.TiltX, 30);
    EXPECT_EQ(snap.TiltY, -10);
    EXPECT_EQ(snap.Rotation, 45);
    EXPECT_TRUE(snap.Eraser);
  }
  // A pen leave does the same; a mouse leave does nothing.
  s.HandlePointerEvent(Other(pointer::Kind::kLeave, pointer::Source::kMouse, {}), kT0);
  // s is still pressed from its earlier pen press, so it stays in range after the mouse leave.
  EXPECT_TRUE(s.Snapshot().InRange);
  s.HandlePointerEvent(PenEvent(pointer::Kind::kLeave, {}), kT0);
  snap = s.Snapshot();
  EXPECT_FALSE(snap.InRange);
  EXPECT_EQ(snap.Pressure, 0);
  EXPECT_EQ(snap.Rotation, 45);
}

TEST(PencilState, StrokesHoverAndTheSamplesThatBarelyMove) {
  PencilTestState s;
  PencilTime t = kT0;
  // Hovering counts as updates but adds no trail.
  s.HandlePointerEvent(PenEvent(pointer::Kind::kEnter, {0, 0}), t);
  // A hover move 100 ms after the enter, with no contact.
  s.HandlePointerEvent(PenEvent(pointer::Kind::kMove, {5, 5}), t += 100ms);
  EXPECT_TRUE(s.Snapshot().Trail.empty());
  // Two events over the 100 ms between the first and the last give 20 updates per second.
  EXPECT_DOUBLE_EQ(s.CumulativeUPS(), 2 / 0.1);

  s.HandlePointerEvent(PenEvent(pointer::Kind::kPress, {10, 10}, 0.5f, true), t += 10ms);
  // Less than a pixel away with a pressure change under 0.02: dropped.
  s.HandlePointerEvent(PenEvent(pointer::Kind::kDrag, {10.5f, 10.5f}, 0.51f, true), t += 10ms);
  // Only the press sample is in the trail so far.
  EXPECT_EQ(s.Snapshot().Trail.size(), 1u);
  // The same spot with more pressure: kept.
  s.HandlePointerEvent(PenEvent(pointer::Kind::kDrag, {10.5f, 10.5f}, 0.53f, true), t += 10ms);
  // A 3.5 px move is kept.
  s.HandlePointerEvent(PenEvent(pointer::Kind::kDrag, {14, 10.5f}, 0.53f, true), t += 10ms);
  // The release is not in contact, so it adds no sample.
  s.HandlePointerEvent(PenEvent(pointer::Kind::kRelease, {14, 10.5f}, 0, false), t += 10ms);
  // A touch after the lift starts a new stroke, even at the very spot where the last one ended.
  s.HandlePointerEvent(PenEvent(pointer::Kind::kPress, {14, 10.5f}, 0.53f, true), t += 10ms);
  s.HandlePointerEvent(PenEvent(pointer::Kind::kDrag, {114, 10.5f}, 0.53f, true), t += 10ms);
  // The five samples are the first press, the 0.53 repeat at the same spot, the sample at x = 14,
  // the second press, and the sample at x = 114.
  const std::vector<PencilTrailSample> trail = s.Snapshot().Trail;
  ASSERT_EQ(trail.size(), 5u);
  EXPECT_FALSE(trail[0].new_stroke) << "the very first sample has nothing to be cut from";
  EXPECT_FALSE(trail[1].new_stroke);
  EXPECT_TRUE(trail[3].new_stroke);
  EXPECT_FALSE(trail[4].new_stroke);
}

TEST(PencilState, TheGraphsFirstSampleReadsZeroThenOnePerInterval) {
  PencilTestState s;
  PencilTime t = kT0;
  s.HandlePointerEvent(PenEvent(pointer::Kind::kMove, {1, 1}), t);
  // Ten more events follow, 50 ms apart, and the last one lands at t + 500ms.
  for (int i = 1; i <= 10; ++i) s.HandlePointerEvent(PenEvent(pointer::Kind::kMove, {1, 1}), t + i * 50ms);
  const std::vector<PencilGraphSample> g = s.Snapshot().GraphSamples;
  // None of the events up to t + 450ms adds a sample, so the graph holds only the first sample and
  // the one at t + 500ms.
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].t, t);
  EXPECT_EQ(g[0].ups, 0);
  EXPECT_EQ(g[1].t, t + 500ms);
  // Ten events since the first sample, over half a second.
  EXPECT_DOUBLE_EQ(g[1].ups, 20);
  // Clear empties it; the next event samples at once.
  s.ClearGraph();
  // Only 20 ms after the last sample, yet the cleared graph takes this event as its first sample.
  s.HandlePointerEvent(PenEvent(pointer::Kind::kMove, {1, 1}), t + 520ms);
  EXPECT_EQ(s.Snapshot().GraphSamples.size(), 1u);
}

TEST(PencilState, PruningByAgeAndCount) {
  PencilTestState s;
  s.HandlePointerEvent(PenEvent(pointer::Kind::kPress, {0, 0}, 0.5f, true), kT0);
  // Together with the press this gives 1200 samples, x = 0 to 1199, each stamped x ms after kT0.
  for (int i = 1; i < 1200; ++i) {
    s.HandlePointerEvent(PenEvent(pointer::Kind::kDrag, {static_cast<float>(i), 0}, 0.5f, true),
                         kT0 + i * 1ms);
  }
  // Pruning at the newest sample's time removes nothing by age, so only the count cap applies:
  // 1200 − 1000 leaves x = 200 as the oldest.
  s.PruneTrail(kT0 + 1199ms);
  std::vector<PencilTrailSample> trail = s.Snapshot().Trail;
  ASSERT_EQ(trail.size(), PencilTestState::kMaxTrail);
  EXPECT_EQ(trail.front().pos.X, 200) << "the newest thousand stay";
  // A sample exactly ten seconds old goes.
  s.PruneTrail(kT0 + 200ms + 10s);
  trail = s.Snapshot().Trail;
  ASSERT_EQ(trail.size(), 999u);
  EXPECT_EQ(trail.front().pos.X, 201);
  // The newest sample is now exactly 10 s old as well, so the trail empties.
  s.PruneTrail(kT0 + 1199ms + 10s);
  EXPECT_TRUE(s.Snapshot().Trail.empty());
}

TEST(PencilState, StatsLeaveOutJumpsBetweenStrokesAndHoldForThreeSeconds) {
  PencilTestState s;
  PencilTime t = kT0;
  // Contact samples are (0,0) at 0.2, (3,4) at 0.4, (300,4) at 0.6 and (300,5) at 0.8, with a
  // release in between. That gives five events over 0.4 s.
  s.HandlePointerEvent(PenEvent(pointer::Kind::kPress, {0, 0}, 0.2f, true), t);
  s.HandlePointerEvent(PenEvent(pointer::Kind::kDrag, {3, 4}, 0.4f, true), t += 100ms);
  s.HandlePointerEvent(PenEvent(pointer::Kind::kRelease, {3, 4}), t += 100ms);
  s.HandlePointerEvent(PenEvent(pointer::Kind::kPress, {300, 4}, 0.6f, true), t += 100ms);
  s.HandlePointerEvent(PenEvent(pointer::Kind::kDrag, {300, 5}, 0.8f, true), t += 100ms);
  const std::optional<PencilStatsResult> st = s.DisplayStats(t);
  ASSERT_TRUE(st);
  // The four trail samples span from t − 400ms to t.
  EXPECT_DOUBLE_EQ(st->UpdatesPerSec, 4 / 0.4);
  EXPECT_DOUBLE_EQ(st->AvgDist, 3);  // (5 + 1) / 2: the 297 px jump is in neither
  EXPECT_DOUBLE_EQ(st->MaxDist, 5);
  // (0.2 + 0.4 + 0.6 + 0.8) / 4 in floats, so only near 0.5.
  EXPECT_NEAR(st->AvgPressure, 0.5, 1e-7);
  // All five events count here, the release included.
  EXPECT_DOUBLE_EQ(st->CumUPS, 5 / 0.4);

  s.PruneTrail(t);
  // Ten seconds after the last touch the trail is gone; the statistics of the last frame that had
  // one stay for three seconds after that frame.
  const PencilTime last_frame = t + 10s - 1ms;
  // Only the (300,5) sample, stamped t, is under ten seconds old here.
  s.PruneTrail(last_frame);
  ASSERT_EQ(s.Snapshot().Trail.size(), 1u);
  s.PruneTrail(t + 10s);
  ASSERT_TRUE(s.Snapshot().Trail.empty());
  // The three-second hold counts from last_frame, the last prune that still left a sample, not
  // from t.
  ASSERT_TRUE(s.DisplayStats(last_frame + 3s - 1ns));
  EXPECT_EQ(s.DisplayStats(last_frame + 3s - 1ns)->MaxDist, 5);
  // Exactly three seconds after last_frame the held statistics are gone.
  EXPECT_FALSE(s.DisplayStats(t + 10s - 1ms + 3s));
}

TEST(PencilState, AOneSampleTrailHasNoStatistics) {
  PencilTestState s;
  s.HandlePointerEvent(PenEvent(pointer::Kind::kPress, {0, 0}, 0.2f, true), kT0);
  // With one sample there is no gap between samples to measure.
  s.PruneTrail(kT0);
  EXPECT_FALSE(s.DisplayStats(kT0));
}

// Defaults give a mid-pressure sample at kT0 that is not a stroke start.
PencilTrailSample At(float x, float y = 0, bool stroke = false, float pressure = 0.5f, PencilTime t = kT0) {
  return {.pos = {x, y}, .t = t, .pressure = pressure, .new_stroke = stroke};
}

TEST(DecimateTrail, KeepsEveryStrokesEndsAndSpacedSamples) {
  const std::vector<PencilTrailSample> trail{At(0),    At(1),           At(2),  At(3),
                                             At(3.5f), At(50, 0, true), At(51), At(52)};
  // The output starts with nine unrelated samples. DecimateTrail must replace them, and the
  // capacity check below shows it reuses the buffer.
  std::vector<PencilTrailSample> out{At(99), At(98), At(97), At(96), At(95), At(94), At(93), At(92), At(91)};
  const size_t cap = out.capacity();
  // Samples closer than 2.5 px to the last kept one are dropped, unless they end a stroke or the
  // trail.
  DecimateTrail(trail, out, 2.5f);
  std::vector<float> xs;
  for (const auto& s : out) xs.push_back(s.pos.X);
  // 1 and 2 are too close to 0; 3 is 3 px on; 3.5 ends the stroke; 50 starts one; 52 ends the trail.
  EXPECT_EQ(xs, (std::vector<float>{0, 3, 3.5f, 50, 52}));
  EXPECT_EQ(out.capacity(), cap);
  // An empty trail empties the output.
  DecimateTrail({}, out, 2.5f);
  EXPECT_TRUE(out.empty());
}

TEST(TrailRuns, FadeWidthHueAndMerging) {
  constexpr float r = 35;
  // Builds a single 10 px segment, both samples stamped kT0, seen age after kT0.
  const auto run_of = [&](std::chrono::nanoseconds age, float pressure) {
    const std::vector<PencilTrailSample> d{At(0, 0, false, pressure, kT0), At(10, 0, false, pressure, kT0)};
    std::vector<TrailRun> runs;
    TrailRuns(d, kT0 + age, runs, r);
    return runs;
  };
  struct Fade {
    std::chrono::nanoseconds age;
    std::optional<uint8_t> alpha;
  };
  // Alpha holds at 248 up to 6.5 s, then falls toward zero at 10 s in steps of 8; 8.25 s, halfway
  // through the fade, reads 120. At 9.99 s a run still exists with alpha 0; from 10 s on there is
  // none.
  const Fade fades[] = {{0s, 248},   {6500ms, 248},       {6600ms, 240},      {8250ms, 120},
                        {9990ms, 0}, {10s, std::nullopt}, {11s, std::nullopt}};
  for (const Fade& f : fades) {
    const std::vector<TrailRun> runs = run_of(f.age, 0.5f);
    if (!f.alpha) {
      EXPECT_TRUE(runs.empty()) << f.age.count();
      continue;
    }
    ASSERT_EQ(runs.size(), 1u) << f.age.count();
    EXPECT_EQ(runs[0].alpha, *f.alpha) << f.age.count();
    EXPECT_EQ(runs[0].alpha % 8, 0);
  }
  struct Width {
    float pressure;
    float want;
  };
  // 2 × (3 + 32 p), cut to 1.5 px steps.
  const Width widths[] = {{0, 6}, {1, 69}, {0.5f, 37.5f}, {0.1f, 12}, {1.3f, 88.5f}};
  for (const Width& w : widths) {
    const std::vector<TrailRun> runs = run_of(0s, w.pressure);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].width, w.want) << w.pressure;
  }

  // Hues run from 0 for the oldest segment to 23 for the newest; equal neighbours merge, and a
  // stroke's start breaks the run.
  std::vector<PencilTrailSample> d;
  // Forty-eight samples 3 px apart, with sample 30 starting a second stroke. The 47 gaps minus the
  // jump into that stroke leave 46 drawn segments.
  for (int i = 0; i < 48; ++i) d.push_back(At(static_cast<float>(3 * i), 0, i == 30));
  std::vector<TrailRun> runs;
  TrailRuns(d, kT0, runs, r);
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front().hue, 0);
  EXPECT_EQ(runs.front().start, 0);
  EXPECT_EQ(runs.back().hue, 23);
  EXPECT_EQ(runs.back().end, 47);
  size_t segments = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    segments += static_cast<size_t>(runs[i].end - runs[i].start);
    if (i > 0) {
      // Neighbouring runs must differ in hue or not touch; otherwise they should have merged.
      EXPECT_TRUE(runs[i].hue != runs[i - 1].hue || runs[i].start != runs[i - 1].end);
    }
    // A run starting before 30 and ending at or after 30 would draw the jump from sample 29 to 30.
    EXPECT_FALSE(runs[i].start < 30 && runs[i].end >= 30) << "no run crosses into the second stroke";
  }
  EXPECT_EQ(segments, 46u);
  EXPECT_EQ(runs.size(), 24u);
}

TEST(TiltArithmetic, LeanAzimuthVectorAndClass) {
  struct Case {
    float tx, ty;
    double lean, azimuth;
    const char* cls;
    const char* x;
    const char* y;
  };
  // Each X and Y reading is 50 + 50 × lean / kPencilMaxLean along the azimuth, rounded and capped
  // at 100. For example, 45 gives 50 + 50 × 38.15 / 57.518 ≈ 83, and (0, 120), leaning past the
  // maximum, reads Y 100. Azimuth is the direction of (tx, ty) in 0–360, so (0, −20) is 270.
  const Case cases[] = {
      {0, 0, 0, 0, "Upright", "50", "50"},        {10, 0, 9.90, 0, "Upright", "59", "50"},
      {45, 0, 38.15, 0, "Leaning", "83", "50"},   {0, -20, 19.24, 270, "Angled", "50", "33"},
      {90, 0, 57.518, 0, "Flat", "100", "50"},    {0, 120, 64.48, 90, "Flat", "50", "100"},
      {-30, 0, 27.64, 180, "Angled", "26", "50"},
  };
  const Theme th = NewThemeMode(ThemeMode::kLight);
  for (const Case& c : cases) {
    const TiltAngles a = TiltAnglesOf(c.tx, c.ty);
    EXPECT_NEAR(a.lean, c.lean, 0.01) << c.tx << "," << c.ty;
    EXPECT_NEAR(a.azimuth, c.azimuth, 1e-9) << c.tx << "," << c.ty;
    EXPECT_EQ(LeanClass(a.lean), c.cls) << c.tx << "," << c.ty;
    const Instrument in =
        TiltPlane{.Theme = &th, .TiltX = c.tx, .TiltY = c.ty, .Size = {100, 100}}.ToInstrument();
    ASSERT_EQ(in.Readings.size(), 3u);
    EXPECT_EQ(in.Readings[0], (std::vector<ChartReading>{{"X", c.x}, {"Y", c.y}})) << c.tx << "," << c.ty;
    EXPECT_EQ(in.Readings[2], (std::vector<ChartReading>{{"Held", c.cls}}));
  }
  // The maximum lean is the lean of a (90, 0) tilt.
  EXPECT_NEAR(kPencilMaxLean, 57.518, 0.001);
  // An empty size still yields the angle reading.
  const Instrument up = TiltPlane{.Theme = &th, .TiltX = 0, .TiltY = -20, .Size = {}}.ToInstrument();
  EXPECT_EQ(up.Readings[1], (std::vector<ChartReading>{{"Angle", "270\u00b0"}}));
  const Point v = TiltVector(45, 0);
  // TiltVector is the lean as a fraction of the maximum, along the azimuth.
  EXPECT_NEAR(v.X, 38.15 / 57.518, 1e-3);
  EXPECT_EQ(v.Y, 0);
  // A lean past the maximum is capped at unit length.
  EXPECT_EQ(TiltVector(200, 0), (Point{1, 0}));
}

TEST(PencilGauges, PressureAndRollReadings) {
  const Theme th = NewThemeMode(ThemeMode::kLight);
  struct Case {
    float pressure;
    const char* want;
  };
  // Pressure is clamped to 0–100% and rounded, so 0.456 reads 46%.
  for (const Case& c : {Case{1.3f, "100%"}, Case{-0.2f, "0%"}, Case{0.456f, "46%"}, Case{0, "0%"}}) {
    const Instrument in = PressureBar{.Theme = &th, .Pressure = c.pressure, .Size = {60, 104}}.ToInstrument();
    EXPECT_EQ(in.Label, "Pressure");
    EXPECT_EQ(in.Readings, (std::vector<std::vector<ChartReading>>{{{"", c.want}}})) << c.pressure;
  }
  // A negative roll keeps its sign in the reading.
  const Instrument roll = RollDial{.Theme = &th, .Rotation = -30, .Size = {104, 104}}.ToInstrument();
  EXPECT_EQ(roll.Label, "Barrel roll");
  EXPECT_EQ(roll.Readings, (std::vector<std::vector<ChartReading>>{{{"", "-30\u00b0"}}}));
}

TEST(PenShadow, ShapeFromTheTilt) {
  EXPECT_FALSE(PenShadow(0, 0, 35));
  EXPECT_FALSE(PenShadow(0.5f, 0, 35)) << "a lean of 0.5° is still upright";
  // Tilt (0, 90) leans fully along +Y, so the shadow's angle is π/2. Tip and body are 2.55 and 11
  // times the radius, and the half width is 21 px.
  const std::optional<PenShadowShape> full = PenShadow(0, 90, 35);
  ASSERT_TRUE(full);
  EXPECT_NEAR(full->angle, std::numbers::pi / 2, 1e-6);
  EXPECT_NEAR(full->tip_len, 2.55 * 35, 1e-3);
  EXPECT_NEAR(full->body_len, 35 * 11, 1e-3);
  EXPECT_NEAR(full->half_w, 21, 1e-5);
  const std::optional<PenShadowShape> some = PenShadow(45, 0, 35);
  ASSERT_TRUE(some);
  // The lean of tilt (45, 0) as a fraction of the maximum lean. The tip scales with its square
  // root, the body linearly.
  const double frac = 38.1467 / 57.5184;
  EXPECT_NEAR(some->tip_len, 2.55 * 35 * std::sqrt(frac), 0.01);
  EXPECT_NEAR(some->body_len, 35 * 11 * frac, 0.05);
  EXPECT_NEAR(some->angle, 0, 1e-9);
}

TEST(PencilStatsText, TheLineReadsAsTheUserSeesIt) {
  const PencilStatsResult s{
      .UpdatesPerSec = 119.6, .AvgDist = 2.345, .MaxDist = 10, .AvgPressure = 0.456, .CumUPS = 1};
  // Rates round to whole numbers (119.6 → 120). The average rate comes from the second argument,
  // not from CumUPS. The gaps keep one decimal.
  EXPECT_EQ(PencilStatsText(s, 240.4),
            "120 updates/s    avg: 240 updates/s    pressure: 46%    avg gap: 2.3 px    max gap: 10.0 px");
}

// The Pencil tab as the window lays it out at one pixel per dp, pen input at the router.
struct TabRig {
  // A theme of the given palette, with a fresh harness and pencil state.
  explicit TabRig(ThemeMode mode = ThemeMode::kLight) : th(NewThemeMode(mode)) {}
  // Update runs on the state before each layout of the tab, with the frame's context, at one pixel
  // per dp.
  void Frame(teglo::image::Point size = {780, 620}) {
    h.Layout(size, {1, 1}, [&](Context gtx) {
      pencil.Update(gtx);
      return PencilTabStyle{.Theme = &th, .State = &pencil}.Layout(gtx);
    });
  }
  teglo::testing::FrameHarness h;
  Theme th;
  PencilTestState pencil;
};

TEST(PencilTab, StatisticsLineAndItsEmptyHeight) {
  TabRig rig;
  rig.Frame();
  const std::optional<Text> title = FindText(rig.h, "UPDATES PER SECOND");
  ASSERT_TRUE(title);
  // Nothing in the line, but its 26 px stay between the band's inset and the first item: the
  // first item's title is where it is once the line reads something, more than 26 px down.
  EXPECT_GT(title->at.Y, 8 + 26);
  EXPECT_TRUE(rig.h.Inspect().TextsContaining("updates/s").empty());
  rig.Frame();
  // A 5 px move at 0.5, then 100 ms later a 10 px move at 0.7. That gives an average gap of 7.5, a
  // maximum of 10, and pressure (0.5 + 0.5 + 0.7) / 3 ≈ 57%.
  rig.h.PenPress({100, 400}, Pen{.pressure = 0.5f});
  rig.h.PenMove({103, 404}, Pen{.pressure = 0.5f});
  rig.h.Advance(100ms);
  rig.Frame();
  rig.h.PenMove({103, 414}, Pen{.pressure = 0.7f});
  rig.Frame();
  const std::optional<PencilStatsResult> st = rig.pencil.DisplayStats(rig.h.Now());
  ASSERT_TRUE(st);
  const std::string want = PencilStatsText(*st, rig.pencil.CumulativeUPS());
  EXPECT_EQ(want.substr(want.find("pressure")), "pressure: 57%    avg gap: 7.5 px    max gap: 10.0 px");
  // The frame must draw exactly the text PencilStatsText produces, inside the reserved band.
  const std::optional<Text> line = FindText(rig.h, want);
  ASSERT_TRUE(line);
  EXPECT_GT(line->at.Y, 8);
  EXPECT_LT(line->at.Y, 8 + 26);
  // The title has not moved now that the line has text.
  EXPECT_EQ(FindText(rig.h, "UPDATES PER SECOND")->at.Y, title->at.Y);
}

TEST(PencilTab, DotGridAndItsCache) {
  TabRig rig;
  rig.Frame();
  // Dots: 2 px round caps on a hundredth of a pixel, every 20 px.
  std::vector<widgettest::Painted> dots;
  for (const widgettest::Painted& p : widgettest::PaintsOf(rig.h.ops(), rig.th.Palette.Separator)) {
    // Of the separator-coloured paints, only those with stroke 4 belong to the grid.
    if (p.stroke == 4) dots.push_back(p);
  }
  ASSERT_EQ(dots.size(), 1u) << "one path for the whole grid";
  const widgettest::Lines& segs = dots[0].lines;
  ASSERT_GT(segs.size(), 100u);
  EXPECT_NEAR(segs[1].first.X - segs[0].first.X, 20, 1e-4);
  // Each dot is a segment a hundredth of a pixel long; its round caps make it visible.
  EXPECT_NEAR(segs[0].second.X - segs[0].first.X, 0.01f, 1e-4);
  // Five unchanged frames replay the one recording, and a new size forces a second one.
  EXPECT_EQ(rig.pencil.dots.recordings, 1);
  for (int i = 0; i < 5; ++i) rig.Frame();
  EXPECT_EQ(rig.pencil.dots.recordings, 1);
  rig.Frame({700, 620});
  EXPECT_EQ(rig.pencil.dots.recordings, 2);
}

TEST(PencilTab, TheTrailIsRecordedAgainWhenTheFadeStepTurns) {
  TabRig rig;
  rig.Frame();
  rig.h.PenPress({100, 400}, Pen{.pressure = 0.5f});
  rig.h.PenMove({150, 400}, Pen{.pressure = 0.5f});
  rig.Frame();
  // The frame that first shows the stroke records the trail once.
  const int after_draw = rig.pencil.trail_render.recordings;
  EXPECT_EQ(after_draw, 1);
  // Frames within one 80 ms step replay the recording.
  const int64_t step = rig.h.Now().time_since_epoch() / 80ms;
  // Frames advance 1 ms at a time while the next millisecond stays in the same step.
  while ((rig.h.Now() + 1ms).time_since_epoch() / 80ms == step) {
    rig.h.Advance(1ms);
    rig.Frame();
  }
  EXPECT_EQ(rig.pencil.trail_render.recordings, 1);
  // This millisecond enters the next step, so the trail is recorded again.
  rig.h.Advance(1ms);
  rig.Frame();
  EXPECT_EQ(rig.pencil.trail_render.recordings, 2);
}

TEST(PencilTab, MouseAndTouchOverTheCanvasChangeNothing) {
  TabRig rig;
  rig.Frame();
  // Both press, move and release over the canvas; neither may touch the pencil state.
  rig.h.MousePress({200, 400});
  rig.h.MouseMove({260, 420});
  rig.h.MouseRelease({260, 420});
  rig.h.TouchPress(1, {200, 400});
  rig.h.TouchMove(1, {250, 450});
  rig.h.TouchRelease(1, {250, 450});
  rig.Frame();
  const PencilSnapshot s = rig.pencil.Snapshot();
  EXPECT_FALSE(s.InRange);
  EXPECT_TRUE(s.Trail.empty());
  EXPECT_TRUE(s.GraphSamples.empty());
  EXPECT_EQ(rig.pencil.CumulativeUPS(), 0);
}

// The paints of the gauges' Primary: fills (no stroke) and the arrows (2 px strokes).
TEST(PencilTab, GaugesDrawTheirReadings) {
  TabRig rig;
  rig.Frame();
  // A hover move comes before the press, so the pen is in range with roll 90 and no tilt.
  rig.h.PenMove({300, 400}, Pen{.pressure = 0, .tilt = {0, 0}, .rotation = 90});
  rig.h.PenPress({300, 400}, Pen{.pressure = 0.5f, .tilt = {0, 0}, .rotation = 90});
  rig.Frame();
  // Selects the paints in the Primary colour with the given stroke width; 0 means fills.
  const auto primary = [&](float stroke) {
    std::vector<widgettest::Painted> out;
    for (const widgettest::Painted& p : widgettest::PaintsOf(rig.h.ops(), rig.th.Palette.Primary)) {
      if (p.stroke == stroke) out.push_back(p);
    }
    return out;
  };
  // The pressure bar's fill: half of the 104 px body, from its bottom.
  bool found_fill = false;
  for (const widgettest::Painted& p : primary(0)) {
    const teglo::image::Rectangle a = p.Area();
    // A 76 px wide fill, 52 px tall: half of the 104 px body at pressure 0.5.
    if (a.Dx() == 76 && a.Dy() == 52) found_fill = true;
  }
  EXPECT_TRUE(found_fill);
  // The dial's arrow for a roll of 90° points straight up; the tilt plane has none while upright.
  std::vector<widgettest::Painted> arrows = primary(2);
  ASSERT_EQ(arrows.size(), 1u) << "the dial's arrow only";
  const auto& shaft = arrows[0].lines.front();
  EXPECT_NEAR(shaft.second.X, shaft.first.X, 1e-3);
  // Screen Y grows downward, so the shaft rises 0.82 × 51 px with no horizontal drift.
  EXPECT_NEAR(shaft.first.Y - shaft.second.Y, 0.82 * 51, 1e-3);

  // Tilted by (45, 0): the tilt arrow points right with two thirds of R.
  rig.h.PenMove({300, 400}, Pen{.pressure = 0.5f, .tilt = {45, 0}, .rotation = 90});
  rig.Frame();
  arrows = primary(2);
  ASSERT_EQ(arrows.size(), 2u);
  const auto& tilt = arrows[1].lines.front();
  EXPECT_NEAR(tilt.second.Y, tilt.first.Y, 1e-3);
  // 51 × 38.1467 / 57.5184 ≈ 33.8 px to the right.
  EXPECT_NEAR(tilt.second.X - tilt.first.X, 51 * 38.1467 / 57.5184, 0.01);
}

TEST(PencilTab, ClearHasItsOwnRowUnderTheFourItems) {
  TabRig rig;
  rig.Frame();
  const std::optional<Text> clear = FindText(rig.h, "Clear");
  const std::optional<Text> tilt = FindText(rig.h, "TILT");
  const std::optional<Text> held = FindText(rig.h, "Upright");
  ASSERT_TRUE(clear && tilt && held);
  // Clear sits at the left edge, below the tilt gauge's class text, while the PRESSURE and TILT
  // titles share one row.
  EXPECT_LT(clear->at.X, 40);
  EXPECT_GT(clear->at.Y, held->at.Y);
  EXPECT_NEAR(FindText(rig.h, "PRESSURE")->at.Y, tilt->at.Y, 0.5);
}

class PencilTabGolden : public ::testing::TestWithParam<ThemeMode> {
 protected:
  // Renders the operation list at the given size and compares it with pencil_<what>_<palette>.png
  // in the golden directory.
  void Expect(TabRig& rig, teglo::image::Point size, const std::string& what) {
    widgettest::Renderer gpu;
    ASSERT_TRUE(gpu.Open(static_cast<int>(size.X), static_cast<int>(size.Y)));
    const teglo::image::RGBAImage img = gpu.Draw(rig.h.ops());
    const char* palette = GetParam() == ThemeMode::kDark ? "dark" : "light";
    EXPECT_TRUE(teglo::gputest::CompareGolden(
        img, std::string(ZORVIK_UI_GOLDEN_DIR) + "/pencil_" + what + "_" + palette + ".png"));
  }
};

TEST_P(PencilTabGolden, APressureRampWithTheHoverDotAndATiltedShadow) {
  TabRig rig(GetParam());
  rig.Frame();
  // Forty frames 16 ms apart move the pen 12 px right and 2 px up each. Pressure ramps from 0 to 1
  // and ends at (600, 340).
  rig.h.PenPress({120, 420}, Pen{.pressure = 0});
  for (int i = 1; i <= 40; ++i) {
    rig.h.Advance(16ms);
    rig.h.PenMove({120 + 12.0f * static_cast<float>(i), 420 - 2.0f * static_cast<float>(i)},
                  Pen{.pressure = static_cast<float>(i) / 40});
    rig.Frame();
  }
  // The lift comes where the ramp ended.
  rig.h.PenRelease({600, 340}, Pen{});
  // A hovering pen tilted (−30, 25) with roll 30 leaves the hover dot and the tilted shadow in the
  // picture.
  rig.h.PenMove({640, 470}, Pen{.pressure = 0, .tilt = {-30, 25}, .rotation = 30});
  rig.Frame();
  Expect(rig, {780, 620}, "stroke");
}

TEST_P(PencilTabGolden, TheThreeGauges) {
  const Theme th = NewThemeMode(GetParam());
  TabRig rig(GetParam());
  // The three gauges alone in a chart band of 360 × 220, not the whole tab.
  rig.h.Layout({360, 220}, {1, 1}, [&](Context gtx) {
    ChartBandStyle band;
    band.Theme = &th;
    band.Rows = {{
        BandItem{.width = 76,
                 .build =
                     [&](teglo::image::Point s) {
                       return PressureBar{.Theme = &th, .Pressure = 0.7f, .Size = s}.ToInstrument();
                     }},
        BandItem{.width = 104,
                 .build =
                     [&](teglo::image::Point s) {
                       return RollDial{.Theme = &th, .Rotation = -30, .Size = s}.ToInstrument();
                     }},
        BandItem{.width = 104,
                 .build =
                     [&](teglo::image::Point s) {
                       return TiltPlane{.Theme = &th, .TiltX = 20, .TiltY = -35, .Size = s}.ToInstrument();
                     }},
    }};
    // Every item is 104 dp tall; the widths come from each BandItem.
    band.ItemHeight = teglo::unit::Dp(104);
    return band.Layout(gtx);
  });
  Expect(rig, {360, 220}, "gauges");
}

// Tests are named light and dark after the palette they render.
INSTANTIATE_TEST_SUITE_P(Palettes, PencilTabGolden, ::testing::Values(ThemeMode::kLight, ThemeMode::kDark),
                         [](const auto& info) {
                           return std::string(info.param == ThemeMode::kDark ? "dark" : "light");
                         });

}  // namespace
}  // namespace zorvik::ui::penciltabtest
