// The contact sheet: every button kind at rest, hovered and disabled, the small widgets and
// markers, and every drawn icon, at 1 and 2 pixels per dp in both palettes, drawn by the real
// renderer on llvmpipe with the built-in faces only and compared with a reviewed PNG. Hover needs
// the pointer over one button at a time, so each hovered cell is drawn in a frame of its own with
// the pointer moved onto it and copied into the sheet.
//
// TEGLO_UPDATE_GOLDEN=1 rewrites src/ui/testdata/contact_sheet.png; look at it before committing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "src/ui/background.h"
#include "src/ui/line_icons.h"
#include "src/ui/markers.h"
#include "src/ui/menu_icons.h"
#include "src/ui/theme.h"
#include "src/ui/widgets.h"
#include "teglo/layout/layout.h"
#include "teglo/op/op.h"
#include "teglo/widget/widget_testing.h"
#include "testing/gpu/images.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui::sheet {
namespace {

using teglo::image::NRGBA;
using teglo::image::Point;
using teglo::image::Rectangle;
using teglo::layout::Context;
using teglo::layout::Dimensions;
using teglo::unit::Dp;

constexpr int64_t kBig = 1 << 20;  // no limit on a cell

enum class State { kRest, kHovered, kDisabled };
constexpr std::array kStates{State::kRest, State::kHovered, State::kDisabled};
constexpr std::array kDensities{1.0f, 2.0f};
constexpr std::array kModes{ThemeMode::kLight, ThemeMode::kDark};
constexpr int kButtonKinds = 7;  // four text buttons, three icon buttons

// Places cells left to right from an origin, gap pixels apart, and notes the row's height.
struct Row {
  Context gtx;
  Point origin;
  int64_t gap;
  int64_t x = 0, height = 0;

  Rectangle Place(teglo::layout::Widget w) {
    const Point at = origin.Add({x, 0});
    teglo::op::TransformStack t = teglo::op::Offset(at).Push(*gtx.Ops);
    Context g = gtx;
    g.Constraints = {{0, 0}, {kBig, kBig}};
    const Dimensions d = w(g);
    t.Pop();
    x += d.Size.X + gap;
    height = std::max(height, d.Size.Y);
    return {at, at.Add(d.Size)};
  }
};

class Sheet {
 public:
  Sheet() {
    for (TextInput& f : typed_) f.Editor.SetText("Studio iPad");
    for (TextInput& f : typed_) f.Editor.SingleLine = true;
    for (TextInput& f : empty_) f.Editor.SingleLine = true;
  }

