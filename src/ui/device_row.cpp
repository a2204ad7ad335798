/*
 * Draws one device row from its DeviceRowInfo: a status column, the input-mode icon, the name and
 * subtitle in the remaining width, and a latency badge, all inside the row's click tracker with a
 * hover background. Each part is a lambda placed in one horizontal Flex; a part with nothing to
 * show returns zero dimensions and skips its inset, so it takes no room.
 */
#include "src/ui/device_row.h"

#include <algorithm>
#include <utility>

#include "src/ui/background.h"
#include "src/ui/line_icons.h"
#include "src/ui/markers.h"
#include "src/ui/mode_icons.h"
#include "src/ui/palette.h"
#include "teglo/font/font.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/material/label.h"

namespace zorvik::ui {

namespace {

namespace layout = teglo::layout;
using teglo::unit::Dp;

constexpr Dp kRowInsetV{14};
constexpr Dp kModeIconSize{16};

}  // namespace

DeviceRowStyle DeviceRow(const Theme& th, DeviceRowInfo info, DeviceRowClick& click) {
  // RepairHover stays null, so a row made here draws its re-pair mark without a hover area.
  return DeviceRowStyle{.Theme = &th, .Info = std::move(info), .ActionClick = &click};
}

layout::Dimensions DeviceRowStyle::LayoutRepairBadge(const layout::Context& gtx) const {
  // Returning here also skips the 8 dp gap, so a row that needs no re-pairing keeps no space for
  // the mark.
  if (!Info.NeedsRepair) return {};
  const auto mark = [](layout::Context g) {
    return LayoutAlertTriangleIcon(g, RepairBadgeSize, ColorWarning);
  };
  return layout::Inset{.Left = SpaceS}.Layout(gtx, [&](layout::Context g) {
    // Without a hover area the mark is still drawn but cannot raise the tooltip.
    if (RepairHover == nullptr) return mark(g);
    return RepairHover->Layout(g, mark);
  });
}

layout::Dimensions DeviceRowStyle::Layout(const layout::Context& gtx) const {
  const Palette& pal = Theme->Palette;

  const auto status = [&](layout::Context g) {
    return layout::Inset{.Right = SpaceM}.Layout(g, [&](layout::Context g2) {
      return layout::Flex{.Axis = layout::Axis::kVertical, .Alignment = layout::Alignment::kMiddle}.Layout(
          g2, {layout::Rigid([&](layout::Context g3) { return StatusDot(*Theme, Info.Online).Layout(g3); }),
               layout::Rigid([&](layout::Context g3) {
                 // The USB mark needs both flags: a cable flag left over in an offline record
                 // shows nothing.
                 if (!Info.Online || !Info.ViaUSB) return layout::Dimensions{};
                 return layout::Inset{.Top = SpaceXS}.Layout(g3, [&](layout::Context g4) {
                   return LayoutUSBIcon(g4, USBBadgeSize, pal.TextSecondary);
                 });
               })});
    });
  };

  const auto mode = [&](layout::Context g) {
    // Offline rows show no mode icon; a mode for which ModeIcon gives an empty function shows none
    // either.
    if (!Info.Online) return layout::Dimensions{};
    const IconFunc icon = ModeIcon(Info.InputMode);
    if (!icon) return layout::Dimensions{};
    return layout::Inset{.Right = SpaceM}.Layout(
        g, [&](layout::Context g2) { return icon(g2, kModeIconSize, pal.TextSecondary); });
  };

  const auto name = [&](layout::Context g) {
    teglo::material::LabelStyle label = teglo::material::Label(Theme->Material, TextBody, Info.Name);
    label.Color = pal.TextPrimary;
    label.Font.Weight = teglo::font::Weight::kSemiBold;
    if (Info.NeedsRepair) {
      // The mark keeps its room beside a long name: the name gets the column less the mark and its
      // gap, taken as one length.
      const int64_t room = g.Dp(RepairBadgeSize + SpaceS);
      g.Constraints.Max.X = std::max<int64_t>(g.Constraints.Max.X - room, 0);
      // Min is lowered with Max so the label never gets a minimum wider than its maximum.
      g.Constraints.Min.X = std::min(g.Constraints.Min.X, g.Constraints.Max.X);
    }
    return label.Layout(g);
  };

  const auto text = [&](layout::Context g) {
    return layout::Flex{.Axis = layout::Axis::kVertical, .Alignment = layout::Alignment::kStart}.Layout(
        g, {layout::Rigid([&](layout::Context g2) {
              // The name and the mark share a horizontal Flex, so the mark follows the name's
              // actual width, centred vertically.
              return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
                  g2, {layout::Rigid(name),
                       layout::Rigid([&](layout::Context g3) { return LayoutRepairBadge(g3); })});
            }),
            layout::Rigid([&](layout::Context g2) {
              teglo::material::LabelStyle sub = teglo::material::Label(Theme->Material, TextSmall, Info.Subtitle);
              sub.Color = pal.TextSecondary;
              return sub.Layout(g2);
            })});
  };

  const auto latency = [&](layout::Context g) {
    // An empty latency text means no badge and no right inset.
    if (Info.Latency.empty()) return layout::Dimensions{};
    return layout::Inset{.Right = SpaceS}.Layout(
        g, [&](layout::Context g2) { return LatencyBadge(*Theme, Info.Latency).Layout(g2); });
  };

  return ActionClick->Layout(gtx, [&](layout::Context g) {
    // Hover is read while the tracker lays out its content; the background is transparent
    // otherwise.
    const teglo::image::NRGBA bg = ActionClick->Hovered() ? pal.BgLight : ColorTransparent;
    return LayoutBg(g, bg, [&](layout::Context g2) {
      return layout::Inset{.Top = kRowInsetV, .Bottom = kRowInsetV, .Left = SpaceL, .Right = SpaceL}.Layout(
          g2, [&](layout::Context g3) {
            // The text is the only flexed child, so it takes all the width the rigid parts leave,
            // which pushes the latency badge to the right edge.
            return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
                g3, {layout::Rigid(status), layout::Rigid(mode), layout::Flexed(1, text), layout::Rigid(latency)});
          });
    });
  });
}

}  // namespace zorvik::ui
