// For the tests that read the Input Testing window's Gamepad tab back from an X server's pixels:
// whether it shows the empty message or a listed controller, where the controller picture lies
// (found from its two stick wells, the one colour only the wells have), and what colour a part of
// the picture has. The window's pixels are opaque, so the premultiplied value is the colour.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "src/ui/gamepad_art.h"
#include "src/ui/theme.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/material/label.h"
#include "teglo/op/ops.h"

namespace zorvik::app::gamepad_pixels {

using teglo::image::NRGBA;
using teglo::image::RGBAImage;

// The Input Testing window's fixed size, and a row inside the Gamepad tab's dropdown band, below
// the window's tab bar.
inline constexpr int kWidth = 780;
inline constexpr int kHeight = 660;
inline constexpr int kTabTop = 60;

// Canvas points of the picture, clear of letters, glyphs and outlines.
inline constexpr std::pair<double, double> kA{286.6, 144.78};
inline constexpr std::pair<double, double> kY{286.6, 95.6};
inline constexpr std::pair<double, double> kLeftStick{81.2645, 116.2195};
inline constexpr std::pair<double, double> kRightStick{244.0962, 177.5387};

inline NRGBA At(const RGBAImage& img, int x, int y) {
  const teglo::image::RGBA c = img.At(x, y);
  return {c.R, c.G, c.B, c.A};
}

inline bool Near(NRGBA a, NRGBA b) {
  const auto d = [](uint8_t p, uint8_t q) { return std::abs(static_cast<int>(p) - static_cast<int>(q)); };
  return d(a.R, b.R) <= 3 && d(a.G, b.G) <= 3 && d(a.B, b.B) <= 3;
}

// Pixels of colour c in [x0, x1) × [y0, y1).
inline int Count(const RGBAImage& img, int x0, int y0, int x1, int y1, NRGBA c) {
  int n = 0;
  for (int y = std::max(y0, 0); y < std::min<int>(y1, img.Bounds().Dy()); ++y) {
    for (int x = std::max(x0, 0); x < std::min<int>(x1, img.Bounds().Dx()); ++x)
      n += Near(At(img, x, y), c) ? 1 : 0;
  }
  return n;
}

// A controller is listed: the dropdown band (BgLight) spans the top of the tab.
inline bool ShowsController(const RGBAImage& img, const ui::Theme& th) {
  return Count(img, 0, kTabTop, kWidth, kTabTop + 20, th.Palette.BgLight) > kWidth * 5;
}

// The empty message: text in TextSecondary around the middle, and no band.
inline bool ShowsEmptyMessage(const RGBAImage& img, const ui::Theme& th) {
  return !ShowsController(img, th) &&
         Count(img, 200, kHeight / 2 - 20, kWidth - 200, kHeight / 2 + 30, th.Palette.TextSecondary) > 20;
}

// The ink of the dropdown button's label (TextPrimary) from its leftmost to its rightmost pixel
// column; none while the button shows the prompt or nothing.
inline std::optional<std::pair<int, int>> ButtonLabelInk(const RGBAImage& img, const ui::Theme& th) {
  int x0 = kWidth, x1 = -1;
  for (int y = kTabTop; y < kTabTop + 80; ++y) {
    for (int x = 14; x < kWidth - 14; ++x) {
      if (!Near(At(img, x, y), th.Palette.TextPrimary)) continue;
      x0 = std::min(x0, x), x1 = std::max(x1, x);
    }
  }
  if (x1 < x0) return std::nullopt;
  return std::pair{x0, x1 + 1};
}

// How wide the tab writes text on the dropdown button (TextCaption at one pixel per sp), from
// the same shaper and built-in faces.
inline int64_t ButtonTextWidth(const ui::Theme& th, const std::string& text) {
  teglo::op::Ops ops;
  teglo::layout::Context gtx;
  gtx.Ops = &ops;
  gtx.Metric = {1, 1};
  gtx.Constraints = {{0, 0}, {10000, 1000}};
  return teglo::material::Label(th.Material, ui::TextCaption, text).Layout(gtx).Size.X;
}

// Where the picture lies in the window.
struct ArtPlace {
  double x0 = 0, y0 = 0, scale = 0;
  std::pair<int, int> Px(std::pair<double, double> u) const {
    return {static_cast<int>(std::lround(x0 + u.first * scale)),
            static_cast<int>(std::lround(y0 + u.second * scale))};
  }
};

// The centre of the well-coloured pixels in [x0, x1) of the tab, or none.
inline std::optional<std::pair<double, double>> WellCentre(const RGBAImage& img, const ui::Theme& th, int x0,
                                                           int x1) {
  const NRGBA well = ui::GamepadArtPalette(th).Well;
  int bx0 = x1, bx1 = -1, by0 = kHeight, by1 = -1;
  for (int y = kTabTop; y < std::min<int>(kHeight, img.Bounds().Dy()); ++y) {
    for (int x = x0; x < x1; ++x) {
      if (!Near(At(img, x, y), well)) continue;
      bx0 = std::min(bx0, x), bx1 = std::max(bx1, x), by0 = std::min(by0, y), by1 = std::max(by1, y);
    }
  }
  if (bx1 < bx0) return std::nullopt;
  return std::pair{(bx0 + bx1 + 1) / 2.0, (by0 + by1 + 1) / 2.0};
}

// The picture's place from its two wells, with both sticks at rest: the left well lies in the
// left half of the window, the right one in the right half. The distance between them gives the
// scale to a fraction of a pixel.
inline std::optional<ArtPlace> FindArt(const RGBAImage& img, const ui::Theme& th) {
  const auto l = WellCentre(img, th, 0, kWidth / 2);
  const auto r = WellCentre(img, th, kWidth / 2, kWidth);
  if (!l || !r) return std::nullopt;
  const double units =
      std::hypot(kRightStick.first - kLeftStick.first, kRightStick.second - kLeftStick.second);
  const double scale = std::hypot(r->first - l->first, r->second - l->second) / units;
  return ArtPlace{l->first - kLeftStick.first * scale, l->second - kLeftStick.second * scale, scale};
}

// Whether most of the 5 × 5 pixels around a canvas point have colour c: the picture's place is
// known to a pixel or so.
inline bool PartIs(const RGBAImage& img, const ArtPlace& art, std::pair<double, double> u, NRGBA c) {
  const auto [x, y] = art.Px(u);
  return Count(img, x - 2, y - 2, x + 3, y + 3, c) >= 13;
}

// Pixels of the picture's pressed fill (Primary) below the picture: the axis bars' fills.
inline int BarFill(const RGBAImage& img, const ui::Theme& th, const ArtPlace& art, int x0, int x1) {
  const int top = art.Px({0, 302}).second;
  return Count(img, x0, top, x1, kHeight - 40, th.Palette.Primary);
}

}  // namespace zorvik::app::gamepad_pixels