  // Lays the whole sheet out; returns its size. Notes where the hovered row's cells are.
  Point Frame() {
    hover_cells_.clear();
    int click = 0, help = 0, field = 0;
    return h_.Layout({kBig, kBig}, {1, 1}, [&](Context gtx) {
      int64_t x0 = 0, bottom = 0;
      for (ThemeMode mode : kModes) {
        const Theme& th = mode == ThemeMode::kLight ? light_ : dark_;
        // The panel's Surface, painted once its size is known.
        teglo::op::MacroOp m = teglo::op::Record(*gtx.Ops);
        int64_t y = 0, width = 0;
        for (float px : kDensities) {
          Context g = gtx;
          g.Metric = {px, px};
          const int64_t pad = g.Dp(SpaceS);
          const int64_t block_width = g.Dp(Dp(500));
          Row header{g, {x0, y}, 0};
          header.Place([&](Context c) {
            c.Constraints.Min.X = block_width;
            return SectionHeader(th, std::string(String(mode)) + " at " + std::to_string(static_cast<int>(px)) +
                                         " px per dp")
                .Layout(c);
          });
          y += header.height + pad;
          for (State s : kStates) {
            Row row{s == State::kDisabled ? g.Disabled() : g, {x0 + pad, y}, pad};
            for (int k = 0; k < kButtonKinds; ++k) {
              const Rectangle cell = row.Place([&](Context c) { return Button(th, k, clicks_[click], c); });
              ++click;
              if (s == State::kHovered) hover_cells_.push_back(cell);
            }
            y += row.height + pad;
            width = std::max(width, pad + row.x);
          }
          Row markers{g, {x0 + pad, y}, pad};
          markers.Place([&](Context c) { return StatusDot(th, true).Layout(c); });
          markers.Place([&](Context c) { return StatusDot(th, false).Layout(c); });
          markers.Place([&](Context c) { return LatencyBadge(th, "12 ms").Layout(c); });
          markers.Place([&](Context c) { return LatencyBadge(th, "").Layout(c); });
          markers.Place([&](Context c) { return LayoutBadge(c, th, "Re-pair", ColorWarning, th.Palette.White); });
          markers.Place([&](Context c) { return Tick(c, TickSize, th.Palette.PrimaryText); });
          markers.Place([&](Context c) { return CheckboxStyle{&th, true}.Layout(c); });
          markers.Place([&](Context c) { return CheckboxStyle{&th, false}.Layout(c); });
          markers.Place([&](Context c) { return HelpCircle(th, help_[help++]).Layout(c); });
          markers.Place([&](Context c) { return SectionLabel(th, "DEVICES").Layout(c); });
          y += markers.height + pad;
          Row fields{g, {x0 + pad, y}, pad};
          fields.Place([&](Context c) {
            return TextInputStyle{.Theme = &th, .Input = &empty_[field], .Hint = "Device name"}.Layout(c);
          });
          fields.Place([&](Context c) { return TextInputStyle{.Theme = &th, .Input = &typed_[field], .Hint = "Device name"}.Layout(c); });
          ++field;
          y += fields.height + pad;
          Row line{g, {x0 + pad, y}, 0};
          line.Place([&](Context c) {
            c.Constraints.Max.X = block_width - 2 * pad;
            return Separator(c, th.Palette.Separator);
          });
          y += line.height + pad;
          Row lines{g, {x0 + pad, y}, pad};
          for (const IconFunc& icon : LineIcons()) {
            lines.Place([&](Context c) { return icon(c, Dp(24), th.Palette.TextPrimary); });
          }
          lines.Place([&](Context c) { return LayoutChevron(c, th.Palette, false); });
          lines.Place([&](Context c) { return LayoutChevron(c, th.Palette, true); });
          y += lines.height + pad;
          Row menu{g, {x0 + pad, y}, pad};
          for (auto* icon : {&MenuIconPencil, &MenuIconQRCode, &MenuIconDisconnect, &MenuIconTrash}) {
            menu.Place([&](Context c) { return icon(c, Dp(16), th.Palette.TextPrimary); });
          }
          menu.Place([&](Context c) { return DialogOKIcon(c, Dp(48), th.Palette.SuccessFill); });
          menu.Place([&](Context c) { return DialogErrorIcon(c, Dp(48), th.Palette.Danger); });
          menu.Place([&](Context c) { return DialogWarningIcon(c, Dp(48), ColorDotMinimize); });
          y += menu.height + pad;
          width = std::max({width, block_width, pad + fields.x, pad + markers.x, pad + lines.x, pad + menu.x});
        }
        const teglo::op::CallOp panel = m.Stop();
        teglo::op::TransformStack t = teglo::op::Offset({x0, 0}).Push(*gtx.Ops);
        Context p = gtx;
        p.Constraints = teglo::layout::Constraints::Exact({width, y});
        LayoutBgFull(p, th.Palette.Surface, [&](Context) { return Dimensions{}; });
        t.Pop();
        panel.Add(*gtx.Ops);
        x0 += width;
        bottom = std::max(bottom, y);
      }
      return Dimensions{{x0, bottom}, 0};
    }).Size;
  }

  const std::vector<Rectangle>& HoverCells() const { return hover_cells_; }
  teglo::testing::FrameHarness& harness() { return h_; }

