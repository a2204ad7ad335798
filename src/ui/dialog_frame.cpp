/*
 * Builds the layout the small dialogs share. LayoutDialog paints Surface behind an inset vertical
 * column whose rows each carry their own gap below. LayoutCenteredDialog turns an icon, a heading,
 * paragraphs, extra rows and buttons into such rows and passes them to LayoutDialog. The remaining
 * functions size single pieces exactly: the equal button pair, a widget of fixed width and the
 * styled labels.
 */
#include "src/ui/dialog_frame.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "src/ui/background.h"
#include "teglo/layout/layout.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::unit::Dp;

layout::Dimensions LayoutDialog(const layout::Context& gtx, const Theme& th, DialogFrame frame,
                                std::span<const DialogRow> rows) {
  layout::Context full = gtx;
  // Raising the minimum width to the maximum makes the content, and so the returned width, span
  // the whole offered width.
  full.Constraints.Min.X = full.Constraints.Max.X;
  const auto column = [&](layout::Context g) {
    return layout::Inset{
        .Top = frame.margin_v, .Bottom = frame.margin_v, .Left = kDialogSideInset, .Right = kDialogSideInset}
        .Layout(g, [&](layout::Context inner) {
          // Each row is offered the inner width as both its minimum and its maximum.
          inner.Constraints.Min.X = inner.Constraints.Max.X;
          // Each row carries its gap inside its own child, so the column is rigid children only.
          std::vector<std::function<layout::Dimensions(layout::Context)>> cells;
          cells.reserve(rows.size());
          for (const DialogRow& row : rows) {
            // Captures the row by reference into rows, which stays alive for the whole call. The
            // Inset adds gap_below under the row's widget, so the column needs no spacer children.
            cells.emplace_back([&row](layout::Context c) {
              return layout::Inset{.Bottom = row.gap_below}.Layout(c, row.widget);
            });
          }
          std::vector<layout::FlexChild> children;
          children.reserve(cells.size());
          for (const auto& cell : cells) children.push_back(layout::Rigid(cell));
          return layout::Flex{.Axis = layout::Axis::kVertical, .Alignment = frame.align}.Layout(inner,
                                                                                                children);
        });
  };
  // Draws the Surface colour behind the column.
  return LayoutBgFit(full, th.Palette.Surface, column);
}

int64_t PairedButtonWidth(int64_t avail_px, int64_t gap_px) {
  // Example: avail 301 and gap 10 give (301 - 10) / 2 = 145, so the buttons take 145 + 10 + 145 =
  // 300 and one pixel stays empty at the right. A gap wider than avail would go negative and is
  // clamped to 0.
  return std::max<int64_t>(0, (avail_px - gap_px) / 2);
}

layout::Dimensions LayoutButtonPair(const layout::Context& gtx, layout::Widget left, layout::Widget right) {
  const int64_t gap = gtx.Dp(kDialogButtonGap);
  const int64_t w = PairedButtonWidth(gtx.Constraints.Max.X, gap);
  // Setting both minimum and maximum to w forces each button to exactly w.
  const auto exact = [w](layout::Context c, layout::Widget b) {
    c.Constraints.Min.X = w;
    c.Constraints.Max.X = w;
    return b(c);
  };
  layout::Context g = gtx;
  // Dropping the inherited minimum height lets the pair be as tall as its buttons.
  g.Constraints.Min.Y = 0;
  return layout::Flex{}.Layout(g, {layout::Rigid([&](layout::Context c) { return exact(c, left); }),
                                   layout::Rigid([&](layout::Context) {
                                     // The spacer is gap wide and zero tall, so it adds width
                                     // without height.
                                     return layout::Dimensions{.Size = {gap, 0}};
                                   }),
                                   layout::Rigid([&](layout::Context c) { return exact(c, right); })});
}

layout::Dimensions LayoutExactWidth(const layout::Context& gtx, Dp width, layout::Widget w) {
  layout::Context c = gtx;
  // Converts the width from dp to pixels at gtx's scale.
  const int64_t px = gtx.Dp(width);
  c.Constraints.Min.X = px;
  c.Constraints.Max.X = px;
  return w(c);
}

teglo::material::LabelStyle DialogText(const Theme& th, teglo::unit::Sp size, teglo::font::Weight weight,
                                       teglo::image::NRGBA color, teglo::text::Alignment align,
                                       std::string text) {
  // Starts from the theme's material label, then overrides weight, colour and alignment.
  teglo::material::LabelStyle l = teglo::material::Label(th.Material, size, std::move(text));
  l.Font.Weight = weight;
  l.Color = color;
  l.Alignment = align;
  return l;
}

teglo::material::LabelStyle DialogHeading(const Theme& th, std::string text) {
  return DialogText(th, TextTitle, teglo::font::Weight::kSemiBold, th.Palette.TextPrimary,
                    teglo::text::Alignment::kMiddle, std::move(text));
}

teglo::material::LabelStyle DialogBody(const Theme& th, std::string text) {
  return DialogText(th, TextCaption, teglo::font::Weight::kNormal, th.Palette.TextSecondary,
                    teglo::text::Alignment::kMiddle, std::move(text));
}

layout::Dimensions LayoutCenteredDialog(const layout::Context& gtx, const Theme& th,
                                        const CenteredDialogLook& look) {
  // Draws the icon at kDialogIconSize in the look's icon colour.
  const auto icon = [&](layout::Context g) { return look.icon(g, kDialogIconSize, look.icon_color); };
  const teglo::material::LabelStyle heading = DialogHeading(th, look.heading);
  std::vector<teglo::material::LabelStyle> bodies;
  bodies.reserve(look.body.size());
  for (const DialogParagraph& p : look.body) bodies.push_back(DialogBody(th, p.text));
  std::vector<std::function<layout::Dimensions(layout::Context)>> paragraphs;
  paragraphs.reserve(look.body.size());
  for (size_t i = 0; i < look.body.size(); ++i) {
    // The lambda captures bodies by reference plus its index. bodies is filled before this loop
    // and never grows afterwards, so bodies[i] stays valid while LayoutDialog runs.
    paragraphs.emplace_back(
        [&, i](layout::Context g) { return LayoutExactWidth(g, look.body[i].width, bodies[i]); });
  }
  std::vector<DialogRow> rows;
  // The icon row appears only when an icon function is set, with 16 dp below it.
  if (look.icon) rows.push_back({icon, Dp{16}});
  if (!look.heading.empty()) rows.push_back({heading, SpaceS});
  for (size_t i = 0; i < paragraphs.size(); ++i) rows.push_back({paragraphs[i], look.body[i].gap_below});
  // Extra rows go after the paragraphs and before the buttons, keeping their own gaps.
  rows.insert(rows.end(), look.extra.begin(), look.extra.end());
  // The buttons come last, with no gap below them.
  rows.push_back({look.buttons, {}});
  return LayoutDialog(gtx, th, {.margin_v = SpaceXL, .align = layout::Alignment::kMiddle}, rows);
}

}  // namespace zorvik::ui
