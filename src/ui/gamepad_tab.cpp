/*
 * Draws the Gamepad tab from a snapshot of the shared GamepadTestState. GamepadTabStyle::Layout
 * first acts on clicks on the dropdown button and the list rows, and rebuilds the row clickables
 * when the list has outgrown them. It then builds a Tab for this one frame and draws through it:
 * the dropdown with its list, the selected controller's picture and axis rows, and a hint at the
 * bottom. Tab holds only references to the theme, the state and the snapshot, so it must not
 * outlive the call. Clicks are handled before drawing, so the frame already shows the selection
 * they made. LayoutGamepadAxisBar draws one axis value as a bar filled from its centre.
 */
#include "src/ui/gamepad_tab.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/ui/background.h"
#include "src/ui/gamepad_art.h"
#include "src/ui/line_icons.h"
#include "src/ui/markers.h"
#include "src/ui/widgets.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/material/label.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

namespace gamepad_tab {
namespace {

namespace clip = teglo::op::clip;
namespace layout = teglo::layout;
using teglo::image::NRGBA;
using teglo::unit::Dp;

// Padding around the dropdown button's label row, vertical then horizontal.
constexpr Dp kButtonInsetV{8};
constexpr Dp kButtonInsetH{12};
// Space between the dropdown button and its opened list.
constexpr Dp kListGap{2};
constexpr Dp kRowInsetV{6};
constexpr Dp kRowInsetH{12};
// Smallest widths of an axis row's name and value columns, each capped by the width on offer in
// AxisRow.
constexpr Dp kAxisNameMinWidth{100};
constexpr Dp kAxisValueMinWidth{52};
constexpr Dp kBarHeight{12};
constexpr Dp kBarRadius{3};
// Width in dp of the centre tick on an axis bar, drawn in black at alpha 48 of 255.
constexpr Dp kCentreMark{1};
constexpr NRGBA kCentreMarkColor{0, 0, 0, 48};

// One dp in float pixels, for hairline strokes.
float OneDp(const layout::Context& gtx) { return gtx.Metric.PxPerDp > 0 ? gtx.Metric.PxPerDp : 1; }

// Builds a theme label at the given size and colour, optionally in semi-bold.
teglo::material::LabelStyle Text(const Theme& th, teglo::unit::Sp size, std::string text, NRGBA color,
                                 bool semi_bold = false) {
  teglo::material::LabelStyle l = teglo::material::Label(th.Material, size, std::move(text));
  l.Color = color;
  if (semi_bold) l.Font.Weight = teglo::font::Weight::kSemiBold;
  return l;
}

// A rounded box's outline stroked 1 dp wide, then the box filled, covering the stroke's inner half.
void Card(const layout::Context& gtx, const Theme& th, int64_t w, int64_t h) {
  teglo::op::Ops& ops = *gtx.Ops;
  const clip::RRect box = clip::UniformRRect({{0, 0}, {w, h}}, gtx.Dp(InputRadius));
  teglo::op::paint::FillShape(ops, th.Palette.SeparatorDark,
                              clip::Stroke{.Path = box.Path(ops), .Width = OneDp(gtx)}.Op());
  // The fill must come after the stroke: drawn first, it would lie under the whole stroke instead
  // of covering its inner half.
  teglo::op::paint::FillShape(ops, th.Palette.Surface, box.Op(ops));
}

class Tab {
 public:
  // Only references are kept: the theme, the state and the snapshot must all outlive the Tab.
  Tab(const Theme& th, GamepadTestState& st, const GamepadSnapshot& snap) : th_(th), st_(st), snap_(snap) {}

  // An empty list gives a centred message. Otherwise a column of the dropdown on a light
  // background, a separator, the details taking all remaining height, and the hint at the bottom.
  layout::Dimensions Content(const layout::Context& gtx) {
    if (snap_.Controllers.empty()) return Empty(gtx);
    const GamepadControllerSnapshot* sel = snap_.SelectedController();
    return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
        gtx, {layout::Rigid([&](layout::Context g) {
                return LayoutBg(g, th_.Palette.BgLight,
                                [&](layout::Context g2) { return DropdownSection(g2); });
              }),
              layout::Rigid([&](layout::Context g) { return Separator(g, th_.Palette.SeparatorDark); }),
              layout::Flexed(1,
                             [&](layout::Context g) {
                               // With nothing selected, the slot reports only the minimum size it
                               // was offered and draws nothing, so the hint still sits at the
                               // bottom.
                               if (sel == nullptr) return layout::Dimensions{.Size = g.Constraints.Min};
                               return Details(g, *sel);
                             }),
              layout::Rigid([&](layout::Context g) { return Hint(g); })});
  }

