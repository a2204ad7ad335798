// The three small instruments of the Pencil tab's band: a pressure bar, a barrel-roll dial and a
// tilt plane with the pen's lean class, beside the tilt arithmetic the tab's pen shadow shares
// and the drawing primitives they are made of. Each gauge is built for one frame from the tab's
// snapshot and handed to the band as an Instrument.
//
//   band.Rows = {{..., {.width = gtx.Dp(76), .build = [&](image::Point s) {
//                    return PressureBar{&th, snap.Pressure, s}.ToInstrument(); }}}};
#pragma once

#include <string>

#include "src/ui/chart.h"
#include "src/ui/theme.h"
#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"

namespace zorvik::ui {

// The lean of a pen tilted 90° on one axis: the most the tilt plane and the pen shadow show.
extern const double kPencilMaxLean;

struct TiltAngles {
  double lean = 0;     // degrees
  double azimuth = 0;  // degrees, 0 ≤ azimuth < 360, clockwise on screen from the right
};
TiltAngles TiltAnglesOf(float tilt_x, float tilt_y);
// The lean's direction scaled by lean / kPencilMaxLean, at most 1.
teglo::f32::Point TiltVector(float tilt_x, float tilt_y);
// "Upright", "Angled", "Leaning" or "Flat".
std::string LeanClass(double lean);

struct PressureBar {
  const ui::Theme* Theme = nullptr;
  float Pressure = 0;  // 0..1 expected
  teglo::image::Point Size{};

  Instrument ToInstrument() const;
  void Draw(const teglo::layout::Context& gtx) const;
};

struct RollDial {
  const ui::Theme* Theme = nullptr;
  float Rotation = 0;  // degrees
  teglo::image::Point Size{};

  Instrument ToInstrument() const;
  void Draw(const teglo::layout::Context& gtx) const;
};

struct TiltPlane {
  const ui::Theme* Theme = nullptr;
  float TiltX = 0;  // degrees
  float TiltY = 0;
  teglo::image::Point Size{};

  Instrument ToInstrument() const;
  void Draw(const teglo::layout::Context& gtx) const;
};

// An arrow from c at angle (radians, clockwise on screen) of length px, 2 px wide; nothing for a
// length of 0 or less.
void DrawGaugeArrow(const teglo::layout::Context& gtx, teglo::image::NRGBA color, teglo::f32::Point c,
                    double angle, float length);
void StrokeCircle(const teglo::layout::Context& gtx, teglo::image::NRGBA color, teglo::f32::Point c, float r,
                  float width);
void FillDot(const teglo::layout::Context& gtx, teglo::image::NRGBA color, teglo::f32::Point c, float r);

}  // namespace zorvik::ui
