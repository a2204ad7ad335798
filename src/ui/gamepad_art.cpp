/*
 * Turns a controller snapshot into a picture of a gamepad and draws it with teglo path operations.
 * GamepadArtOf looks up each pressed button and each axis by its normalised name in the alias
 * tables, and builds a GamepadArt of lit parts and stick positions. LayoutGamepadArt then picks a
 * scale from the available space and has a one-frame Canvas paint shapes, circles and labels in a
 * fixed back-to-front order. The outlined shapes are parsed from SVG path data once, by
 * PrepareGamepadArt, into program-wide storage published through an atomic pointer. Drawing reads
 * that storage through Parsed, which stops the program if the start-up step has not run, and
 * colours come from the theme's palette on each layout.
 */
#include "src/ui/gamepad_art.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "src/base/error.h"
#include "src/base/text.h"
#include "src/ui/svg_path.h"
#include "teglo/base/saturate.h"
#include "teglo/material/label.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

// The tables and the drawing steps live in a namespace of their own: the library is built as one
// unit, beside other drawings with helpers of the same names.
namespace gamepad_art {
namespace {

namespace clip = teglo::op::clip;
namespace layout = teglo::layout;
using teglo::f32::Point;
using teglo::image::NRGBA;
using P = GamepadPart;
using R = GamepadAxisRole;

// Pairs a normalised name with the part it lights. Matching is exact string equality, so each
// entry must already be trimmed and lower-cased the way NormalizeGamepadName makes it.
struct PartName {
  std::string_view name;
  GamepadPart part;
};

// Button names, normalised, and the part each lights: several names per part, so controllers
// that name their buttons after other makers' layouts light the same picture.
constexpr PartName kPartNames[] = {
    {"a", P::kA},
    {"cross", P::kA},
    {"b", P::kB},
    {"circle", P::kB},
    {"x", P::kX},
    {"square", P::kX},
    {"y", P::kY},
    {"triangle", P::kY},
    {"lb", P::kLB},
    {"l1", P::kLB},
    {"left bumper", P::kLB},
    {"rb", P::kRB},
    {"r1", P::kRB},
    {"right bumper", P::kRB},
    {"lt", P::kLT},
    {"l2", P::kLT},
    {"left trigger", P::kLT},
    {"rt", P::kRT},
    {"r2", P::kRT},
    {"right trigger", P::kRT},
    {"select", P::kView},
    {"back", P::kView},
    {"view", P::kView},
    {"share", P::kView},
    {"start", P::kMenu},
    {"menu", P::kMenu},
    {"options", P::kMenu},
    {"l3", P::kLeftStick},
    {"ls", P::kLeftStick},
    {"left stick", P::kLeftStick},
    {"r3", P::kRightStick},
    {"rs", P::kRightStick},
    {"right stick", P::kRightStick},
    {"d-up", P::kDPadUp},
    {"dpad up", P::kDPadUp},
    {"d-pad up", P::kDPadUp},
    {"d-down", P::kDPadDown},
    {"dpad down", P::kDPadDown},
    {"d-pad down", P::kDPadDown},
    {"d-left", P::kDPadLeft},
    {"dpad left", P::kDPadLeft},
    {"d-pad left", P::kDPadLeft},
    {"d-right", P::kDPadRight},
    {"dpad right", P::kDPadRight},
    {"d-pad right", P::kDPadRight},
    {"xbox", P::kGuide},
    {"guide", P::kGuide},
    {"home", P::kGuide},
    {"ps", P::kGuide},
};
// Pins the alias count so that an entry added or dropped is noticed; the test that walks every
// alias asserts the same count.
static_assert(std::size(kPartNames) == 49);

struct AxisName {
  std::string_view name;
  GamepadAxisRole role;
};

// Axis names, normalised. "lt", "l2", "rt" and "r2" name a trigger's button and its axis alike.
constexpr AxisName kAxisNames[] = {
    {"left stick x", R::kLeftX},   {"left x", R::kLeftX},    {"lx", R::kLeftX},
    {"left stick y", R::kLeftY},   {"left y", R::kLeftY},    {"ly", R::kLeftY},
    {"right stick x", R::kRightX}, {"right x", R::kRightX},  {"rx", R::kRightX},
    {"right stick y", R::kRightY}, {"right y", R::kRightY},  {"ry", R::kRightY},
    {"d-pad x", R::kDPadX},        {"dpad x", R::kDPadX},    {"hat x", R::kDPadX},
    {"d-pad y", R::kDPadY},        {"dpad y", R::kDPadY},    {"hat y", R::kDPadY},
    {"lt", R::kLeftTrigger},       {"l2", R::kLeftTrigger},  {"left trigger", R::kLeftTrigger},
    {"rt", R::kRightTrigger},      {"r2", R::kRightTrigger}, {"right trigger", R::kRightTrigger},
};
// Pins the axis alias count in the same way.
static_assert(std::size(kAxisNames) == 24);

// The picture's outlined shapes, in the order they are parsed.
enum Shape : uint8_t {
  kShapeLT,
  kShapeRT,
  kShapeBody,
  kShapeLB,
  kShapeRB,
  kShapeDPadUp,
  kShapeDPadDown,
  kShapeDPadLeft,
  kShapeDPadRight,
  kShapeDPadOutline,
  kShapeViewGlyph,
  kShapeMenuGlyph,
  // Not a shape: it sizes kShapes and ParsedShapes, so it must stay last, and each enumerator
  // before it must index its own entry in kShapes.
  kShapeCount,
};

// An SVG path string and the shift that places it on the canvas. The string is parsed only once,
// while the shift is applied at every draw through SVGTransform.
struct ShapeDef {
  std::string_view path;
  Point off;  // added to every point before scaling
};

// Shared by the left trigger and the body so the two stay aligned; the right trigger has its own
// shift.
constexpr Point kBodyOffset{0.5294f, -1.5881f};
// Moves all five D-pad paths together, keeping the arms inside their outline.
constexpr Point kDPadOffset{2.1174f, 13.7634f};

constexpr ShapeDef kShapes[kShapeCount] = {
    // The triggers: rounded quadrilaterals tilted outward, behind the body.
    {"M 84.78,47.42 Q 82.52,32.59 97.35,30.34 l 10.84,-1.65 q 14.83,-2.26 17.08,12.57 v 0 q 2.26,14.83 "
     "-12.57,17.09 L 101.86,60 Q 87.03,62.25 84.78,47.42 Z",
     kBodyOffset},
    {"m 246.73,41.26 q 2.25,-14.83 17.08,-12.57 l 10.84,1.65 q 14.83,2.25 12.57,17.08 v 0 Q 284.97,62.25 "
     "270.14,60 L 259.3,58.35 Q 244.47,56.09 246.73,41.26 Z",
     {4.4996f, -1.3234f}},
    // The silhouette: a nearly flat top at y 46, rounded shoulders, two grips reaching down to y 294
    // and a shallow arch between them, mirror-symmetric about x 186 in its control points.
    {"M 185.8,46"
     " C 230,45.19 281.3,62.09 311.3,68.09"
     " C 316.1,69.05 319.16,74.84 322.16,78.84"
     " C 331.16,90.84 334.6,104.9 339,117.5"
     " C 351,151.5 372.07,170 366.88,209.06"
     " C 361.69,248.12 358,285 341.54,293.96"
     " C 325.08,302.92 297.1,273.33 289.1,261.33"
     " C 285.1,255.33 284.43,242.54 278.43,240.04"
     " C 264.03,234.04 228.34,227.72 216.34,225.52"
     " C 204.34,223.32 196.61,224.7 186.61,224.7"
     " C 175.39,224.7 167.66,223.32 155.66,225.52"
     " C 143.66,227.72 107.97,234.04 93.57,240.04"
     " C 87.57,242.54 86.9,255.33 82.9,261.33"
     " C 74.9,273.33 46.92,302.92 30.46,293.96"
     " C 14,285 10.31,248.12 5.12,209.06"
     " C -0.07,170 21,151.5 33,117.5"
     " C 37.4,104.9 40.84,90.84 49.84,78.84"
     " C 52.84,74.84 55.9,69.05 60.7,68.09"
     " C 90.7,62.09 142,45.19 186.2,46"
     " Z",
     kBodyOffset},
    // The bumpers: long rounded bars tilted like the shoulders.
    {"m 90.68,68.27 q -1.43,-9.39 7.96,-10.82 l 51.18,-7.78 q 9.39,-1.43 10.82,7.96 v 0 q 1.43,9.39 "
     "-7.96,10.82 l -51.18,7.79 q -9.39,1.42 -10.82,-7.97 z",
     {-19.5863f, -6.8817f}},
    {"m 211.36,57.63 q 1.43,-9.39 10.82,-7.96 l 51.18,7.78 q 9.39,1.43 7.96,10.82 v 0 q -1.43,9.39 "
     "-10.82,7.97 l -51.18,-7.79 q -9.39,-1.43 -7.96,-10.82 z",
     {21.1744f, -6.8817f}},
    // The D-pad's arms, rounded rectangles that together make a cross, and the cross's outline.
    {"m 124.01,136.58 h 14.14 q 4,0 4,4 v 19.46 q 0,4 -4,4 h -14.14 q -4,0 -4,-4 v -19.46 q 0,-4 4,-4 z",
     kDPadOffset},
    {"m 124.01,164.04 h 14.14 q 4,0 4,4 v 19.46 q 0,4 -4,4 h -14.14 q -4,0 -4,-4 v -19.46 q 0,-4 4,-4 z",
     kDPadOffset},
    {"m 107.62,152.97 h 19.46 q 4,0 4,4 v 14.13 q 0,4 -4,4 h -19.46 q -4,0 -4,-4 v -14.13 q 0,-4 4,-4 z",
     kDPadOffset},
    {"m 135.08,152.97 h 19.46 q 4,0 4,4 v 14.13 q 0,4 -4,4 h -19.46 q -4,0 -4,-4 v -14.13 q 0,-4 4,-4 z",
     kDPadOffset},
    {"m 120.01,140.58 q 0,-4 4,-4 h 14.14 q 4,0 4,4 v 8.39 q 0,4 4,4 h 8.39 q 4,0 4,4 v 14.13 q 0,4 -4,4 "
     "h -8.39 q -4,0 -4,4 v 8.4 q 0,4 -4,4 h -14.14 q -4,0 -4,-4 v -8.4 q 0,-4 -4,-4 h -8.39 q -4,0 -4,-4 "
     "v -14.13 q 0,-4 4,-4 h 8.39 q 4,0 4,-4 z",
     kDPadOffset},
    // The View glyph, two overlapping squares; the Menu glyph, three short strokes.
    {"m 156.99,99.36 h 4.6 v 4.6 h -4.6 z m 2.6,2.5 h 4.6 v 4.6 h -4.6 z", {-6.8817f, 14.2927f}},
    {"m 207.81,99.76 h 7.2 m -7.2,2.8 h 7.2 m -7.2,2.8 h 7.2", {11.6459f, 16.4102f}},
};

// A circle in canvas units. Shift moves the centre and keeps the radius, which is how a stick's
// cap and ring follow its offset.
struct Circle {
  Point c;
  float r;
  Circle Shift(Point d) const { return {{c.X + d.X, c.Y + d.Y}, r}; }
};

constexpr Point kStickL{81.2645f, 116.2195f};
constexpr Point kStickR{244.0962f, 177.5387f};
// A cap at full travel still ends on the well's edge: 18.44 + 6.56 (kGamepadStickTravel) = 25.
constexpr float kWellRadius = 25, kCapRadius = 18.44f, kRingRadius = 12.44f;
constexpr Circle kStickLWell{kStickL, kWellRadius}, kStickLCap{kStickL, kCapRadius},
    kStickLRing{kStickL, kRingRadius};
constexpr Circle kStickRWell{kStickR, kWellRadius}, kStickRCap{kStickR, kCapRadius},
    kStickRRing{kStickR, kRingRadius};
constexpr Circle kBtnY{{293.647f, 95.5997f}, 11.07f};
constexpr Circle kBtnA{{293.647f, 144.7797f}, 11.07f};
constexpr Circle kBtnX{{269.057f, 120.1897f}, 11.07f};
constexpr Circle kBtnB{{318.237f, 120.1897f}, 11.07f};
constexpr Circle kBtnGuide{{188.9115f, 95.3816f}, 12.3f};
constexpr Circle kBtnGuideRing{{188.9115f, 95.1169f}, 6.8f};
constexpr Circle kBtnView{{153.7083f, 116.8527f}, 6.97f};
constexpr Circle kBtnMenu{{223.0559f, 118.9702f}, 6.97f};

// A text drawn by Canvas::Label at canvas coordinates. Its size is in canvas units and is
// multiplied by the picture's scale.
struct ArtLabel {
  std::string_view text;
  Point at;  // the centre of the text's box
  float size;
  float rot;  // radians, clockwise
};

// The shoulder labels turn with the shoulders' tilt; the face letters sit half a unit below their
// buttons' centres, where they look centred.
constexpr float kShoulderTilt = 0.15097f;
// The left labels turn by the negative tilt and the right ones by the positive, following their
// shoulders' opposite slants.
constexpr ArtLabel kLabelLT{"LT", {104.9894f, 39.0519f}, 10, -kShoulderTilt};
constexpr ArtLabel kLabelRT{"RT", {272.0396f, 39.3166f}, 10, kShoulderTilt};
constexpr ArtLabel kLabelLB{"LB", {106.0737f, 56.0683f}, 10, -kShoulderTilt};
constexpr ArtLabel kLabelRB{"RB", {267.5144f, 56.0683f}, 10, kShoulderTilt};
constexpr ArtLabel kLabelY{"Y", {293.647f, 96.0997f}, 12, 0};
constexpr ArtLabel kLabelA{"A", {293.647f, 145.2797f}, 12, 0};
constexpr ArtLabel kLabelX{"X", {269.057f, 120.6897f}, 12, 0};
constexpr ArtLabel kLabelB{"B", {318.237f, 120.6897f}, 12, 0};

// Stroke widths, in canvas units.
constexpr float kBodyStroke = 2.2f;
// Each width is multiplied by the scale at draw time, so at scale 2 a part's outline is 3.2 pixels
// wide.
constexpr float kPartStroke = 1.6f;
constexpr float kRingStroke = 1.2f;
constexpr float kGlyphStroke = 1.4f;

// A cubic's control-point distance that best follows a quarter circle, per unit of radius.
constexpr float kQuarterArc = 0.5522848f;

using ParsedShapes = std::array<std::vector<SVGSeg>, kShapeCount>;
// Stays null until PrepareGamepadArt stores it with release order. Parsed loads it with acquire
// order, so a thread that sees the pointer also sees the filled vectors.
std::atomic<const ParsedShapes*> g_parsed{nullptr};
std::once_flag g_parse_once;

// Returns the shared shapes, or stops the program with a message that names the start-up step.
const ParsedShapes& Parsed() {
  const ParsedShapes* p = g_parsed.load(std::memory_order_acquire);
  ZORVIK_CHECK(p != nullptr, "ui: the gamepad picture is drawn before PrepareGamepadArt");
  return *p;
}

// One frame's drawing of the picture.
class Canvas {
 public:
  // Holds references to the context, ops, theme and colours, so a Canvas must not outlive the call
  // that builds it. Building it calls Parsed, which checks that the shapes were prepared.
  Canvas(const layout::Context& gtx, const Theme& th, const GamepadArtColors& col, float scale)
      : gtx_(gtx), ops_(*gtx.Ops), th_(th), col_(col), scale_(scale), shapes_(Parsed()) {}

