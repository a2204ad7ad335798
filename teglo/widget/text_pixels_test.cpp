// Pixel probes of the text engine through the real renderer on Mesa llvmpipe (surfaceless EGL,
// an sRGB pbuffer): a label's ink lies inside its reported box widened by the ink padding, and a
// text view's selection and caret fill exactly the rectangles its index reports while nothing is
// painted outside the view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "teglo/op/op.h"
#include "teglo/widget/label.h"
#include "teglo/widget/text_view.h"
#include "teglo/widget/widget_testing.h"

namespace teglo::widget {
namespace {

using widgettest::Ctx;
using widgettest::Material;

constexpr image::NRGBA kWhite{255, 255, 255, 255};
constexpr image::NRGBA kBlack{0, 0, 0, 255};
constexpr image::NRGBA kBlue{0, 0, 255, 255};
constexpr image::NRGBA kRed{255, 0, 0, 255};
constexpr image::Point kAt{20, 20};  // where the widget is drawn

// An opaque colour, within the renderer's rounding.
bool Is(image::RGBA p, image::NRGBA c) { return widgettest::Near(p, {c.R, c.G, c.B, c.A}, 1); }

class TextPixelsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(renderer_.Open(220, 140)); }
  image::RGBAImage Draw() { return renderer_.Draw(ops_); }
  // The pixels of img that are not white, as a count, and whether each lies inside r.
  static std::pair<int, int> InkInside(const image::RGBAImage& img, image::Rectangle r) {
    int ink = 0, outside = 0;
    for (int64_t y = 0; y < img.Bounds().Max.Y; ++y)
      for (int64_t x = 0; x < img.Bounds().Max.X; ++x) {
        if (Is(img.At(x, y), kWhite)) continue;
        ++ink;
        if (!r.In({x, y})) ++outside;
      }
    return {ink, outside};
  }

  widgettest::Renderer renderer_;
  op::Ops ops_;
  text::Shaper shaper_ = widgettest::BuiltinShaper();
};

TEST_F(TextPixelsTest, LabelInkLiesInsideItsBoxAndPadding) {
  for (const char* text : {"Hello, gjy!", "\u1E4E\u0301 \u00C5q", "two\nlines"}) {
    SCOPED_TRACE(text);
    ops_.Reset();
    op::TransformStack t = op::Offset(kAt).Push(ops_);
    const image::Point max{160, 90};
    auto [dims, info] = Label{}.LayoutDetailed(Ctx(ops_, max), shaper_, font::Font{}, unit::Sp(18), text,
                                               Material(ops_, kBlack));
    t.Pop();
    // The padding is the clip's reach beyond the constraints.
    auto paints = widgettest::PaintsOf(ops_, kBlack);
    ASSERT_FALSE(paints.empty());
    const image::Rectangle clip = paints[0].clips.front().Sub(kAt);
    const image::Rectangle padding{clip.Min, clip.Max.Sub(max)};
    const image::Rectangle allowed{kAt.Add(padding.Min), kAt.Add(dims.Size).Add(padding.Max)};
    auto [ink, outside] = InkInside(Draw(), allowed);
    EXPECT_GT(ink, 40);
    EXPECT_EQ(outside, 0) << "allowed " << allowed.String();
  }
}

TEST_F(TextPixelsTest, SelectionAndCaretCoverTheIndexRectangles) {
  std::string text;
  for (int i = 0; i < 12; ++i) text += "row " + std::to_string(i) + " of text\n";
  StringSource src(text);
  TextView v;
  v.SetSource(&src);
  const image::Point max{150, 70};
  auto lay = [&] {
    ops_.Reset();
    return Ctx(ops_, max);
  };
  v.Layout(lay(), &shaper_, font::Font{}, unit::Sp(16));
  v.ScrollRel(0, 27);  // lines cut at the top and the bottom
  v.SetCaret(20, 75);
  std::vector<Region> regions;
  v.Regions(20, 75, regions);
  ASSERT_GE(regions.size(), 2u);
  const image::Rectangle view{kAt, kAt.Add(v.Dimensions().Size)};

  // The selection alone: blue exactly where the regions (cut to the view) are, white elsewhere;
  // one pixel at every edge may blend.
  {
    auto gtx = lay();
    op::TransformStack t = op::Offset(kAt).Push(ops_);
    v.PaintSelection(gtx, Material(ops_, kBlue));
    t.Pop();
    const image::RGBAImage img = Draw();
    int blue = 0;
    for (int64_t y = 0; y < 140; ++y)
      for (int64_t x = 0; x < 220; ++x) {
        bool in = false, near = false;
        for (const Region& r : regions) {
          const image::Rectangle b = r.Bounds.Add(kAt).Intersect(view);
          in |= b.In({x, y});
          near |= image::Rectangle{b.Min.Sub({1, 1}), b.Max.Add({1, 1})}.In({x, y});
        }
        const image::RGBA p = img.At(x, y);
        if (in && !Is(p, kBlue)) {
          ADD_FAILURE() << "not blue inside a region at " << x << "," << y;
          return;
        }
        if (!near && !Is(p, kWhite)) {
          ADD_FAILURE() << "painted outside the regions at " << x << "," << y;
          return;
        }
        blue += Is(p, kBlue);
      }
    EXPECT_GT(blue, 100);
  }
  // The caret alone: red on its box.
  {
    auto gtx = lay();
    op::TransformStack t = op::Offset(kAt).Push(ops_);
    v.PaintCaret(gtx, Material(ops_, kRed));
    t.Pop();
    const CaretInfo ci = v.CaretInfo();
    const image::Rectangle box =
        image::Rectangle{{ci.pos.X - 1, ci.pos.Y - ci.ascent}, {ci.pos.X + 1, ci.pos.Y + ci.descent}}
            .Add(kAt)
            .Intersect(view);
    ASSERT_FALSE(box.Empty());
    const image::RGBAImage img = Draw();
    for (int64_t y = 0; y < 140; ++y)
      for (int64_t x = 0; x < 220; ++x) {
        const bool in = box.In({x, y});
        ASSERT_EQ(Is(img.At(x, y), in ? kRed : kWhite), true) << x << "," << y << " in caret box " << in;
      }
  }
  // Everything at once: nothing outside the view.
  {
    auto gtx = lay();
    op::TransformStack t = op::Offset(kAt).Push(ops_);
    v.PaintSelection(gtx, Material(ops_, kBlue));
    v.PaintText(gtx, Material(ops_, kBlack));
    v.PaintCaret(gtx, Material(ops_, kRed));
    t.Pop();
    auto [ink, outside] = InkInside(Draw(), view);
    EXPECT_GT(ink, 500);
    EXPECT_EQ(outside, 0);
  }
}

}  // namespace
}  // namespace teglo::widget