 private:
  // Every line icon, the chevrons in each of their directions.
  static std::vector<IconFunc> LineIcons() {
    std::vector<IconFunc> out{&LayoutPlusIcon,  &LayoutMinusIcon,    &LayoutMenuIcon,   &LayoutPowerIcon,
                              &LayoutInfoIcon,  &LayoutSettingsIcon, &LayoutActivityIcon, &LayoutLogoutIcon,
                              &LayoutScreenIcon, &LayoutUSBIcon,     &LayoutAlertTriangleIcon};
    for (bool up : {true, false}) {
      out.push_back([up](Context g, Dp size, NRGBA color) { return LayoutChevronIcon(g, size, color, up); });
    }
    return out;
  }

  // Button kind k: the four text buttons, then icon buttons plain, filled and active.
  Dimensions Button(const Theme& th, int k, teglo::widget::Clickable& click, const Context& c) {
    switch (k) {
      case 0:
        return PrimaryButton(th, click, "Save").Layout(c);
      case 1:
        return SecondaryButton(th, click, "Cancel").Layout(c);
      case 2:
        return DangerButton(th, click, "Revoke").Layout(c);
      case 3:
        return GhostButton(th, click, "Forget").Layout(c);
      case 4:
        return IconButton(th, click, th.Palette.TextSecondary, &LayoutMenuIcon).Layout(c);
      case 5: {
        IconButtonStyle b = IconButton(th, click, th.Palette.White, &LayoutPlusIcon);
        b.Fill = th.Palette.Primary;
        return b.Layout(c);
      }
      default: {
        IconButtonStyle b = IconButton(th, click, th.Palette.TextSecondary, &LayoutSettingsIcon);
        b.Active = true;
        return b.Layout(c);
      }
    }
  }

  teglo::testing::FrameHarness h_;
  Theme light_ = NewThemeMode(ThemeMode::kLight);
  Theme dark_ = NewThemeMode(ThemeMode::kDark);
  std::array<teglo::widget::Clickable, kModes.size() * kDensities.size() * kStates.size() * kButtonKinds> clicks_;
  std::array<teglo::widget::Clickable, kModes.size() * kDensities.size()> help_;
  std::array<TextInput, kModes.size() * kDensities.size()> empty_, typed_;
  std::vector<Rectangle> hover_cells_;
};

TEST(ContactSheetTest, MatchesTheGolden) {
  Sheet sheet;
  const Point size = sheet.Frame();
  ASSERT_GT(size.X, 0);
  ASSERT_GT(size.Y, 0);
  teglo::widgettest::Renderer renderer;
  ASSERT_TRUE(renderer.Open(static_cast<int>(size.X), static_cast<int>(size.Y)));
  teglo::image::RGBAImage img = renderer.Draw(sheet.harness().ops());

  const std::vector<Rectangle> cells = sheet.HoverCells();
  ASSERT_EQ(cells.size(), kModes.size() * kDensities.size() * kButtonKinds);
  for (const Rectangle& cell : cells) {
    const Point centre{(cell.Min.X + cell.Max.X) / 2, (cell.Min.Y + cell.Max.Y) / 2};
    sheet.harness().MouseMove({static_cast<float>(centre.X), static_cast<float>(centre.Y)});
    ASSERT_EQ(sheet.Frame(), size);
    const teglo::image::RGBAImage hovered = renderer.Draw(sheet.harness().ops());
    for (int64_t y = cell.Min.Y; y < cell.Max.Y; ++y)
      for (int64_t x = cell.Min.X; x < cell.Max.X; ++x) img.Set(x, y, hovered.At(x, y));
  }
  // The sheet is large: the usual edge budget of a thousandth would hide a wrong stroke or a
  // small mark, so only a few hundred edge pixels may stray.
  EXPECT_TRUE(teglo::gputest::CompareGolden(img, std::string(ZORVIK_UI_TESTDATA) + "/contact_sheet.png",
                                            {.channel = 2, .outliers = 0.0002}));
}

}  // namespace
}  // namespace zorvik::ui::sheet