 private:
  layout::Dimensions Empty(const layout::Context& gtx) {
    return layout::Direction(layout::Direction::kCenter)
        .Layout(gtx, Text(th_, TextBody, kGamepadEmptyText, th_.Palette.TextSecondary));
  }

  layout::Dimensions Hint(const layout::Context& gtx) {
    return layout::Inset{.Top = SpaceS, .Bottom = SpaceS, .Left = SpaceM, .Right = SpaceM}.Layout(
        gtx, [&](layout::Context g) {
          // The label takes the whole width, so middle alignment centres it in the tab rather than
          // in its own text width.
          g.Constraints.Min.X = g.Constraints.Max.X;
          teglo::material::LabelStyle l = Text(th_, TextCaption, kGamepadHintText, th_.Palette.TextSecondary);
          l.Alignment = teglo::text::Alignment::kMiddle;
          return l.Layout(g);
        });
  }

  layout::Dimensions DropdownSection(const layout::Context& gtx) {
    return layout::Inset{.Top = SpaceM, .Bottom = SpaceS, .Left = SpaceM, .Right = SpaceM}.Layout(
        gtx, [&](layout::Context g) {
          // Forcing the full width makes the button and the list span the section.
          g.Constraints.Min.X = g.Constraints.Max.X;
          // The children keep references to these, so they live as long as the layout.
          auto header = [&](layout::Context g2) {
            return layout::Inset{.Bottom = SpaceXS}.Layout(
                g2, Text(th_, TextSmall, kGamepadControllerHeader, th_.Palette.TextSecondary, true));
          };
          auto button = [&](layout::Context g2) { return DropdownButton(g2); };
          auto items = [&](layout::Context g2) {
            return layout::Inset{.Top = kListGap}.Layout(g2, [&](layout::Context g3) { return Items(g3); });
          };
          std::vector<layout::FlexChild> children{layout::Rigid(header), layout::Rigid(button)};
          // The list is added only while the dropdown is open.
          if (st_.DropdownOpen) children.push_back(layout::Rigid(items));
          return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(g, children);
        });
  }

  layout::Dimensions DropdownButton(const layout::Context& gtx) {
    return st_.DropdownBtn.Layout(gtx, [&](layout::Context g) {
      const int64_t w = g.Constraints.Max.X;
      // The height is fixed by kGamepadDropdownHeight, whatever height the label needs.
      const int64_t h = g.Dp(kGamepadDropdownHeight);
      const GamepadControllerSnapshot* sel = snap_.SelectedController();
      // The label is recorded, then the card is painted, then the recording is replayed, so the
      // label lands on top of the card.
      teglo::op::MacroOp m = teglo::op::Record(*g.Ops);
      layout::Context c = g;
      // The width is pinned to the button's width and the height is left free.
      c.Constraints.Min = {w, 0};
      c.Constraints.Max.X = w;
      layout::Inset{
          .Top = kButtonInsetV, .Bottom = kButtonInsetV, .Left = kButtonInsetH, .Right = kButtonInsetH}
          .Layout(c, [&](layout::Context g2) {
            teglo::material::LabelStyle label =
                sel != nullptr ? Text(th_, TextCaption, sel->Name, th_.Palette.TextPrimary)
                               : Text(th_, TextCaption, kGamepadNoSelectionText, th_.Palette.TextSecondary);
            return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
                g2, {layout::Flexed(1, label), layout::Rigid([&](layout::Context g3) {
                       return LayoutChevronIcon(g3, DropdownChevronSize, th_.Palette.TextSecondary,
                                                st_.DropdownOpen);
                     })});
          });
      const teglo::op::CallOp content = m.Stop();
      Card(g, th_, w, h);
      content.Add(*g.Ops);
      return layout::Dimensions{.Size = {w, h}};
    });
  }

