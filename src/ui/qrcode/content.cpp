// The window's content, laid out from the settings theme.
#include <algorithm>
#include <string>

#include "src/base/error.h"
#include "src/ui/background.h"
#include "src/ui/qrcode/window.h"
#include "src/ui/theme.h"
#include "src/ui/widgets.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/material/label.h"

namespace zorvik::ui::qrcode {

namespace {

namespace layout = teglo::layout;
namespace material = teglo::material;
using teglo::unit::Dp;

// Inset on both sides of the content column.
constexpr Dp kSideInset{24};
constexpr Dp kNameGap{4};
// The note keeps a narrower measure than the window so that it wraps onto two short lines.
constexpr Dp kNoteWidth{280};
// Space between the note and the Done button.
constexpr Dp kNoteGap{24};

// Every text in the window is built this way: a theme label in the given colour, centred within
// the width it gets.
material::LabelStyle CentredLabel(const ui::Theme& th, teglo::unit::Sp size, std::string text,
                                  teglo::image::NRGBA color) {
  material::LabelStyle l = material::Label(th.Material, size, std::move(text));
  l.Color = color;
  l.Alignment = teglo::text::Alignment::kMiddle;
  return l;
}

}  // namespace

layout::Dimensions QRCodeStyle::Layout(layout::Context gtx) const {
  // The layout reads both the theme and the state, so a style missing either is rejected before
  // anything is drawn.
  ZORVIK_CHECK(Theme != nullptr && State != nullptr, "QRCodeStyle without a theme or a state");
  const ui::Theme& th = *Theme;
  const ui::Palette& p = th.Palette;
  // The content takes the full offered width, so centred labels centre on the window.
  gtx.Constraints.Min.X = gtx.Constraints.Max.X;

  auto name = [&](layout::Context g) {
    material::LabelStyle l = CentredLabel(th, TextBody, Data.DeviceName, p.TextPrimary);
    l.Font.Weight = teglo::font::Weight::kBold;
    return layout::Inset{.Bottom = kNameGap}.Layout(g, l);
  };
  auto instruction = [&](layout::Context g) {
    return layout::Inset{.Bottom = SpaceXL}.Layout(
        g, CentredLabel(th, TextCaption, std::string(kQRCodeInstruction), p.TextSecondary));
  };
  // Without an image the slot still takes its flexed space, so the other items do not move. With
  // one, the state supplies the paint for that image.
  auto image = [&](layout::Context g) {
    return layout::Inset{.Bottom = SpaceXL}.Layout(g, [&](layout::Context gi) {
      if (Data.QRImage == nullptr) return LayoutQRImage(gi, nullptr);
      return LayoutQRImage(gi, &State->ImageOpFor(Data.QRImage));
    });
  };
  // The note keeps its measure narrower than the content.
  auto note = [&](layout::Context g) {
    return layout::Inset{.Bottom = kNoteGap}.Layout(g, [&](layout::Context gn) {
      gn.Constraints.Max.X = gn.Dp(kNoteWidth);
      // The minimum width is cut down to 280 dp when larger, so the constraints never have a
      // minimum above their maximum.
      gn.Constraints.Min.X = std::min(gn.Constraints.Min.X, gn.Constraints.Max.X);
      return CentredLabel(th, TextTiny, std::string(kQRCodeNote), p.TextSecondary).Layout(gn);
    });
  };
  auto done = [&](layout::Context g) { return SecondaryButton(th, State->DoneClick, "Done").Layout(g); };

  // The surface fills the window first. A single flexed child takes the full height, and inside
  // the insets the image takes whatever height the rigid texts and button leave.
  return LayoutBg(gtx, p.Surface, [&](layout::Context g) {
    return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
        g, {layout::Flexed(1, [&](layout::Context gf) {
          return layout::Inset{.Top = SpaceXL, .Bottom = SpaceXL, .Left = kSideInset, .Right = kSideInset}
              .Layout(gf, [&](layout::Context gc) {
                return layout::Flex{.Axis = layout::Axis::kVertical, .Alignment = layout::Alignment::kMiddle}
                    .Layout(gc, {layout::Rigid(name), layout::Rigid(instruction), layout::Flexed(1, image),
                                 layout::Rigid(note), layout::Rigid(done)});
              });
        })});
  });
}

}  // namespace zorvik::ui::qrcode