  // Paints back to front, each paint covering the earlier ones. The triggers go before the body so
  // the body hides part of them, then come the bumpers, the D-pad, the sticks and the buttons on
  // top.
  void Draw(const GamepadArt& art) {
    ShapeButton(kShapeLT, kLabelLT, art.IsDown(P::kLT));
    ShapeButton(kShapeRT, kLabelRT, art.IsDown(P::kRT));
    FillShape(kShapeBody, col_.Body);
    StrokeShape(kShapeBody, kBodyStroke, col_.Line);
    ShapeButton(kShapeLB, kLabelLB, art.IsDown(P::kLB));
    ShapeButton(kShapeRB, kLabelRB, art.IsDown(P::kRB));
    DPad(art);
    // The offset is computed from the art's stick positions here; only the cap and ring are
    // shifted by it.
    Stick(art.IsDown(P::kLeftStick), GamepadStickOffset(art.LX, art.LY), kStickLWell, kStickLCap,
          kStickLRing);
    Stick(art.IsDown(P::kRightStick), GamepadStickOffset(art.RX, art.RY), kStickRWell, kStickRCap,
          kStickRRing);
    CircleButton(kBtnY, kLabelY, art.IsDown(P::kY));
    CircleButton(kBtnA, kLabelA, art.IsDown(P::kA));
    CircleButton(kBtnX, kLabelX, art.IsDown(P::kX));
    CircleButton(kBtnB, kLabelB, art.IsDown(P::kB));
    Guide(art.IsDown(P::kGuide));
    GlyphButton(kBtnView, kShapeViewGlyph, art.IsDown(P::kView));
    GlyphButton(kBtnMenu, kShapeMenuGlyph, art.IsDown(P::kMenu));
  }

