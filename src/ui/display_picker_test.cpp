// The display picker: its options, the tick, and the frame's pick and cancel, from requested clicks
// and from real pointer clicks through the frame harness (rows found by their background paints).
#include "src/ui/display_picker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/ui/palette.h"
#include "src/ui/theme.h"
#include "teglo/widget/widget_testing.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui::pickertest {
namespace {

using teglo::image::Rectangle;
using teglo::widgettest::Painted;
namespace widgettest = teglo::widgettest;

// Rows come from CosmicDisplayPickerOptions, so row 0 is always "Disabled" with an empty value.
struct PickerRig {
  explicit PickerRig(std::vector<std::string> displays, std::string current = "")
      : state(CosmicDisplayPickerOptions(displays)), current(std::move(current)) {}

  teglo::testing::FrameHarness h;
  Theme theme = NewThemeMode(ThemeMode::kLight);
  DisplayPickerState state;
  std::string current;

  // A 380 by 380 window at one pixel per dp. Update runs before Layout, as the application does.
  void Frame() {
    h.Layout({380, 380}, {1, 1}, [&](teglo::layout::Context gtx) {
      state.Update(gtx);
      return DisplayPickerStyle{.Theme = &theme, .State = &state, .Current = current}.Layout(gtx);
    });
  }
  // The rows' rectangles (each paints its background, transparent at rest), top to bottom. They
  // span the window but for the list's 10 dp scrollbar strip.
  std::vector<Rectangle> Rows() {
    std::vector<Rectangle> out;
    for (const Painted& p : widgettest::PaintsOf(h.ops(), ColorTransparent)) {
      // Only the rows' transparent backgrounds span x 0 to 370. That is 380 minus the 10 px
      // scrollbar strip, which sets them apart from other transparent paints.
      if (p.Area().Min.X == 0 && p.Area().Max.X == 370) out.push_back(p.Area());
    }
    return out;
  }
  void Click(const Rectangle& r) {
    // Aims at the row's centre, using rectangles from the last frame's ops.
    const teglo::f32::Point p{static_cast<float>(r.Min.X + r.Max.X) / 2,
                              static_cast<float>(r.Min.Y + r.Max.Y) / 2};
    h.MousePress(p);
    h.MouseRelease(p);
  }
};

TEST(DisplayPicker, CosmicOptionsStartWithDisabled) {
  const std::vector<std::string> two{"DP-1", "HDMI-A-1"};
  const std::vector<DisplayPickerOption> got = CosmicDisplayPickerOptions(two);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Value, "");
  EXPECT_EQ(got[0].Label, "Disabled");
  EXPECT_EQ(got[1].Value, "DP-1");
  EXPECT_EQ(got[1].Label, "DP-1");
  EXPECT_EQ(got[2].Value, "HDMI-A-1");
  // No outputs still leaves the "Disabled" row.
  EXPECT_EQ(CosmicDisplayPickerOptions({}).size(), 1u);
}

