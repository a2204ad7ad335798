/*
 * Builds the program's small widgets from a Theme as one-frame values. The four text buttons share
 * one helper and differ only in background, label colour and side inset. The icon button and the
 * text field first record their content into a macro. This lets the icon button size its
 * background from the content and lets the text field choose its border colour from focus set
 * during that layout; each then replays the content on top. The section header puts its text in
 * capitals before drawing it as a section label on a band. The help circle centres its mark in a
 * fixed disc.
 */
#include "src/ui/widgets.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <utility>

#include "src/ui/background.h"
#include "teglo/font/font.h"
#include "teglo/layout/layout.h"
#include "teglo/material/editor.h"
#include "teglo/material/label.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"
#include "teglo/text/text.h"
#include "teglo/widget/border.h"

namespace zorvik::ui {

namespace {

namespace clip = teglo::op::clip;
namespace paint = teglo::op::paint;
using teglo::image::NRGBA;
using teglo::layout::Context;
using teglo::layout::Dimensions;
using teglo::unit::Dp;

// Hovering a filled icon button darkens its fill to this share of each colour channel.
constexpr float kHoverShade = 0.88f;

// Starts from the material button so the typeface and shaper come from th.Material. Only the
// weight and style of the font are overridden here.
teglo::material::ButtonStyle MakeTextButton(const Theme& th, teglo::widget::Clickable& click, std::string text,
                                        NRGBA background, NRGBA label, Dp side) {
  teglo::material::ButtonStyle b = teglo::material::Button(th.Material, click, std::move(text));
  b.Background = background;
  b.Color = label;
  b.Inset = {.Top = ButtonInsetV, .Bottom = ButtonInsetV, .Left = side, .Right = side};
  b.CornerRadius = ButtonRadius;
  b.TextSize = ui::TextButton;
  b.Font.Weight = teglo::font::Weight::kSemiBold;
  b.Font.Style = teglo::font::Style::kRegular;
  return b;
}

// Truncates toward zero: 104 × 0.88 = 91.52 gives 91. The factor is below 1, so a channel never
// grows; alpha is never passed here and keeps its value.
uint8_t Shade(uint8_t c) { return static_cast<uint8_t>(static_cast<float>(c) * kHoverShade); }

// Full Unicode upper case (ß becomes SS), independent of the user's locale.
std::string Upper(const std::string& text) {
  std::string out;
  // The root locale keeps out language-specific casing rules. The result may be longer than the
  // input, as with "Straße" giving "STRASSE".
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace

teglo::material::ButtonStyle PrimaryButton(const Theme& th, teglo::widget::Clickable& click, std::string text) {
  return MakeTextButton(th, click, std::move(text), th.Palette.Primary, th.Palette.White, SpaceS);
}

teglo::material::ButtonStyle SecondaryButton(const Theme& th, teglo::widget::Clickable& click, std::string text) {
  return MakeTextButton(th, click, std::move(text), th.Palette.BgLight, th.Palette.PrimaryText, SpaceS);
}

teglo::material::ButtonStyle DangerButton(const Theme& th, teglo::widget::Clickable& click, std::string text) {
  return MakeTextButton(th, click, std::move(text), th.Palette.Danger, th.Palette.White, SpaceS);
}

teglo::material::ButtonStyle GhostButton(const Theme& th, teglo::widget::Clickable& click, std::string text) {
  return MakeTextButton(th, click, std::move(text), ColorTransparent, th.Palette.PrimaryText, SpaceM);
}

// Draw is moved in. Active false and a transparent Fill leave Layout on its plain path: no
// background at rest.
IconButtonStyle IconButton(const Theme& th, teglo::widget::Clickable& click, NRGBA color, IconFunc draw) {
  return {.Theme = &th, .Click = &click, .Color = color, .Draw = std::move(draw), .Active = false,
          .Fill = ColorTransparent};
}

Dimensions IconButtonStyle::Layout(const Context& gtx) const {
  // The whole padded square is the click and hover area, so a press 40 px out misses a 32 px
  // button.
  return Click->Layout(gtx, [&](Context g) {
    const bool hovered = Click->Hovered();
    NRGBA bg = ColorTransparent;
    NRGBA icon = Color;
    // A Fill with nonzero alpha wins over the hover and Active highlight and keeps the icon in
    // Color. Only without a Fill do hover or Active switch to BgLight with a TextPrimary icon.
    if (Fill.A != 0) {
      bg = Fill;
      if (hovered) bg = {Shade(bg.R), Shade(bg.G), Shade(bg.B), bg.A};
    } else if (hovered || Active) {
      bg = Theme->Palette.BgLight;
      icon = Theme->Palette.TextPrimary;
    }
    // The icon is recorded rather than drawn because the background must lie under it, yet its
    // size d is only known after the inset layout.
    teglo::op::MacroOp m = teglo::op::Record(*g.Ops);
    const Dimensions d = teglo::layout::Inset::Uniform(IconButtonPad).Layout(g, [&](Context g) {
      // An empty Draw gives zero size, leaving the padding alone: 6 dp on each side is 12 × 12 at
      // one pixel per dp.
      if (!Draw) return Dimensions{};
      return Draw(g, IconButtonSize, icon);
    });
    const teglo::op::CallOp call = m.Stop();
    // A transparent background emits no paint at all, so at rest the icon is the only paint.
    if (bg.A != 0) {
      paint::FillShape(*g.Ops, bg, clip::UniformRRect({{0, 0}, d.Size}, g.Dp(ButtonRadius)).Op(*g.Ops));
    }
    call.Add(*g.Ops);
    return d;
  });
}

SectionLabelStyle SectionLabel(const Theme& th, std::string text) {
  return {.Theme = &th, .Text = std::move(text), .Color = th.Palette.TextSecondary};
}

Dimensions SectionLabelStyle::Layout(const Context& gtx) const {
  teglo::material::LabelStyle l = teglo::material::Label(Theme->Material, TextTiny, Text);
  l.Color = Color;
  l.Font.Weight = teglo::font::Weight::kBold;
  return l.Layout(gtx);
}

SectionHeaderStyle SectionHeader(const Theme& th, std::string text) {
  return {.Theme = &th, .Text = std::move(text), .Color = th.Palette.TextSecondary};
}

Dimensions SectionHeaderStyle::Layout(const Context& gtx) const {
  // The text is put in capitals at each layout, so Text itself stays as given.
  const SectionLabelStyle label{.Theme = Theme, .Text = Upper(Text), .Color = Color};
  const teglo::layout::Inset inset{.Top = Dp(10), .Bottom = Dp(8), .Left = SpaceL, .Right = SpaceL};
  // LayoutBg paints the band at the inset content's size; a minimum width in gtx widens both the
  // band and the content.
  return LayoutBg(gtx, Theme->Palette.BgLight,
                  [&](Context g) { return inset.Layout(g, [&](Context g) { return label.Layout(g); }); });
}

Dimensions TextInputStyle::Layout(const Context& gtx) const {
  teglo::widget::Editor& ed = Input->Editor;
  const teglo::layout::Inset inset{.Top = Dp(10), .Bottom = Dp(10), .Left = Dp(14), .Right = Dp(14)};
  // The field is laid out (and recorded) before the border's colour is chosen: a press that
  // focuses the editor is handled inside its layout, and the border shows that focus in the same
  // frame rather than one frame late.
  teglo::op::MacroOp m = teglo::op::Record(*gtx.Ops);
  const Dimensions d = inset.Layout(gtx, [&](Context g) {
    teglo::material::EditorStyle e = teglo::material::Editor(Theme->Material, ed, Hint);
    e.Color = Theme->Palette.TextPrimary;
    e.HintColor = Theme->Palette.TextSecondary;
    e.TextSize = TextBody;
    return e.Layout(g);
  });
  const teglo::op::CallOp field = m.Stop();
  // Under a disabled context Focused reports false, so the border stays SeparatorDark there.
  const NRGBA border = gtx.Focused(teglo::io::event::TagOf(&ed)) ? Theme->Palette.Primary : Theme->Palette.SeparatorDark;
  return teglo::widget::Border{.Color = border, .CornerRadius = InputRadius, .Width = InputBorder}.Layout(
      gtx, [&](Context) {
        field.Add(*gtx.Ops);
        return d;
      });
}

Dimensions Separator(const Context& gtx, NRGBA color) {
  // The height is one pixel, not gtx.Dp(1). The width comes from Max.X and ignores any minimum.
  const teglo::image::Point size{gtx.Constraints.Max.X, 1};
  paint::FillShape(*gtx.Ops, color, clip::Rect{teglo::image::Rectangle{{0, 0}, size}}.Op());
  return {size, 0};
}

HelpCircleStyle HelpCircle(const Theme& th, teglo::widget::Clickable& click) { return {&th, &click}; }

Dimensions HelpCircleStyle::Layout(const Context& gtx) const {
  return Click->Layout(gtx, [&](Context g) {
    // The side is rounded to whole pixels, for example 36 at 1.5 pixels per dp.
    const int64_t d = g.Dp(Dp(24));
    const teglo::image::Point square{d, d};
    paint::FillShape(*g.Ops, Theme->Palette.Primary, clip::Ellipse{{{0, 0}, square}}.Op(*g.Ops));
    teglo::material::LabelStyle mark = teglo::material::Label(Theme->Material, TextSmall, "?");
    mark.Color = Theme->Palette.White;
    mark.Font.Weight = teglo::font::Weight::kBold;
    mark.Alignment = teglo::text::Alignment::kMiddle;
    // Exact constraints make Direction centre the mark within the disc. Its own size is dropped;
    // the square is returned instead.
    g.Constraints = teglo::layout::Constraints::Exact(square);
    teglo::layout::Direction(teglo::layout::Direction::kCenter).Layout(g, mark);
    return Dimensions{square, 0};
  });
}

}  // namespace zorvik::ui