 private:
  // The four arms are filled but never stroked. The single outline stroked after them draws one
  // edge around the whole cross rather than one around each arm.
  void DPad(const GamepadArt& art) {
    constexpr std::pair<Shape, GamepadPart> kArms[] = {{kShapeDPadUp, P::kDPadUp},
                                                       {kShapeDPadDown, P::kDPadDown},
                                                       {kShapeDPadLeft, P::kDPadLeft},
                                                       {kShapeDPadRight, P::kDPadRight}};
    for (const auto& [shape, part] : kArms) FillShape(shape, art.IsDown(part) ? col_.On : col_.Part);
    StrokeShape(kShapeDPadOutline, kPartStroke, col_.Line);
  }

  // The well is drawn unshifted and before the cap, so the cap's fill shows over it; the cap and
  // ring move by off.
  void Stick(bool pressed, Point off, const Circle& well, const Circle& cap, const Circle& ring) {
    FillCircle(well, col_.Well);
    StrokeCircle(well, kPartStroke, col_.Line);
    FillCircle(cap.Shift(off), pressed ? col_.On : col_.Part);
    StrokeCircle(cap.Shift(off), kPartStroke, pressed ? col_.OnLine : col_.Line);
    StrokeCircle(ring.Shift(off), kRingStroke, pressed ? col_.OnRing : col_.Ring);
  }

