// The configuration of a platform window and the options that change it.
//
//   std::vector<app::Option> opts{app::Size(unit::Dp(400), unit::Dp(300)), app::Title("Devices")};
//   app::Config c;
//   app::Apply(c, metric, opts);  // in order; a later option wins
//
// An option is a plain value (a variant), so a driver can look at what it is given; the
// decoration-height option is the window's own and tells the driver how tall the toolkit's title
// bar is.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "teglo/image/image.h"
#include "teglo/unit/unit.h"

namespace teglo::app {

enum class WindowMode : uint8_t {
  kWindowed = 0,
  kFullscreen = 1,
  kMinimized = 2,
  kMaximized = 3,
};
// "windowed", "fullscreen", "minimized", "maximized"; the empty string for any other value.
std::string_view String(WindowMode m);

enum class Orientation : uint8_t { kAny = 0, kLandscape = 1, kPortrait = 2 };

// The colours of the toolkit's own title bar (non-premultiplied sRGB).
struct BarColors {
  image::NRGBA Bg{};
  image::NRGBA Fg{};
  friend bool operator==(const BarColors&, const BarColors&) = default;
};

struct Config {
  // Pixels. In a ConfigEvent: the area available to the application (the window less the
  // toolkit's title bar).
  image::Point Size{};
  image::Point MaxSize{};  // 0: no limit
  image::Point MinSize{};  // 0: no limit
  std::string Title{};
  WindowMode Mode = WindowMode::kWindowed;
  image::NRGBA StatusColor{};      // kept for the platforms that have a status bar; unused here
  image::NRGBA NavigationColor{};  // likewise
  app::Orientation Orientation = app::Orientation::kAny;
  // At creation: the window makes no GPU context and draws nothing itself.
  bool CustomRenderer = false;
  // In options: the toolkit may draw its own title bar where the platform draws none. In a
  // driver's configuration: the platform draws the decorations. In a ConfigEvent: the window is
  // decorated by either.
  bool Decorated = false;
  bool Focused = false;
  // The height of the toolkit's title bar; 0 when it draws none. Set only by the window.
  unit::Dp DecoHeight{};
  // Present only when a DecorationColors option was given.
  std::shared_ptr<const BarColors> DecoColors{};

  friend bool operator==(const Config&, const Config&) = default;
};

// The options.
struct SizeOption {
  unit::Dp W{}, H{};
};
struct MinSizeOption {
  unit::Dp W{}, H{};
};
struct MaxSizeOption {
  unit::Dp W{}, H{};
};
struct TitleOption {
  std::string Title{};
};
struct DecoratedOption {
  bool Enabled = false;
};
struct DecorationColorsOption {
  image::NRGBA Bg{}, Fg{};
};
struct ModeOption {
  WindowMode Mode = WindowMode::kWindowed;
};
struct CustomRendererOption {
  bool Custom = false;
};
// The window's own: the height of its title bar, for the driver.
struct DecoHeightOption {
  unit::Dp H{};
};

using Option = std::variant<SizeOption, MinSizeOption, MaxSizeOption, TitleOption, DecoratedOption,
                            DecorationColorsOption, ModeOption, CustomRendererOption, DecoHeightOption>;

// Size also makes the window windowed.
inline Option Size(unit::Dp w, unit::Dp h) { return SizeOption{w, h}; }
inline Option MinSize(unit::Dp w, unit::Dp h) { return MinSizeOption{w, h}; }
inline Option MaxSize(unit::Dp w, unit::Dp h) { return MaxSizeOption{w, h}; }
inline Option Title(std::string t) { return TitleOption{std::move(t)}; }
inline Option Decorated(bool enabled) { return DecoratedOption{enabled}; }
inline Option DecorationColors(image::NRGBA bg, image::NRGBA fg) { return DecorationColorsOption{bg, fg}; }
inline Option Mode(WindowMode m) { return ModeOption{m}; }
inline Option CustomRenderer(bool custom) { return CustomRendererOption{custom}; }

// Applies the options to c in order; sizes become whole pixels through m (a factor of 0 counts
// as 1).
void Apply(Config& c, const unit::Metric& m, std::span<const Option> options);

}  // namespace teglo::app
