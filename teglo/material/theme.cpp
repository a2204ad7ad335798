/*
 * Builds material themes: NewTheme makes a shaper from the options, sets the default palette and
 * decodes the four toggle icons; WithPalette copies a theme, whose shared pointers keep the shaper
 * and icons shared.
 */
#include "teglo/material/theme.h"

#include "teglo/base/fatal.h"
#include "teglo/widget/material_icons.h"

namespace teglo::material {

namespace {

// Decoding failure calls Fatal with the decoder's error text.
std::shared_ptr<widget::Icon> MustIcon(std::span<const uint8_t> data) {
  Result<widget::Icon> icon = widget::NewIcon(data);
  if (!icon) Fatal(icon.error().Text());
  return std::make_shared<widget::Icon>(std::move(*icon));
}

}  // namespace

Theme Theme::WithPalette(const material::Palette& p) const {
  Theme t = *this;
  t.Palette = p;
  return t;
}

Theme NewTheme(std::span<const text::ShaperOption> shaper_options) {
  Theme t;
  t.Shaper = std::make_shared<text::Shaper>(text::NewShaperWithOptions(shaper_options));
  t.Palette = kDefaultPalette;
  // Positional initialisation, so this order must match the ToggleIcons field order.
  t.Icon = {MustIcon(widget::icons::CheckBoxChecked()), MustIcon(widget::icons::CheckBoxUnchecked()),
            MustIcon(widget::icons::RadioChecked()), MustIcon(widget::icons::RadioUnchecked())};
  return t;
}

}  // namespace teglo::material
