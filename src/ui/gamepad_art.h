// The game-controller picture of the Input Testing window's Gamepad tab: a controller with two
// sticks, a D-pad, four face buttons, bumpers, triggers, a guide button and two small buttons, on
// a canvas of 372 × 302 units scaled to the space it gets. A controller's button and axis names
// are mapped onto the picture's parts through alias tables, so a paired device, a local joystick
// with known names and one that only says "Button 3" are all drawn by the same code; names that
// match nothing leave the picture at rest.
//
//   ui::PrepareGamepadArt();                                   // once, at start-up
//   const ui::GamepadArt art = ui::GamepadArtOf(*snap.SelectedController());
//   ui::LayoutGamepadArt(gtx, theme, art);                     // every frame
//
// The picture's paths are parsed once by PrepareGamepadArt, before any window draws; laying the
// picture out without it is a programming error that stops the program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/ui/testing_state.h"
#include "src/ui/theme.h"
#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/unit/unit.h"

namespace zorvik::ui {

// The picture's parts that light up.
enum class GamepadPart : uint8_t {
  kA = 0,  // bottom face button
  kB,      // right face button
  kX,      // left face button
  kY,      // top face button
  kLB,
  kRB,
  kLT,
  kRT,
  kView,  // the small button left of the guide
  kMenu,  // the small button right of the guide
  kLeftStick,
  kRightStick,
  kDPadUp,
  kDPadDown,
  kDPadLeft,
  kDPadRight,
  kGuide,
};
inline constexpr size_t kGamepadPartCount = 17;

// What an axis drives in the picture.
enum class GamepadAxisRole : uint8_t {
  kNone = 0,
  kLeftX,
  kLeftY,
  kRightX,
  kRightY,
  kDPadX,
  kDPadY,
  kLeftTrigger,
  kRightTrigger,
};

// What the picture shows for one frame.
struct GamepadArt {
  std::array<bool, kGamepadPartCount> Down{};
  // Stick positions in -1..1; positive y is down.
  float LX = 0, LY = 0, RX = 0, RY = 0;

  bool IsDown(GamepadPart p) const { return Down[static_cast<size_t>(p)]; }
  void Press(GamepadPart p) { Down[static_cast<size_t>(p)] = true; }
  // Lights the negative or positive arm of a D-pad axis once u is past a quarter of its travel;
  // never clears an arm another axis or button lit.
  void SetAxisPair(GamepadPart negative, GamepadPart positive, float u);
  friend bool operator==(const GamepadArt&, const GamepadArt&) = default;
};

// The picture's ten colours.
struct GamepadArtColors {
  teglo::image::NRGBA Body, Part, Well, Line, Ring, Label, On, OnLine, OnRing, OnLabel;
  friend bool operator==(const GamepadArtColors&, const GamepadArtColors&) = default;
};

inline constexpr float kGamepadCanvasWidth = 372;
inline constexpr float kGamepadCanvasHeight = 302;
// The picture stops growing at this width; the tab centres it in the rest.
inline constexpr teglo::unit::Dp kGamepadArtMaxWidth{460};
// How far a stick's cap moves at full deflection, in canvas units.
inline constexpr float kGamepadStickTravel = 6.56f;
// Past this part of its travel an axis lights a D-pad arm or a trigger.
inline constexpr float kGamepadPressThreshold = 0.25f;

inline constexpr teglo::image::NRGBA kColorGamepadWellLight{0xE4, 0xE4, 0xEA, 0xFF};
inline constexpr teglo::image::NRGBA kColorGamepadWellDark{0x14, 0x14, 0x16, 0xFF};
inline constexpr teglo::image::NRGBA kColorGamepadOnLight{0x00, 0x5E, 0xCC, 0xFF};
inline constexpr teglo::image::NRGBA kColorGamepadOnDark{0x3D, 0x9B, 0xFF, 0xFF};

// s lower-cased by Unicode rules, independent of the user's locale.
std::string LowerUnicode(std::string_view s);
// A controller's button or axis name as the alias tables know it: trimmed of Unicode white space
// and lower-cased.
std::string NormalizeGamepadName(std::string_view name);
// The part a normalised button name lights, if any.
std::optional<GamepadPart> GamepadPartNamed(std::string_view normalized);
// What a normalised axis name drives, kNone for a name the table lacks.
GamepadAxisRole GamepadAxisRoleNamed(std::string_view normalized);

// A raw axis value in -1..1: v / 32767, with -32768 held at -1.
float GamepadAxisUnit(int16_t v);
// Where a stick at (x, y) moves its cap, in canvas units: kGamepadStickTravel per unit, the
// length held at kGamepadStickTravel.
teglo::f32::Point GamepadStickOffset(float x, float y);
// The picture for one controller: its pressed buttons and its axes mapped through their names.
GamepadArt GamepadArtOf(const GamepadControllerSnapshot& c);

// c with half its alpha.
teglo::image::NRGBA HalfAlpha(teglo::image::NRGBA c);
GamepadArtColors GamepadArtPalette(const Theme& th);

// Parses the picture's paths; stops the program with "ui: bad SVG path data: <error>" when one
// does not parse. Call once at start-up, before any window draws; later calls do nothing.
void PrepareGamepadArt();

// Draws the picture at the top-left corner of the space: as wide as the space allows up to
// kGamepadArtMaxWidth, its height in proportion and within the space. Returns the drawn size in
// whole pixels, zero (and nothing drawn) without room.
teglo::layout::Dimensions LayoutGamepadArt(const teglo::layout::Context& gtx, const Theme& th,
                                           const GamepadArt& art);

}  // namespace zorvik::ui