  void Guide(bool pressed) {
    FillCircle(kBtnGuide, pressed ? col_.On : col_.Part);
    StrokeCircle(kBtnGuide, kPartStroke, pressed ? col_.OnLine : col_.Line);
    StrokeCircle(kBtnGuideRing, kRingStroke, pressed ? col_.OnRing : col_.Ring);
  }

  // Used for the triggers and bumpers: fill, outline and label all switch to the pressed colours
  // together.
  void ShapeButton(Shape s, const ArtLabel& l, bool pressed) {
    FillShape(s, pressed ? col_.On : col_.Part);
    StrokeShape(s, kPartStroke, pressed ? col_.OnLine : col_.Line);
    Label(l, pressed ? col_.OnLabel : col_.Label);
  }

  void CircleButton(const Circle& c, const ArtLabel& l, bool pressed) {
    FillCircle(c, pressed ? col_.On : col_.Part);
    StrokeCircle(c, kPartStroke, pressed ? col_.OnLine : col_.Line);
    Label(l, pressed ? col_.OnLabel : col_.Label);
  }

  // The glyph is stroked only, in the label colour, over the button's filled circle.
  void GlyphButton(const Circle& c, Shape glyph, bool pressed) {
    FillCircle(c, pressed ? col_.On : col_.Part);
    StrokeCircle(c, kPartStroke, pressed ? col_.OnLine : col_.Line);
    StrokeShape(glyph, kGlyphStroke, pressed ? col_.OnLabel : col_.Label);
  }

