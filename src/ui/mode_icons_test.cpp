// The input-mode drawings as the paths they paint: read back from the operation list, at one
// pixel per grid unit (24 dp at 1 px per dp) where the points are the grid's own.
#include "src/ui/mode_icons.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/ui/path_testing.h"
#include "teglo/op/ops.h"

namespace zorvik::ui {
namespace {

// A distinct colour, so the test can check that every painted path carries exactly the colour
// passed in.
constexpr teglo::image::NRGBA kModeInk{12, 34, 56, 255};

struct ModePaint {
  float stroke;  // 0: filled
  std::string path;
};

// Draws one mode's icon into a fresh operation list and reads back each painted path as its stroke
// width and text description. A mode without a drawing records a failure and returns no paints, so
// the caller's size check fails instead of calling an empty function.
std::vector<ModePaint> Draw(uint8_t mode, teglo::unit::Dp size, float px = 1) {
  teglo::op::Ops ops;
  IconFunc icon = ModeIcon(mode);
  EXPECT_TRUE(icon);
  if (!icon) return {};
  // px is the density in pixels per dp; at 24 dp and 1 px per dp, one grid unit is one pixel, so
  // the described points equal the step tables.
  icon(testing::Ctx(ops, px), size, kModeInk);
  std::vector<ModePaint> out;
  for (const testing::Painted& p : testing::PaintedPaths(ops)) {
    EXPECT_EQ(p.color, kModeInk);
    out.push_back({p.stroke, testing::Describe(p.segs)});
  }
  return out;
}

TEST(ModeIcon, TheFourDrawings) {
  // Subpaths are joined by " | ", one per move step in the drawing's table.
  const std::string touchpad =
      "M8,13 L8,4.5 C8,3.67 8.67,3 9.5,3 C10.33,3 11,3.67 11,4.5 L11,12 | "
      "M11,11.5 L11,9.5 C11,8.67 11.67,8 12.5,8 C13.33,8 14,8.67 14,9.5 L14,12 | "
      "M14,10.5 C14,9.67 14.67,9 15.5,9 C16.33,9 17,9.67 17,10.5 L17,12 | "
      "M17,11.5 C17,10.67 17.67,10 18.5,10 C19.33,10 20,10.67 20,11.5 L20,16 C20,19.31 17.31,22 14,22 "
      "L12.21,22 C10.19,22 8.31,20.99 7.2,19.3 L7,19 C6.69,18.52 5.59,16.61 3.71,13.27 "
      "C3.32,12.56 3.55,11.67 4.25,11.25 C4.98,10.81 5.92,10.92 6.53,11.53 L8,13 | "
      "M2.54,5.59 C3.31,5.03 4.13,4.55 5,4.17 | "
      "M14,3.46 C15.32,3.81 16.56,4.36 17.68,5.07";
  const std::string pointer =
      "M16.04,13.49 L14.78,12.22 L17.89,10.13 C18.33,9.89 18.58,9.41 18.51,8.91 "
      "C18.44,8.41 18.07,8.01 17.58,7.9 L4,4 L7.9,17.56 C8.01,18.05 8.41,18.42 8.91,18.49 "
      "C9.41,18.56 9.89,18.31 10.13,17.87 L12.22,14.78 L13.9,16.46 | "
      "M19,16 L17,19 L21,19 L19,22";
  const std::string body =
      "M4.51,7.13 C2.9,9.75 -0.55,19.89 4.18,18.89 C5.36,18.64 6.67,15.74 7.76,15.45 "
      "C8.86,15.17 15.42,15.24 16.24,15.45 C17.33,15.74 18.64,18.64 19.82,18.89 "
      "C24.55,19.89 21.1,9.75 19.49,7.13 C18.77,6.24 15.43,5.03 11.99,5.04 C8.62,5.06 5.14,6.29 4.51,7.13";
  // Each button circle starts at its centre plus the 0.77 radius in x, e.g. 14.56 + 0.77 = 15.33,
  // and its arc ends back at that same point.
  const std::string pad_and_buttons =
      "M7.78,8.06 C7.59,8.07 7.46,8.11 7.33,8.18 C7.33,8.41 7.37,9.02 7.31,9.26 C7.24,9.49 7.13,9.63 6.9,9.65 "
      "C6.67,9.66 5.84,9.67 5.84,9.67 C5.84,9.67 5.67,10 5.68,10.33 C5.7,10.7 5.8,11.09 5.86,11.13 "
      "C5.86,11.13 6.7,11.12 6.92,11.16 C7.16,11.19 7.24,11.33 7.26,11.59 C7.29,11.84 7.34,12.34 7.33,12.59 "
      "C7.52,12.69 7.74,12.72 7.96,12.72 L8.03,12.72 C8.25,12.72 8.47,12.69 8.66,12.59 "
      "C8.65,12.34 8.7,11.84 8.73,11.59 C8.75,11.33 8.83,11.19 9.07,11.16 C9.29,11.12 10.13,11.13 10.13,11.13 "
      "C10.19,11.09 10.29,10.7 10.31,10.33 C10.32,10 10.15,9.67 10.15,9.67 C10.15,9.67 9.32,9.66 9.09,9.65 "
      "C8.86,9.63 8.75,9.49 8.68,9.26 C8.62,9.02 8.67,8.41 8.66,8.18 C8.49,8.09 8.32,8.04 8,8.06 L7.78,8.06 | "
      "M15.33,10.53 Q×16→15.33,10.53 | M16.8,8.95 Q×16→16.8,8.95 | M18.32,10.53 Q×16→18.32,10.53 | "
      "M16.8,12.05 Q×16→16.8,12.05";
  // The closing step shows as a final line back to the start point, (4, 20).
  const std::string pencil =
      "M4,20 L8,20 L18.5,9.5 C19.6,8.4 19.6,6.6 18.5,5.5 C17.4,4.4 15.6,4.4 14.5,5.5 L4,16 L4,20";

  struct Want {
    uint8_t mode;
    std::vector<ModePaint> paints;
  };
  // The gamepad paints twice: first the 1.5-unit stroke of the body, then the filled pad and
  // buttons, marked by a zero stroke.
  const Want wants[] = {
      {0, {{2, touchpad}}},
      {1, {{2, pointer}}},
      {2, {{1.5f, body}, {0, pad_and_buttons}}},
      {3, {{2, pencil}}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(static_cast<int>(w.mode));
    const std::vector<ModePaint> got = Draw(w.mode, teglo::unit::Dp{24});
    // Asserted first so the index loop below never reads past either list.
    ASSERT_EQ(got.size(), w.paints.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].stroke, w.paints[i].stroke) << i;
      EXPECT_EQ(got[i].path, w.paints[i].path) << i;
    }
  }
}

TEST(ModeIcon, ScalesWithTheSizeAndTheDensity) {
  // 16 dp at 3 px per dp: 48 pixels, two pixels per grid unit.
  teglo::op::Ops ops;
  const teglo::layout::Dimensions d = ModeIconPencil(testing::Ctx(ops, 3), teglo::unit::Dp{16}, kModeInk);
  EXPECT_EQ(d.Size, (teglo::image::Point{48, 48}));
  const std::vector<testing::Painted> paints = testing::PaintedPaths(ops);
  ASSERT_EQ(paints.size(), 1u);
  // Two grid units at two pixels per unit.
  EXPECT_EQ(paints[0].stroke, 4);
  // Every table point doubled: (4, 20) becomes (8, 40) and (18.5, 9.5) becomes (37, 19).
  EXPECT_EQ(testing::Describe(paints[0].segs),
            "M8,40 L16,40 L37,19 C39.2,16.8 39.2,13.2 37,11 C34.8,8.8 31.2,8.8 29,11 L8,32 L8,40");

  // The returned square is the size in whole pixels, whatever the colour; the gamepad's strokes
  // follow the grid too.
  teglo::op::Ops other;
  // 16.2 dp at 2 px per dp is 32.4 px, expected to come to a 32-pixel square; a fully transparent
  // colour still records both paints.
  EXPECT_EQ(ModeIconGamepad(testing::Ctx(other, 2), teglo::unit::Dp{16.2f}, {0, 0, 0, 0}).Size,
            (teglo::image::Point{32, 32}));
  const std::vector<testing::Painted> pad = testing::PaintedPaths(other);
  ASSERT_EQ(pad.size(), 2u);
  // The stroke follows the whole-pixel unit, 32 / 24 px per grid unit, not the fractional 32.4 px
  // size.
  EXPECT_FLOAT_EQ(pad[0].stroke, 1.5f * 32 / 24);
}

TEST(ModeIcon, NoDrawingOutsideTheFourModesOrWithoutPixels) {
  // Values past the last mode, up to the top of uint8_t, all map to no drawing.
  for (int mode : {4, 5, 127, 255}) EXPECT_FALSE(ModeIcon(static_cast<uint8_t>(mode))) << mode;
  for (uint8_t mode = 0; mode < 4; ++mode) {
    teglo::op::Ops ops;
    // 0.4 dp at 1 px per dp comes to no pixel, so each valid drawing returns empty dimensions and
    // records no paint.
    const teglo::layout::Dimensions d = ModeIcon(mode)(testing::Ctx(ops, 1), teglo::unit::Dp{0.4f}, kModeInk);
    EXPECT_EQ(d, teglo::layout::Dimensions{}) << static_cast<int>(mode);
    EXPECT_TRUE(testing::PaintedPaths(ops).empty()) << static_cast<int>(mode);
  }
}

}  // namespace
}  // namespace zorvik::ui
