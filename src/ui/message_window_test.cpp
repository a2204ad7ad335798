// The standalone message window's content: the whole window in the Surface colour, the message in
// the caller's colour, centred inside the extra-large inset and wrapped there; and as the user sees
// it, in both tones and both palettes, from the renderer on llvmpipe.
#include "src/ui/message_window.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "src/ui/theme.h"
#include "teglo/widget/widget_testing.h"
#include "testing/gpu/images.h"

namespace zorvik::ui {
namespace {

namespace layout = teglo::layout;
namespace widgettest = teglo::widgettest;
using teglo::image::Rectangle;

// Two paragraphs split by a blank line, long enough to wrap inside the inset at 1x. This is the
// wrapping case for both layout tests and for the danger goldens.
constexpr std::string_view kListenFailure =
    "Zorvik cannot listen on port 4444.\n\nAnother program is using that port. Zorvik will now close.";

// The union of the areas of the given paints, so the result bounds all the glyphs drawn in one
// colour.
Rectangle Box(const std::vector<widgettest::Painted>& paints) {
  Rectangle r;
  for (const auto& p : paints) r = r.Union(p.Area());
  return r;
}

TEST(MessageWindowTest, FillsTheWindowAndCentresTheWrappedMessageInsideTheInset) {
  // One scenario per density: px is pixels per dp, so the window and the expected inset both scale
  // with it.
  struct Case {
    const char* name;
    float px;
    std::string_view text;
  };
  for (const Case& c : {Case{"one line, 1x", 1, "Short."}, Case{"wrapped, 1x", 1, kListenFailure},
                        Case{"wrapped, 2x", 2, kListenFailure}}) {
    SCOPED_TRACE(c.name);
    const Theme th = NewThemeMode(ThemeMode::kLight);
    // At 2x the window is 800 by 400 pixels, so the same message is laid out at the same dp size.
    const int64_t w = static_cast<int64_t>(400 * c.px), h = static_cast<int64_t>(200 * c.px);
    teglo::op::Ops ops;
    // Min and max constraints are both the window size, which is why the returned size must equal
    // it exactly.
    layout::Context gtx = widgettest::Ctx(ops, {w, h}, {w, h}, c.px);
    const layout::Dimensions dims = LayoutMessage(gtx, th, c.text, th.Palette.DangerText);
    EXPECT_EQ(dims.Size, (teglo::image::Point{w, h}));

    // The first paint is the Surface colour over everything.
    const auto all = widgettest::Paints(ops);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().color, th.Palette.Surface);
    // The fill counts as covering everything when it has no clip or its clip is the full window.
    EXPECT_TRUE(all.front().clips.empty() || all.front().Area() == Rectangle({0, 0}, {w, h}));

    const Rectangle text = Box(widgettest::PaintsOf(ops, th.Palette.DangerText));
    ASSERT_FALSE(text.Empty());
    // Expected inset in pixels: 28 at 1x, 56 at 2x; the text box must lie at least that far inside
    // every edge.
    const int64_t inset = static_cast<int64_t>(28 * c.px);
    EXPECT_GE(text.Min.X, inset) << text.String();
    EXPECT_LE(text.Max.X, w - inset) << text.String();
    EXPECT_GE(text.Min.Y, inset) << text.String();
    EXPECT_LE(text.Max.Y, h - inset) << text.String();
    // Centred, within the glyphs' own side bearings.
    EXPECT_LE(std::abs((text.Min.X + text.Max.X) - w), 4 * c.px) << text.String();
    EXPECT_LE(std::abs((text.Min.Y + text.Max.Y) - h), 8 * c.px) << text.String();
    // Nothing else is drawn in any other colour.
    for (const auto& p : all) {
      EXPECT_TRUE(p.color == th.Palette.Surface || p.color == th.Palette.DangerText);
    }
  }
}

TEST(MessageWindowTest, TheLongMessageWrapsOntoSeveralLines) {
  const Theme th = NewThemeMode(ThemeMode::kDark);
  teglo::op::Ops one, wrapped;
  // Dark palette and primary text here, so wrapping is checked apart from the tone used in the
  // test above.
  LayoutMessage(widgettest::Ctx(one, {400, 200}, {400, 200}), th, "Short.", th.Palette.TextPrimary);
  LayoutMessage(widgettest::Ctx(wrapped, {400, 200}, {400, 200}), th, kListenFailure, th.Palette.TextPrimary);
  const Rectangle a = Box(widgettest::PaintsOf(one, th.Palette.TextPrimary));
  const Rectangle b = Box(widgettest::PaintsOf(wrapped, th.Palette.TextPrimary));
  // Two paragraphs, the second wider than the window's inner 344 px: at least four lines.
  EXPECT_GE(b.Dy(), 4 * a.Dy()) << a.String() << " " << b.String();
}

struct GoldenCase {
  const char* name;
  ThemeMode mode;
  bool danger;
  std::string_view text;
};
// gtest uses this overload to print the parameter in failure output, showing only the case name.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class MessageWindowGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(MessageWindowGoldenTest, MatchesItsGolden) {
  const GoldenCase& c = GetParam();
  widgettest::Renderer renderer;
  // Without a renderer the test stops here rather than comparing an image it could not draw.
  ASSERT_TRUE(renderer.Open(400, 200));
  const Theme th = NewThemeMode(c.mode);
  teglo::op::Ops ops;
  LayoutMessage(widgettest::Ctx(ops, {400, 200}, {400, 200}), th, c.text,
                c.danger ? th.Palette.DangerText : th.Palette.TextPrimary);
  const teglo::image::RGBAImage img = renderer.Draw(ops);
  // The golden path is the test-data directory, then message_window_ and the case name, e.g.
  // message_window_danger_dark.png.
  EXPECT_TRUE(teglo::gputest::CompareGolden(
      img, std::string(ZORVIK_UI_TESTDATA "/message_window_") + c.name + ".png"));
}

constexpr std::string_view kStillRunning =
    "Zorvik 0.9.0 is still running.\n\nClose its window, then open Zorvik again to finish updating to 1.1.0.";

// The name generator reuses each case's name, so test names line up with their golden files.
INSTANTIATE_TEST_SUITE_P(
    TonesAndPalettes, MessageWindowGoldenTest,
    ::testing::Values(GoldenCase{"danger_light", ThemeMode::kLight, true, kListenFailure},
                      GoldenCase{"danger_dark", ThemeMode::kDark, true, kListenFailure},
                      GoldenCase{"primary_light", ThemeMode::kLight, false, kStillRunning},
                      GoldenCase{"primary_dark", ThemeMode::kDark, false, kStillRunning}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvik::ui