  // Builds a fresh path spec from the cached segments on every call, so each fill and each stroke
  // of a shape records its own path operations.
  clip::PathSpec ShapeSpec(Shape s) {
    return SVGPathSpec(ops_, shapes_[s],
                       SVGTransform{.Scale = scale_, .Origin = {}, .Offset = kShapes[s].off});
  }

  void FillShape(Shape s, NRGBA color) {
    teglo::op::paint::FillShape(ops_, color, clip::Outline{ShapeSpec(s)}.Op());
  }

  // The stroke width is scaled with the picture, so outlines keep their proportion at any size.
  void StrokeShape(Shape s, float width, NRGBA color) {
    teglo::op::paint::FillShape(ops_, color,
                                clip::Stroke{.Path = ShapeSpec(s), .Width = width * scale_}.Op());
  }

  // Four cubics from the rightmost point, clockwise on screen, closed.
  clip::PathSpec CircleSpec(const Circle& c) {
    // k is the control-point distance for this radius, e.g. 25 × 0.5522848 ≈ 13.81 for a stick
    // well. The at lambda scales every point itself, since circles take no SVGTransform.
    const float x = c.c.X, y = c.c.Y, r = c.r, k = kQuarterArc * c.r;
    const auto at = [this](float px, float py) { return Point{px * scale_, py * scale_}; };
    clip::Path p;
    p.Begin(ops_);
    // Starting at (x + r, y) is what the tests rely on to find a circle among the painted
    // operations.
    p.MoveTo(at(x + r, y));
    p.CubeTo(at(x + r, y + k), at(x + k, y + r), at(x, y + r));
    p.CubeTo(at(x - k, y + r), at(x - r, y + k), at(x - r, y));
    p.CubeTo(at(x - r, y - k), at(x - k, y - r), at(x, y - r));
    p.CubeTo(at(x + k, y - r), at(x + r, y - k), at(x + r, y));
    p.Close();
    return p.End();
  }