  layout::Dimensions Items(const layout::Context& gtx) {
    // Row i pairs with clickable i. Layout grows the clickables to at least the list's length, and
    // taking the smaller count keeps either index in range.
    const size_t n = std::min(snap_.Controllers.size(), st_.ItemClicks.size());
    std::vector<std::function<layout::Dimensions(layout::Context)>> rows;
    rows.reserve(n);
    for (size_t i = 0; i < n; ++i) rows.emplace_back([this, i](layout::Context g) { return Item(g, i); });
    std::vector<layout::FlexChild> children;
    children.reserve(n);
    // All rows are built before any child refers to them, so no later growth of rows can move
    // them.
    for (auto& r : rows) children.push_back(layout::Rigid(r));
    layout::Context g = gtx;
    g.Constraints.Min.X = g.Constraints.Max.X;
    // The list's size is known only after layout, so it is recorded, the card is painted at the
    // measured size, and the list is replayed on top.
    teglo::op::MacroOp m = teglo::op::Record(*g.Ops);
    const layout::Dimensions d = layout::Flex{.Axis = layout::Axis::kVertical}.Layout(g, children);
    const teglo::op::CallOp drawn = m.Stop();
    Card(g, th_, d.Size.X, d.Size.Y);
    drawn.Add(*g.Ops);
    return d;
  }

  layout::Dimensions Item(const layout::Context& gtx, size_t i) {
    teglo::widget::Clickable& click = *st_.ItemClicks[i];
    const GamepadControllerSnapshot& c = snap_.Controllers[i];
    const bool selected = c.DeviceID == snap_.SelectedID;
    return click.Layout(gtx, [&](layout::Context g) {
      // A hovered row gets a light background. The selected controller's name is drawn semi-bold
      // in the primary text colour.
      return LayoutBg(g, click.Hovered() ? th_.Palette.BgLight : ColorTransparent, [&](layout::Context g2) {
        return layout::Inset{.Top = kRowInsetV, .Bottom = kRowInsetV, .Left = kRowInsetH, .Right = kRowInsetH}
            .Layout(g2, selected ? Text(th_, TextCaption, c.Name, th_.Palette.PrimaryText, true)
                                 : Text(th_, TextCaption, c.Name, th_.Palette.TextPrimary));
      });
    });
  }

  layout::Dimensions Details(const layout::Context& gtx, const GamepadControllerSnapshot& c) {
    return layout::Inset{.Top = SpaceS, .Bottom = SpaceS, .Left = SpaceM, .Right = SpaceM}.Layout(
        gtx, [&](layout::Context g) {
          // The picture flexes to fill the height left after the axes header and one row per axis,
          // in axis order.
          g.Constraints.Min.X = g.Constraints.Max.X;
          std::vector<std::function<layout::Dimensions(layout::Context)>> rows;
          rows.reserve(c.Axes.size());
          for (size_t i = 0; i < c.Axes.size(); ++i) {
            rows.emplace_back([this, &c, i](layout::Context g2) {
              return layout::Inset{.Bottom = SpaceXS}.Layout(
                  g2, [&](layout::Context g3) { return AxisRow(g3, c, i); });
            });
          }
          const GamepadArt art = GamepadArtOf(c);
          // The children keep references to these, so they live as long as the layout.
          auto picture = [&](layout::Context g2) {
            return layout::Direction(layout::Direction::kCenter).Layout(g2, [&](layout::Context g3) {
              return LayoutGamepadArt(g3, th_, art);
            });
          };
          auto header = [&](layout::Context g2) {
            return layout::Inset{.Top = SpaceS, .Bottom = SpaceXS}.Layout(
                g2, Text(th_, TextSmall, kGamepadAxesHeader, th_.Palette.TextSecondary, true));
          };
          std::vector<layout::FlexChild> children{layout::Flexed(1, picture), layout::Rigid(header)};
          for (auto& r : rows) children.push_back(layout::Rigid(r));
          return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(g, children);
        });
  }

  layout::Dimensions AxisRow(const layout::Context& gtx, const GamepadControllerSnapshot& c, size_t i) {
    const int16_t v = c.Axes[i];
    return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
        gtx, {layout::Rigid([&](layout::Context g) {
                // The minimum is capped at the maximum, so a narrow tab never forces a column
                // wider than the space offered.
                g.Constraints.Min.X = std::min(g.Dp(kAxisNameMinWidth), g.Constraints.Max.X);
                return Text(th_, TextSmall, std::string(c.AxisName(i)), th_.Palette.TextPrimary).Layout(g);
              }),
              layout::Flexed(1, [&](layout::Context g) { return LayoutGamepadAxisBar(g, th_, v); }),
              layout::Rigid([&](layout::Context g) {
                g.Constraints.Min.X = std::min(g.Dp(kAxisValueMinWidth), g.Constraints.Max.X);
                // The raw value is printed as is, for example -32768, right-aligned in its column.
                teglo::material::LabelStyle l =
                    Text(th_, TextTiny, std::to_string(v), th_.Palette.TextSecondary);
                l.Alignment = teglo::text::Alignment::kEnd;
                return l.Layout(g);
              })});
  }

  const Theme& th_;
  GamepadTestState& st_;
  const GamepadSnapshot& snap_;
};

}  // namespace
}  // namespace gamepad_tab

