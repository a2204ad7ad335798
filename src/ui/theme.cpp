#include "src/ui/theme.h"

#include <algorithm>

#include "teglo/font/builtin/builtin.h"
#include "teglo/text/shaper.h"

namespace zorvik::ui {

void Theme::ZoomIn() { FontScale = std::min(FontScale + kFontScaleStep, kMaxFontScale); }

void Theme::ZoomOut() { FontScale = std::max(FontScale - kFontScaleStep, kMinFontScale); }

teglo::layout::Context Theme::ScaleContext(teglo::layout::Context gtx) const {
  // A metric that has not learnt its scale (0) converts at 1 pixel per sp; scale that, not the 0,
  // so the zoom applies from the first frame.
  const float px_per_sp = gtx.Metric.PxPerSp == 0 ? 1.0f : gtx.Metric.PxPerSp;
  gtx.Metric.PxPerSp = px_per_sp * FontScale;
  return gtx;
}

Theme NewThemeMode(ThemeMode mode) {
  const Palette palette = PaletteFor(mode);
  // Only the collection is given: the built-in faces come first and are shared read-only between
  // windows, while the system's fonts stay available for scripts they lack.
  const teglo::text::ShaperOption options[] = {teglo::text::WithCollection(teglo::font::builtin::Collection())};
  Theme th{.Material = teglo::material::NewTheme(options), .Mode = mode, .Palette = palette, .FontScale = 1};
  th.Material.Palette = {
      .Bg = palette.Surface, .Fg = palette.TextPrimary, .ContrastBg = palette.Primary, .ContrastFg = palette.White};
  th.Material.TextSize = TextBody;
  return th;
}

Theme NewTheme() { return NewThemeMode(DefaultThemeMode); }

}  // namespace zorvik::ui