  void FillCircle(const Circle& c, NRGBA color) {
    teglo::op::paint::FillShape(ops_, color, clip::Outline{CircleSpec(c)}.Op());
  }

  void StrokeCircle(const Circle& c, float width, NRGBA color) {
    teglo::op::paint::FillShape(ops_, color,
                                clip::Stroke{.Path = CircleSpec(c), .Width = width * scale_}.Op());
  }

  // The text's box centred on its point and turned about it. The size is in pixels of the canvas,
  // so the text follows the picture's scale and not the window's text zoom.
  void Label(const ArtLabel& l, NRGBA color) {
    // The size in pixels at this scale; below one pixel the label is dropped. At scale 35 / 372, a
    // 10-unit shoulder label is 0.94 px and skipped, while a 12-unit letter is 1.13 px and drawn.
    const float px = l.size * scale_;
    if (px < 1) return;
    // Label takes Sp, so the pixel size is divided by pixels per Sp. A metric of zero or less
    // falls back to 1 rather than dividing by it.
    const float px_per_sp = gtx_.Metric.PxPerSp > 0 ? gtx_.Metric.PxPerSp : 1;
    teglo::material::LabelStyle text =
        teglo::material::Label(th_.Material, teglo::unit::Sp{px / px_per_sp}, std::string(l.text));
    text.Color = color;
    text.Font.Weight = teglo::font::Weight::kSemiBold;
    text.MaxLines = 1;
    layout::Context g = gtx_;
    // Constraints from zero up to 2^20 let the text take its natural size instead of being
    // squeezed by the picture's space.
    g.Constraints = {{0, 0}, {1 << 20, 1 << 20}};
    // The text is recorded into a macro first so its size is known before the offset that centres
    // it is pushed. The recorded call is replayed later, inside the transforms.
    teglo::op::MacroOp m = teglo::op::Record(ops_);
    const layout::Dimensions d = text.Layout(g);
    const teglo::op::CallOp drawn = m.Stop();

    const Point centre{l.at.X * scale_, l.at.Y * scale_};
    std::optional<teglo::op::TransformStack> turn;
    // Pushed before the offset, about the centre in pixels, so the offset box is turned with it
    // and the text spins about its own centre.
    if (l.rot != 0) turn.emplace(teglo::op::Affine(teglo::f32::Affine2D{}.Rotate(centre, l.rot)).Push(ops_));
    // Half the laid-out size is subtracted from the centre in whole pixels: a 14 × 10 box centred
    // at (210, 78) starts at (203, 73).
    teglo::op::TransformStack place =
        teglo::op::Offset({teglo::SaturateCast<int64_t>(centre.X) - d.Size.X / 2,
                           teglo::SaturateCast<int64_t>(centre.Y) - d.Size.Y / 2})
            .Push(ops_);
    drawn.Add(ops_);
    // Popped in the reverse order of pushing.
    place.Pop();
    if (turn) turn->Pop();
  }