TEST(DisplayPicker, TheTickAndTheSeparators) {
  struct Case {
    std::string name;
    std::vector<std::string> displays;
    std::string current;
    // ticked indexes the rows, with "Disabled" at 0.
    int ticked;  // -1: none
  };
  const Case cases[] = {
      {"EmptyMappingTicksDisabled", {"DP-1", "DP-2"}, "", 0},
      {"CurrentOutput", {"DP-1", "DP-2"}, "DP-2", 2},
      {"StaleMappingTicksNothing", {"DP-1", "DP-2"}, "HDMI-A-9", -1},
      {"NoOutputs", {}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PickerRig r(c.displays, c.current);
    r.Frame();
    const std::vector<Rectangle> rows = r.Rows();
    // One row per display plus "Disabled".
    ASSERT_EQ(rows.size(), c.displays.size() + 1);
    // Primary paints in the list (the Cancel button's label below it may share the colour).
    std::vector<Painted> ticks;
    for (const Painted& p : widgettest::PaintsOf(r.h.ops(), r.theme.Palette.Primary)) {
      // Keeps only Primary paints that end above the last row's bottom.
      if (p.Area().Max.Y <= rows.back().Max.Y) ticks.push_back(p);
    }
    ASSERT_EQ(ticks.size(), c.ticked < 0 ? 0u : 1u);
    if (c.ticked >= 0) {
      EXPECT_GE(ticks[0].Area().Min.Y, rows[static_cast<size_t>(c.ticked)].Min.Y);
      EXPECT_LE(ticks[0].Area().Max.Y, rows[static_cast<size_t>(c.ticked)].Max.Y);
    }
    // A line 20 dp in under every row but the last.
    const std::vector<Painted> lines = widgettest::PaintsOf(r.h.ops(), r.theme.Palette.Separator);
    // One line fewer than rows, since the last row has none.
    ASSERT_EQ(lines.size(), c.displays.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // Each line starts 20 px in, ends at the 370 px row edge, and sits 1 px tall on its row's
      // bottom.
      EXPECT_EQ(lines[i].Area(), (Rectangle{{20, rows[i].Max.Y}, {370, rows[i].Max.Y + 1}}));
    }
  }
}

TEST(DisplayPicker, PickAndCancelLastOneFrame) {
  using Clicks = std::vector<int>;  // option indexes; -1 is Cancel
  struct Case {
    std::string name;
    Clicks clicks;
    std::optional<std::string> selected;
    bool cancelled;
  };
  const Case cases[] = {
      {"Nothing", {}, std::nullopt, false}, {"Disabled", {0}, "", false},
      {"AnOutput", {1}, "DP-1", false},     {"TheLaterOptionWins", {2, 1}, "DP-2", false},
      {"Cancel", {-1}, std::nullopt, true}, {"PickAndCancel", {1, -1}, "DP-1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PickerRig r({"DP-1", "DP-2"});
    r.Frame();
    // Row clicks use row positions from the frame just before, so they hit the rows as drawn.
    for (int i : c.clicks) {
      if (i < 0) {
        // Cancel is requested directly, not by pointer.
        r.state.CancelClick.Click();
      } else {
        r.Click(r.Rows()[static_cast<size_t>(i)]);
      }
    }
    // One frame delivers every click queued above.
    r.Frame();
    EXPECT_EQ(r.state.Selected(), c.selected);
    EXPECT_EQ(r.state.Cancelled(), c.cancelled);
    // A frame with no clicks clears both results.
    r.Frame();
    EXPECT_EQ(r.state.Selected(), std::nullopt);
    EXPECT_FALSE(r.state.Cancelled());
  }
}

TEST(DisplayPicker, TheCancelButtonSpansTheWindowUnderTheList) {
  // With twelve rows the list overflows and scrolls, but the button keeps its place.
  for (int displays : {0, 12}) {  // twelve rows overflow: the list scrolls, the button stays
    SCOPED_TRACE(displays);
    std::vector<std::string> names;
    for (int i = 0; i < displays; ++i) names.push_back("DP-" + std::to_string(i));
    PickerRig r(names);
    r.Frame();
    const std::vector<Painted> buttons = widgettest::PaintsOf(r.h.ops(), r.theme.Palette.BgLight);
    ASSERT_FALSE(buttons.empty());
    // The last BgLight paint is taken as the Cancel button, drawn after the list.
    const Rectangle b = buttons.back().Area();
    EXPECT_EQ(b.Min.X, 24);
    EXPECT_EQ(b.Max.X, 380 - 24);
    // The button ends 20 px above the window's bottom edge.
    EXPECT_EQ(b.Max.Y, 380 - 20);
    // Every row must start at least 8 px above the button's top.
    for (const Rectangle& row : r.Rows()) EXPECT_LE(row.Min.Y, b.Min.Y - 8);
    // A real pointer click at the button's centre, not a requested click.
    r.h.MousePress({190, static_cast<float>(b.Min.Y + b.Max.Y) / 2});
    r.h.MouseRelease({190, static_cast<float>(b.Min.Y + b.Max.Y) / 2});
    r.Frame();
    EXPECT_TRUE(r.state.Cancelled());
    EXPECT_EQ(r.state.Selected(), std::nullopt);
  }
}

}  // namespace
}  // namespace zorvik::ui::pickertest
