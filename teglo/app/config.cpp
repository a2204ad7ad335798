/*
 * Names window modes and folds option lists into a Config. Apply visits each option in the given
 * order and writes only the fields that option owns, so a later option overwrites an earlier one,
 * and sizes pass through the metric as whole pixels.
 */
#include "teglo/app/config.h"

#include <type_traits>

namespace teglo::app {

std::string_view String(WindowMode m) {
  switch (m) {
    case WindowMode::kWindowed:
      return "windowed";
    case WindowMode::kFullscreen:
      return "fullscreen";
    case WindowMode::kMinimized:
      return "minimized";
    case WindowMode::kMaximized:
      return "maximized";
  }
  // Reached only for a value outside the four enumerators, such as a cast from 7.
  return "";
}

void Apply(Config& c, const unit::Metric& m, std::span<const Option> options) {
  auto px = [&](unit::Dp w, unit::Dp h) { return image::Point{m.Dp(w), m.Dp(h)}; };
  for (const Option& o : options) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, SizeOption>) {
            // A Size after Mode(kFullscreen) makes the window windowed again; a later Mode wins
            // over it.
            c.Mode = WindowMode::kWindowed;
            c.Size = px(v.W, v.H);
          } else if constexpr (std::is_same_v<T, MinSizeOption>) {
            c.MinSize = px(v.W, v.H);
          } else if constexpr (std::is_same_v<T, MaxSizeOption>) {
            c.MaxSize = px(v.W, v.H);
          } else if constexpr (std::is_same_v<T, TitleOption>) {
            c.Title = v.Title;
          } else if constexpr (std::is_same_v<T, DecoratedOption>) {
            c.Decorated = v.Enabled;
          } else if constexpr (std::is_same_v<T, DecorationColorsOption>) {
            // A new immutable BarColors each time, so a Config already holding the old pointer
            // keeps its colours.
            c.DecoColors = std::make_shared<const BarColors>(BarColors{v.Bg, v.Fg});
          } else if constexpr (std::is_same_v<T, ModeOption>) {
            c.Mode = v.Mode;
          } else if constexpr (std::is_same_v<T, CustomRendererOption>) {
            c.CustomRenderer = v.Custom;
          } else {
            // Any new Option alternative without its own branch fails to compile here.
            static_assert(std::is_same_v<T, DecoHeightOption>);
            c.DecoHeight = v.H;
          }
        },
        o);
  }
}

}  // namespace teglo::app