  // References valid for one frame; shapes_ refers to the program-wide parsed storage.
  const layout::Context& gtx_;
  teglo::op::Ops& ops_;
  const Theme& th_;
  const GamepadArtColors& col_;
  float scale_;
  const ParsedShapes& shapes_;
};

}  // namespace
}  // namespace gamepad_art

// Lights one arm only when |u| is strictly past the threshold, and never clears one. For example,
// -8192 / 32767 ≈ -0.250008 lights the negative arm, while -8191 / 32767 ≈ -0.249977 lights
// nothing.
void GamepadArt::SetAxisPair(GamepadPart negative, GamepadPart positive, float u) {
  if (std::fabs(u) <= kGamepadPressThreshold) return;
  Press(u < 0 ? negative : positive);
}

std::string LowerUnicode(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Trims first and then lower-cases, so a name made only of white space becomes empty and matches
// no alias.
std::string NormalizeGamepadName(std::string_view name) { return LowerUnicode(TrimSpace(name)); }

// A linear scan returning the first exact match. The names in the table are unique, so the order
// of entries never decides between parts.
std::optional<GamepadPart> GamepadPartNamed(std::string_view normalized) {
  for (const gamepad_art::PartName& p : gamepad_art::kPartNames) {
    if (p.name == normalized) return p.part;
  }
  return std::nullopt;
}

// The same scan over the axis table; a name missing from it yields kNone, which GamepadArtOf
// ignores.
GamepadAxisRole GamepadAxisRoleNamed(std::string_view normalized) {
  for (const gamepad_art::AxisName& a : gamepad_art::kAxisNames) {
    if (a.name == normalized) return a.role;
  }
  return GamepadAxisRole::kNone;
}

// Divides by 32767 so the positive end is exactly 1. The negative end, -32768, gives about
// -1.00003, which max holds at -1.
float GamepadAxisUnit(int16_t v) { return std::max(static_cast<float>(v) / 32767.0f, -1.0f); }

// Scales both components by the travel, then shrinks the vector to the travel length if it is
// longer, keeping its direction. For (1, 1), each component is 6.56 and the length is 9.277, so k
// = 0.7071 and each becomes 4.6386.
teglo::f32::Point GamepadStickOffset(float x, float y) {
  float ox = x * kGamepadStickTravel;
  float oy = y * kGamepadStickTravel;
  const double len = std::hypot(static_cast<double>(ox), static_cast<double>(oy));
  if (len > kGamepadStickTravel) {
    const double k = kGamepadStickTravel / len;
    ox = static_cast<float>(ox * k);
    oy = static_cast<float>(oy * k);
  }
  return {ox, oy};
}

// Buttons first, then axes. Parts are only ever set, never cleared, so no axis can darken a part
// that a button lit. A later axis of a stick role does overwrite an earlier one's position.
GamepadArt GamepadArtOf(const GamepadControllerSnapshot& c) {
  GamepadArt art;
  for (size_t i = 0; i < c.Buttons.size(); ++i) {
    // Released buttons are skipped before their names are normalised or looked up.
    if (!c.Buttons[i]) continue;
    if (auto part = GamepadPartNamed(NormalizeGamepadName(c.ButtonName(i)))) art.Press(*part);
  }
  for (size_t i = 0; i < c.Axes.size(); ++i) {
    // Each axis is looked up by its own name, so several axes may share one role.
    const GamepadAxisRole role = GamepadAxisRoleNamed(NormalizeGamepadName(c.AxisName(i)));
    const float u = GamepadAxisUnit(c.Axes[i]);
    switch (role) {
      case GamepadAxisRole::kNone:
        break;
      case GamepadAxisRole::kLeftX:
        art.LX = u;
        break;
      case GamepadAxisRole::kLeftY:
        art.LY = u;
        break;
      case GamepadAxisRole::kRightX:
        art.RX = u;
        break;
      case GamepadAxisRole::kRightY:
        art.RY = u;
        break;
      case GamepadAxisRole::kDPadX:
        art.SetAxisPair(GamepadPart::kDPadLeft, GamepadPart::kDPadRight, u);
        break;
      case GamepadAxisRole::kDPadY:
        art.SetAxisPair(GamepadPart::kDPadUp, GamepadPart::kDPadDown, u);
        break;
      // A trigger axis rests at its minimum: only a pull past the threshold lights it, and it
      // never darkens a trigger whose button is pressed.
      case GamepadAxisRole::kLeftTrigger:
        if (u > kGamepadPressThreshold) art.Press(GamepadPart::kLT);
        break;
      case GamepadAxisRole::kRightTrigger:
        if (u > kGamepadPressThreshold) art.Press(GamepadPart::kRT);
        break;
    }
  }
  return art;
}

// Shifts the alpha right by one, which rounds down: 255 becomes 127 and 1 becomes 0. The colour
// channels are left unchanged.
teglo::image::NRGBA HalfAlpha(teglo::image::NRGBA c) {
  c.A = static_cast<uint8_t>(c.A >> 1);
  return c;
}

// Derives the colours from the theme on each call. Only a theme whose Mode is exactly kDark takes
// the dark well and pressed-outline constants; any other mode takes the light ones.
GamepadArtColors GamepadArtPalette(const Theme& th) {
  const Palette& p = th.Palette;
  const bool dark = th.Mode == ThemeMode::kDark;
  return {.Body = p.BgLight,
          .Part = p.Surface,
          .Well = dark ? kColorGamepadWellDark : kColorGamepadWellLight,
          .Line = p.TextSecondary,
          .Ring = HalfAlpha(p.TextSecondary),
          .Label = p.TextSecondary,
          .On = p.Primary,
          .OnLine = dark ? kColorGamepadOnDark : kColorGamepadOnLight,
          .OnRing = HalfAlpha(p.White),
          .OnLabel = p.White};
}

// Concurrent and repeated callers all return after the one parse has finished; only the first runs
// the lambda.
void PrepareGamepadArt() {
  std::call_once(gamepad_art::g_parse_once, [] {
    // Parsed once for the program's life: every window's frames read it.
    static gamepad_art::ParsedShapes parsed;
    // MustParseSVGPath stops the program on bad data, so the pointer is stored only after all
    // twelve shapes have parsed.
    for (size_t i = 0; i < gamepad_art::kShapeCount; ++i)
      parsed[i] = MustParseSVGPath(gamepad_art::kShapes[i].path);
    // The release store publishes the filled array to the acquire load in Parsed.
    gamepad_art::g_parsed.store(&parsed, std::memory_order_release);
  });
}

teglo::layout::Dimensions LayoutGamepadArt(const teglo::layout::Context& gtx, const Theme& th,
                                           const GamepadArt& art) {
  // The width is the smaller of the space and 460 dp. The scale is then the smaller of the width
  // and height ratios: a 1000 × 1000 space at one pixel per dp gives min(460 / 372, 1000 / 302) ≈
  // 1.2366.
  const int64_t w = std::min(gtx.Constraints.Max.X, gtx.Dp(kGamepadArtMaxWidth));
  const float scale = std::min(static_cast<float>(w) / kGamepadCanvasWidth,
                               static_cast<float>(gtx.Constraints.Max.Y) / kGamepadCanvasHeight);
  // A zero width or height gives scale 0, and this returns an empty size with nothing drawn; the
  // negated test is also true for NaN. The return comes before the Canvas is built, so Parsed is
  // not reached on this path.
  if (!(scale > 0)) return {};
  const GamepadArtColors colors = GamepadArtPalette(th);
  gamepad_art::Canvas(gtx, th, colors, scale).Draw(art);
  // The reported size follows the scale, not the space: 372 × 1.2366 = 460 and 302 × 1.2366 =
  // 373.4, reported as 460 × 373.
  return {.Size = {teglo::SaturateCast<int64_t>(kGamepadCanvasWidth * scale),
                   teglo::SaturateCast<int64_t>(kGamepadCanvasHeight * scale)}};
}

}  // namespace zorvik::ui
