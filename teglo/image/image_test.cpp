/*
 * Checks the image types against hand-worked values: normalising corners, intersections and unions
 * with empty operands, exact premultiplication, pixel bytes addressed from the rectangle's Min,
 * and the fatal stop on a pixel outside the image.
 */
#include "teglo/image/image.h"

#include <gtest/gtest.h>

namespace teglo::image {
namespace {

TEST(ImageTest, RectanglesAndPoints) {
  EXPECT_EQ(Rect(5, 7, 1, 2), (Rectangle{{1, 2}, {5, 7}}));
  EXPECT_EQ(Rect(0, 0, 10, 10).Intersect(Rect(10, 0, 20, 10)), Rectangle{});
  EXPECT_EQ(Rect(0, 0, 10, 10).Intersect(Rect(5, -5, 20, 8)), Rect(5, 0, 10, 8));
  EXPECT_EQ(Rect(3, 3, 3, 9).Union(Rect(1, 1, 2, 2)), Rect(1, 1, 2, 2));
  EXPECT_EQ(Rect(0, 0, 1, 1).Union(Rect(4, -1, 5, 0)), Rect(0, -1, 5, 1));
  EXPECT_TRUE(Rect(0, 0, 0, 5).Empty());
  EXPECT_TRUE(Rect(0, 0, 2, 2).In({1, 1}));
  EXPECT_FALSE(Rect(0, 0, 2, 2).In({2, 1}));  // Max is exclusive
  EXPECT_EQ(Rect(-1, 2, 3, 4).String(), "(-1,2)-(3,4)");
}

TEST(ImageTest, PremultiplyIsExact) {
  EXPECT_EQ(Premultiply({255, 128, 0, 255}), (RGBA{255, 128, 0, 255}));
  EXPECT_EQ(Premultiply({255, 255, 255, 128}), (RGBA{128, 128, 128, 128}));
  EXPECT_EQ(Premultiply({200, 100, 50, 0}), (RGBA{0, 0, 0, 0}));
  // R is 200 * 257 * 100 / 255 = 20156, whose high byte is 78; B is 1 * 257 * 100 / 255 = 100,
  // whose high byte is 0.
  EXPECT_EQ(Premultiply({200, 100, 1, 100}), (RGBA{78, 39, 0, 100}));
}

TEST(ImageTest, PixelsAreAddressedFromTheRectangle) {
  RGBAImage img(Rect(10, 20, 13, 22));
  EXPECT_EQ(img.Stride(), 12u);
  ASSERT_EQ(img.Pix().size(), 24u);
  img.Set(12, 21, {1, 2, 3, 4});
  // (12, 21) is row 21 - 20 = 1 and column 12 - 10 = 2, so its bytes start at 1 * 12 + 2 * 4 = 20
  // and its alpha is byte 23.
  EXPECT_EQ(img.Pix()[12 + 8], 1);
  EXPECT_EQ(img.Pix()[23], 4);
  EXPECT_EQ(img.At(12, 21), (RGBA{1, 2, 3, 4}));
  EXPECT_EQ(img.At(10, 20), RGBA{});
  EXPECT_DEATH(img.At(13, 20), "pixel \\(13,20\\) outside the image \\(10,20\\)-\\(13,22\\)");

  NRGBAImage n(Rect(0, 0, 1, 1));
  n.Set(0, 0, {255, 255, 255, 128});
  EXPECT_EQ(n.At(0, 0), (RGBA{128, 128, 128, 128}));
  Uniform u({0, 255, 0, 255});
  EXPECT_EQ(u.At(-5, 1000), (RGBA{0, 255, 0, 255}));
  EXPECT_FALSE(u.Bounds().Empty());
}

}  // namespace
}  // namespace teglo::image
