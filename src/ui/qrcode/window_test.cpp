// The QR code window's state and the drawing of its code: the Done flag through the real input
// router, the side-length rules by the operations they record, and the window's wipeable copy of
// the image.
#include "src/ui/qrcode/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "src/ui/qrcode/image_paints_testing.h"
#include "src/ui/qrcode/qrcode.h"
#include "src/ui/qrcode/window_testing.h"
#include "teglo/widget/widget_testing.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui::qrcode {
namespace {

namespace layout = teglo::layout;
namespace op = teglo::op;
using teglo::image::Rect;

std::shared_ptr<PalettedImage> Code(int size) {
  auto img = GenerateQR(R"({"v":4,"n":"test"})", size);
  EXPECT_TRUE(img.has_value());
  return *img;
}

TEST(QRImageLayoutTest, SideLengthFollowsTheSpaceGiven) {
  struct Case {
    const char* what;
    teglo::image::Point max;
    float px;
    int64_t side;
  };
  const Case cases[] = {
      {"wider than tall: the height", {300, 200}, 1, 200},
      {"taller than wide: the width", {300, 400}, 1, 300},
      {"square: the width", {300, 300}, 1, 300},
      {"no height: the width", {300, 0}, 1, 300},
      {"no width: 200 dp", {0, 150}, 1, 200},
      {"no width at 2 px per dp: 400 px", {0, 0}, 2, 400},
      {"a negative height counts as none", {250, -10}, 1, 250},
  };
  auto code = Code(400);
  const op::paint::ImageOp img = op::paint::NewImageOp(code);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool with_image : {true, false}) {
      op::Ops ops;
      layout::Context gtx = teglo::widgettest::Ctx(ops, c.max, {}, c.px);
      layout::Dimensions d = LayoutQRImage(gtx, with_image ? &img : nullptr);
      EXPECT_EQ(d.Size, (teglo::image::Point{c.side, c.side}));
      std::vector<ImagePaint> paints = ImagePaints(ops);
      if (!with_image) {
        EXPECT_TRUE(teglo::widgettest::Paints(ops).empty());  // the space stays empty
        continue;
      }
      // The 400-pixel picture scaled onto exactly the square.
      ASSERT_EQ(paints.size(), 1u);
      EXPECT_FLOAT_EQ(paints[0].min.X, 0);
      EXPECT_FLOAT_EQ(paints[0].min.Y, 0);
      EXPECT_NEAR(paints[0].max.X, static_cast<float>(c.side), 1e-3);
      EXPECT_NEAR(paints[0].max.Y, static_cast<float>(c.side), 1e-3);
    }
  }
}

// The window draws its own RGBA copy of the code (the renderer then uses it as it is), converts it
// once per image, and wipes it when the image is replaced and when the window's state goes.
TEST(QRCodeStateTest, TheWindowsCopyOfTheCodeIsKeptPerImageAndWiped) {
  auto first = Code(60);
  auto second = Code(90);
  std::shared_ptr<const teglo::image::RGBAImage> first_copy;
  {
    QRCodeState state;
    const op::paint::ImageOp& a = QRCodeStateTesting::ImageOpFor(state, first);
    first_copy = a.Src();
    ASSERT_NE(first_copy, nullptr);
    EXPECT_EQ(first_copy->Bounds(), Rect(0, 0, 60, 60));
    for (int64_t y = 0; y < 60; ++y) {
      for (int64_t x = 0; x < 60; ++x) ASSERT_EQ(first_copy->At(x, y), first->At(x, y));
    }
    // The same image again: the same material, so the renderer keeps its texture.
    EXPECT_EQ(QRCodeStateTesting::ImageOpFor(state, first).Handle(), a.Handle());

    const op::paint::ImageOp& b = QRCodeStateTesting::ImageOpFor(state, second);
    EXPECT_EQ(b.Size(), (teglo::image::Point{90, 90}));
    EXPECT_TRUE(
        std::all_of(first_copy->Pix().begin(), first_copy->Pix().end(), [](uint8_t v) { return v == 0; }));
    first_copy = b.Src();
    EXPECT_FALSE(
        std::all_of(first_copy->Pix().begin(), first_copy->Pix().end(), [](uint8_t v) { return v == 0; }));
  }
  EXPECT_TRUE(
      std::all_of(first_copy->Pix().begin(), first_copy->Pix().end(), [](uint8_t v) { return v == 0; }));
  // The caller's image is the caller's: the window never changes it.
  auto fresh = Code(90);
  EXPECT_TRUE(std::ranges::equal(second->Pix(), fresh->Pix()));
}

// Done through the real input router: one frame with several clicks marks the window done and
// takes one click only; the flag stays set.
TEST(QRCodeStateTest, DoneTakesOneClickPerFrameAndNeverResets) {
  teglo::testing::FrameHarness h;
  QRCodeState state;
  std::vector<int> left_over;  // clicks the state left in each frame
  auto frame = [&] {
    h.Layout({200, 100}, {1, 1}, [&](layout::Context gtx) {
      state.Update(gtx);
      int n = 0;
      while (state.DoneClick.Clicked(gtx)) ++n;
      left_over.push_back(n);
      return state.DoneClick.Layout(gtx, [](layout::Context) { return layout::Dimensions{{100, 40}}; });
    });
  };
  frame();
  EXPECT_FALSE(state.Done());
  for (int i = 0; i < 3; ++i) {
    h.MousePress({50, 20});
    h.MouseRelease({50, 20});
  }
  frame();
  EXPECT_TRUE(state.Done());
  frame();
  EXPECT_TRUE(state.Done());  // no click in this frame, and still done
  EXPECT_EQ(left_over, (std::vector<int>{0, 2, 0}));
}

}  // namespace
}  // namespace zorvik::ui::qrcode
