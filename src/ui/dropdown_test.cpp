// The dropdown through the real router, clickables and material labels: frames laid out as the
// Settings window lays them out (Update first, the row in the flow, the overlay last over the whole
// window), input queued by the frame harness, geometry and colours by op-list inspection.
#include "src/ui/dropdown.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/ui/theme.h"
#include "teglo/op/op.h"
#include "teglo/widget/widget_testing.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui::droptest {
namespace {

using teglo::image::NRGBA;
using teglo::image::Point;
using teglo::image::Rectangle;
using teglo::widgettest::Painted;
namespace widgettest = teglo::widgettest;

constexpr NRGBA kShadow{0, 0, 0, 26};

struct DropRig {
  teglo::testing::FrameHarness h;
  Theme theme = NewThemeMode(ThemeMode::kLight);
  DropdownState state{3};
  std::vector<std::string> options{"Light", "Dark", "System Default"};
  int selected = 1;
  Point window{400, 300};
  float px = 1;
  std::optional<Point> anchor;  // default: under the row, 20 dp in
  int64_t row_height = 0;
  teglo::layout::Dimensions overlay{};
  std::vector<std::string> log;

  // One frame; "|" opens it in the log, "pick N" for a pick, then "open" while the list is open.
  void Frame() {
    log.push_back("|");
    h.Layout(window, {px, px}, [&](teglo::layout::Context gtx) {
      if (std::optional<int> i = state.Update(gtx)) log.push_back("pick " + std::to_string(*i));
      const DropdownStyle dd = Dropdown(theme, state, "Theme", options, selected);
      teglo::layout::Context row = gtx;
      row.Constraints.Min.Y = 0;
      row_height = dd.LayoutRow(row).Size.Y;
      state.Anchor = anchor.value_or(Point{gtx.Dp(SpaceL), row_height});
      overlay = dd.LayoutOverlay(gtx);
      return teglo::layout::Dimensions{.Size = window};
    });
    if (state.Open) log.push_back("open");
  }
  void Click(teglo::f32::Point p) {
    h.MousePress(p);
    h.MouseRelease(p);
  }
  // The list's fill: where the list went.
  std::vector<Painted> List() { return widgettest::PaintsOf(h.ops(), theme.Palette.Surface); }
  // The centre of option i, from the list's place.
  teglo::f32::Point Option(int i) {
    const Rectangle l = List().at(0).Area();
    const float step = static_cast<float>(l.Dy()) / static_cast<float>(options.size());
    return {static_cast<float>(l.Min.X + l.Max.X) / 2, static_cast<float>(l.Min.Y) + step * (i + 0.5f)};
  }
};

TEST(Dropdown, RowClicksOpenAndCloseAndAPickCloses) {
  DropRig r;
  r.Frame();
  r.Click({100, 10});
  r.Frame();  // opens
  r.Click({100, 10});
  r.Frame();  // closes: over the open list's layer a click on the row dismisses
  r.Click({100, 10});
  r.Frame();
  r.Click({390, 290});  // beside the list
  r.Frame();
  r.Click({100, 10});
  r.Frame();
  r.Click(r.Option(2));
  r.Frame();
  EXPECT_EQ(r.log, (std::vector<std::string>{"|", "|", "open", "|", "|", "open", "|", "|", "open", "|", "pick 2"}));
  EXPECT_EQ(r.state.Selected(), 2);
  EXPECT_TRUE(r.state.Picked());
  r.Frame();
  EXPECT_FALSE(r.state.Picked());
  EXPECT_EQ(r.state.Selected(), 2);
}

TEST(Dropdown, TheFirstOfTwoClickedOptionsWins) {
  DropRig r;
  r.Frame();
  r.Click({100, 10});
  r.Frame();
  // The later option is clicked first; list order decides.
  r.Click(r.Option(2));
  r.Click(r.Option(0));
  r.Frame();
  EXPECT_EQ(r.log, (std::vector<std::string>{"|", "|", "open", "|", "pick 0"}));
}

TEST(Dropdown, AClosedOverlayDrawsNothing) {
  DropRig r;
  r.Frame();
  EXPECT_EQ(r.overlay, teglo::layout::Dimensions{});
  EXPECT_TRUE(r.List().empty());
  EXPECT_TRUE(widgettest::PaintsOf(r.h.ops(), kShadow).empty());
  // A click where the list would be reaches nothing.
  r.Click({100, 60});
  r.Frame();
  EXPECT_EQ(r.log, (std::vector<std::string>{"|", "|"}));
}

TEST(Dropdown, TheListKeepsInsideTheWindowAt190Dp) {
  struct Place {
    std::string name;
    Point window;
    float px;
    Point anchor;
    Point want;  // the list's top-left corner; its size is 190 dp by the options' height
  };
  DropRig probe;
  probe.Frame();
  probe.Click({100, 10});
  probe.Frame();
  const int64_t h = probe.List().at(0).Area().Dy();
  ASSERT_GT(h, 0);
  ASSERT_LT(h, 290);
  const Place places[] = {
      {"AtTheAnchor", {400, 300}, 1, {20, 50}, {20, 50}},
      {"NearTheRightEdge", {400, 300}, 1, {300, 50}, {400 - 190, 50}},
      {"NearTheBottom", {400, 300}, 1, {20, 290}, {20, 300 - h}},
      {"WiderThanTheWindow", {150, 300}, 1, {20, 50}, {0, 50}},
      {"TwicePixels", {800, 600}, 2, {700, 20}, {800 - 380, 20}},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    DropRig r;
    r.window = p.window;
    r.px = p.px;
    r.Frame();
    r.Click({10, 10});
    r.anchor = p.anchor;
    r.Frame();
    ASSERT_EQ(r.List().size(), 1u);
    // Text heights round per density: the list's height is its own.
    const int64_t w = 190 * static_cast<int64_t>(p.px);
    const int64_t lh = r.List()[0].Area().Dy();
    if (p.px == 1) {
      EXPECT_EQ(lh, h);
    }
    const Rectangle want{p.want, {p.want.X + w, p.want.Y + lh}};
    EXPECT_EQ(r.List()[0].Area(), want);
    EXPECT_EQ(r.overlay.Size, p.window);
    // The shadow 2 px around and below it, and the 1 dp outline.
    const std::vector<Painted> shadow = widgettest::PaintsOf(r.h.ops(), kShadow);
    ASSERT_EQ(shadow.size(), 1u);
    EXPECT_EQ(shadow[0].Area(), (Rectangle{{want.Min.X - 2, want.Min.Y + 2}, {want.Max.X + 2, want.Max.Y + 4}}));
    const std::vector<Painted> outline = widgettest::PaintsOf(r.h.ops(), r.theme.Palette.SeparatorDark);
    ASSERT_EQ(outline.size(), 1u);
    EXPECT_EQ(outline[0].stroke, p.px);
  }
}

TEST(Dropdown, LongTextsKeepTheListWidth) {
  DropRig r;
  r.options = {"A choice whose text is far longer than the list is wide", "B", "C"};
  r.Frame();
  r.Click({10, 10});
  r.Frame();
  ASSERT_EQ(r.List().size(), 1u);
  EXPECT_EQ(r.List()[0].Area().Dx(), 190);
}

TEST(Dropdown, TheSelectionShowsInTheRowAndIsTicked) {
  for (int selected : {-1, 0, 2, 3}) {
    SCOPED_TRACE(selected);
    DropRig r;
    r.selected = selected;
    r.Frame();
    // The row's value is the only text in TextSecondary; the chevron is a stroke of it.
    int glyphs = 0;
    for (const Painted& p : widgettest::PaintsOf(r.h.ops(), r.theme.Palette.TextSecondary))
      if (p.stroke == 0 && !p.Area().Empty()) ++glyphs;
    const bool in_range = selected >= 0 && selected < 3;
    EXPECT_EQ(glyphs > 0, in_range);
    r.Click({10, 10});
    r.Frame();
    // Nothing hovers in the list: the tick is the only Primary paint, in the chosen option's row.
    const std::vector<Painted> tick = widgettest::PaintsOf(r.h.ops(), r.theme.Palette.Primary);
    ASSERT_EQ(tick.size(), in_range ? 1u : 0u);
    if (in_range) {
      const Rectangle list = r.List().at(0).Area();
      const int64_t row = list.Dy() / 3;
      const Rectangle t = tick[0].Area();
      EXPECT_GE(t.Min.Y, list.Min.Y + row * selected);
      EXPECT_LE(t.Max.Y, list.Min.Y + row * (selected + 1));
      EXPECT_LE(t.Max.X, list.Max.X - 16);
    }
  }
}

TEST(Dropdown, AHoveredOptionTurnsPrimaryWithWhiteText) {
  DropRig r;
  r.Frame();
  r.Click({10, 10});
  r.Frame();
  r.h.MouseMove(r.Option(1));
  r.Frame();
  const Rectangle list = r.List().at(0).Area();
  std::vector<Painted> primary = widgettest::PaintsOf(r.h.ops(), r.theme.Palette.Primary);
  ASSERT_EQ(primary.size(), 1u) << "the hovered option's background; its tick turned white";
  EXPECT_EQ(primary[0].Area().Dx(), list.Dx());
  EXPECT_FALSE(widgettest::PaintsOf(r.h.ops(), r.theme.Palette.White).empty());
}

}  // namespace
}  // namespace zorvik::ui::droptest