teglo::layout::Dimensions GamepadTabStyle::Layout(const teglo::layout::Context& gtx_in) const {
  teglo::layout::Context gtx = gtx_in;
  // Min equals max, so the tab fills all of the area it is given.
  gtx.Constraints.Min = gtx.Constraints.Max;
  GamepadTestState& st = *State;
  if (st.DropdownBtn.Clicked(gtx)) st.DropdownOpen = !st.DropdownOpen;
  GamepadSnapshot snap = st.Snapshot();
  // Rows beyond today's list are not examined: their controllers are gone.
  for (size_t i = 0; i < st.ItemClicks.size() && i < snap.Controllers.size(); ++i) {
    if (!st.ItemClicks[i]->Clicked(gtx)) continue;
    // After a selection the snapshot is taken again, so later rows and the drawing see it. The
    // list may have changed meanwhile, and the loop then goes on against the new one.
    st.SelectController(snap.Controllers[i].DeviceID);
    st.DropdownOpen = false;
    snap = st.Snapshot();
  }
  // The clickables are replaced wholesale, never extended. With 2 clickables and 3 controllers, 3
  // fresh ones are made, and hover and click state is lost. A shrinking list keeps the extra
  // clickables.
  if (st.ItemClicks.size() < snap.Controllers.size()) {
    std::vector<std::unique_ptr<teglo::widget::Clickable>> fresh;
    fresh.reserve(snap.Controllers.size());
    for (size_t i = 0; i < snap.Controllers.size(); ++i)
      fresh.push_back(std::make_unique<teglo::widget::Clickable>());
    st.ItemClicks = std::move(fresh);
  }
  // The Tab lives only for this call, alongside the snapshot it references.
  gamepad_tab::Tab tab(*Theme, st, snap);
  return LayoutBg(gtx, Theme->Palette.Surface, [&](teglo::layout::Context g) { return tab.Content(g); });
}

teglo::layout::Dimensions LayoutGamepadAxisBar(const teglo::layout::Context& gtx, const ui::Theme& th,
                                               int16_t value) {
  namespace clip = teglo::op::clip;
  teglo::op::Ops& ops = *gtx.Ops;
  const int64_t w = gtx.Constraints.Max.X;
  const int64_t h = gtx.Dp(gamepad_tab::kBarHeight);
  const int64_t r = gtx.Dp(gamepad_tab::kBarRadius);
  // The track spans the full width. The fill then runs from the centre to the value.
  teglo::op::paint::FillShape(ops, th.Palette.BgLight, clip::UniformRRect({{0, 0}, {w, h}}, r).Op(ops));
  // Maps -32768..32767 onto 0..w. With w = 200, -32768 gives 0, 32767 gives 200, 0 gives 100.0015,
  // truncated to 100, and -16384 gives 50.
  const auto p =
      static_cast<int64_t>((static_cast<double>(value) + 32768.0) / 65535.0 * static_cast<double>(w));
  const int64_t m = w / 2;
  // a and b are the fill's ends, clamped to [0, w]: for p = 50 and m = 100, a is 50 and b is 100.
  // For p above m, a is m and b is p.
  const int64_t a = std::max<int64_t>(0, std::min(p, m));
  const int64_t b = std::min(w, std::max(p, m));
  // A fill narrower than its two corners gets smaller corners: a full radius would bulge past the
  // value on both sides.
  const int64_t fill_r = std::min(r, (b - a) / 2);
  // A value that lands on the centre gives a equal to b, and no fill is drawn.
  if (a < b)
    teglo::op::paint::FillShape(ops, th.Palette.Primary,
                                clip::UniformRRect({{a, 0}, {b, h}}, fill_r).Op(ops));
  const int64_t t = gtx.Dp(gamepad_tab::kCentreMark);
  // The tick always has an odd width around m: t = 1 covers m to m+1, and t = 2 covers m-1 to m+2.
  teglo::op::paint::FillShape(ops, gamepad_tab::kCentreMarkColor,
                              clip::Rect{{{m - t / 2, 0}, {m + t / 2 + 1, h}}}.Op());
  return {.Size = {w, h}};
}

}  // namespace zorvik::ui
