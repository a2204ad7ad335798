// Small markers drawn from a Theme: the round status dot of a device, the pill-shaped latency
// badge (and LayoutBadge, its form in any colours), the tick beside the chosen entry of a list of
// choices and a drawn check box. None keeps state or takes input: a check box is wrapped by the
// caller in its own clickable row, and the caller owns the checked value.
//
//   ui::StatusDot(th, device.online).Layout(gtx);
//   ui::LatencyBadge(th, "12 ms").Layout(gtx);
//   ui::Tick(gtx, ui::TickSize, th.Palette.PrimaryText);
//   ui::CheckboxStyle{.Theme = &th, .Checked = start_at_login}.Layout(gtx);
#pragma once

#include <string>

#include "src/ui/theme.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/unit/unit.h"

namespace zorvik::ui {

// A filled circle Size across.
struct StatusDotStyle {
  teglo::image::NRGBA Color{};
  teglo::unit::Dp Size{};

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

// Online or Offline, DotSizeLarge across.
StatusDotStyle StatusDot(const Theme& th, bool online);

// TextSecondary text on a BgLight pill, whatever the latency.
struct LatencyBadgeStyle {
  const ui::Theme* Theme = nullptr;
  std::string Text;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

LatencyBadgeStyle LatencyBadge(const Theme& th, std::string text);

// text at TextTiny inside 2 dp above and below and SpaceS at the sides, on a rounded rectangle
// (BadgeRadius) of background. An empty text still makes a pill of the side insets alone.
teglo::layout::Dimensions LayoutBadge(const teglo::layout::Context& gtx, const Theme& th, const std::string& text,
                                      teglo::image::NRGBA background, teglo::image::NRGBA text_color);

// A check mark size across, stroked in color; callers draw it at TickSize.
teglo::layout::Dimensions Tick(const teglo::layout::Context& gtx, teglo::unit::Dp size, teglo::image::NRGBA color);

// A CheckboxSize square: checked, a Primary rounded square with a white check mark; unchecked,
// a TextTertiary rounded outline.
struct CheckboxStyle {
  const ui::Theme* Theme = nullptr;
  bool Checked = false;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

}  // namespace zorvik::ui
