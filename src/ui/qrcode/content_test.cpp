// The QR code window's content: what it draws where, read from the operation list, and the whole
// window drawn by the real renderer on llvmpipe against its goldens in both palettes, with the code
// in the picture read back by zbarimg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "src/ui/qrcode/image_paints_testing.h"
#include "src/ui/qrcode/payload_testing.h"
#include "src/ui/qrcode/qrcode.h"
#include "src/ui/qrcode/window.h"
#include "src/ui/qrcode/window_testing.h"
#include "src/ui/theme.h"
#include "teglo/io/input/router.h"
#include "teglo/material/label.h"
#include "teglo/widget/widget_testing.h"
#include "testing/gpu/images.h"
#include "testing/qr_decode.h"

namespace zorvik::ui::qrcode {
namespace {

namespace layout = teglo::layout;
namespace op = teglo::op;
namespace widgettest = teglo::widgettest;
using teglo::image::Point;
using teglo::image::Rectangle;

// The square each image paint covers: its clip under the transform in force, rounded to pixels.
std::vector<Rectangle> ImageSquares(const op::Ops& ops) {
  auto px = [](teglo::f32::Point q) { return Point{std::lround(q.X), std::lround(q.Y)}; };
  std::vector<Rectangle> out;
  for (const ImagePaint& p : ImagePaints(ops)) out.push_back({px(p.min), px(p.max)});
  return out;
}

// The bounding box of paints.
Rectangle Box(const std::vector<widgettest::Painted>& paints) {
  Rectangle box;
  for (const auto& p : paints) box = box.Union(p.Area());
  return box;
}

class QRCodeContentTest : public ::testing::Test {
 protected:
  // The content in a window of size at one pixel per dp, the image from the last GenerateQR.
  void Lay(Point size, bool with_image = true) {
    ops_.Reset();
    layout::Context gtx = widgettest::Ctx(ops_, size, size);
    gtx.Source = router_.Source();  // enabled, as in a window: the button shows its resting look
    dims_ = QRCodeStyle{&th_, &state_, {std::string(kName), with_image ? image_ : nullptr}}.Layout(gtx);
    paints_ = widgettest::Paints(ops_);
  }
  // A label of the theme laid out alone, as the content makes it.
  static teglo::material::LabelStyle Label(const Theme& th, teglo::unit::Sp size, std::string_view text,
                                           teglo::image::NRGBA color) {
    teglo::material::LabelStyle l = teglo::material::Label(th.Material, size, std::string(text));
    l.Color = color;
    l.Alignment = teglo::text::Alignment::kMiddle;
    return l;
  }
  static layout::Dimensions Measure(const teglo::material::LabelStyle& l, int64_t width, op::Ops& ops) {
    ops.Reset();
    return l.Layout(widgettest::Ctx(ops, {width, 10000}, {width, 0}));
  }
  std::vector<widgettest::Painted> ColorBelow(teglo::image::NRGBA c, int64_t y0, int64_t y1) const {
    std::vector<widgettest::Painted> out;
    for (const auto& p : paints_) {
      if (!p.image && p.color == c && p.Area().Min.Y >= y0 && p.Area().Max.Y <= y1) out.push_back(p);
    }
    return out;
  }

  static constexpr std::string_view kName = "Anna's iPhone";
  Theme th_ = NewThemeMode(ThemeMode::kLight);
  QRCodeState state_;
  std::shared_ptr<const teglo::image::Image> image_ = *GenerateQR(FixedPayload(), 400);
  teglo::io::input::Router router_;
  op::Ops ops_;
  layout::Dimensions dims_;
  std::vector<widgettest::Painted> paints_;
};

TEST_F(QRCodeContentTest, EverythingSitsWhereTheWindowSaysAndTheCodeTakesTheRest) {
  Lay({340, 500});
  const Palette& p = th_.Palette;
  EXPECT_EQ(dims_.Size, (Point{340, 500}));
  // The surface behind everything, first.
  ASSERT_FALSE(paints_.empty());
  EXPECT_EQ(paints_[0].color, p.Surface);
  EXPECT_EQ(paints_[0].Area(), teglo::image::Rect(0, 0, 340, 500));

  // The Done button spans the content between the side insets and ends on the bottom inset.
  std::vector<widgettest::Painted> button = widgettest::PaintsOf(ops_, p.BgLight);
  ASSERT_EQ(button.size(), 1u);
  const Rectangle b = button[0].Area();
  EXPECT_EQ(b.Min.X, 24);
  EXPECT_EQ(b.Max.X, 340 - 24);
  EXPECT_EQ(b.Max.Y, 500 - 28);

  // Heights of the texts, each laid out alone.
  op::Ops scratch;
  auto name_label = Label(th_, TextBody, kName, p.TextPrimary);
  name_label.Font.Weight = teglo::font::Weight::kBold;
  const int64_t name_h = Measure(name_label, 292, scratch).Size.Y;
  const int64_t instruction_h =
      Measure(Label(th_, TextCaption, kQRCodeInstruction, p.TextSecondary), 292, scratch).Size.Y;
  const int64_t note_h = Measure(Label(th_, TextTiny, kQRCodeNote, p.TextSecondary), 280, scratch).Size.Y;
  const int64_t button_h = b.Dy();

  // The code: the height left between the texts and the button (it is narrower than the content),
  // centred across the content.
  std::vector<Rectangle> squares = ImageSquares(ops_);
  ASSERT_EQ(squares.size(), 1u);
  const int64_t top = 28 + name_h + 4 + instruction_h + 28;
  const int64_t side = (500 - 28) - button_h - (note_h + 24) - 28 - top;
  ASSERT_LT(side, 292);
  EXPECT_EQ(squares[0],
            teglo::image::Rect(24 + (292 - side) / 2, top, 24 + (292 - side) / 2 + side, top + side));

  // The name in bold primary text and the instruction, each centred on the window.
  Rectangle name = Box(ColorBelow(p.TextPrimary, 28, 28 + name_h));
  ASSERT_FALSE(name.Empty());
  EXPECT_LE(std::abs((name.Min.X + name.Max.X) - 340), 2) << name.String();
  Rectangle instruction = Box(ColorBelow(p.TextSecondary, 28 + name_h + 4, 28 + name_h + 4 + instruction_h));
  ASSERT_FALSE(instruction.Empty());
  EXPECT_LE(std::abs((instruction.Min.X + instruction.Max.X) - 340), 2) << instruction.String();
}

// The note says what the code really holds, on two lines 280 dp wide at most, centred.
TEST_F(QRCodeContentTest, TheNoteWarnsThatTheCodeHoldsThePrivateKey) {
  EXPECT_EQ(kQRCodeNote, "The QR code contains the private pairing key for this device. Do not share it.");
  Lay({340, 500});
  const Palette& p = th_.Palette;
  std::vector<Rectangle> squares = ImageSquares(ops_);
  ASSERT_EQ(squares.size(), 1u);
  std::vector<widgettest::Painted> note = ColorBelow(p.TextSecondary, squares[0].Max.Y, 500);
  ASSERT_FALSE(note.empty());

  // Glyph for glyph the paints of the note laid out alone at 280 dp, moved to where the content
  // places it: centred across the 292-dp content width.
  op::Ops alone;
  layout::Dimensions d = Measure(Label(th_, TextTiny, kQRCodeNote, p.TextSecondary), 280, alone);
  std::vector<widgettest::Painted> want = widgettest::Paints(alone);
  ASSERT_EQ(note.size(), want.size());
  const Point shift = note[0].Area().Min.Sub(want[0].Area().Min);
  EXPECT_EQ(shift.X, 24 + (292 - 280) / 2);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(note[i].Area(), want[i].Area().Add(shift)) << i;
  }
  // Two lines, as tall as a text broken into two lines by hand.
  op::Ops two;
  EXPECT_EQ(d.Size.Y, Measure(Label(th_, TextTiny, "The QR\nDo not", p.TextSecondary), 280, two).Size.Y);
}

TEST_F(QRCodeContentTest, WithoutAnImageTheSpaceStaysAndTheRestDoesNotMove) {
  Lay({340, 500});
  const std::vector<widgettest::Painted> with = paints_;
  Lay({340, 500}, false);
  EXPECT_TRUE(ImageSquares(ops_).empty());
  EXPECT_EQ(dims_.Size, (Point{340, 500}));
  std::vector<widgettest::Painted> without = paints_;
  std::erase_if(without, [](const widgettest::Painted& p) { return p.image; });
  std::vector<widgettest::Painted> with_no_image = with;
  std::erase_if(with_no_image, [](const widgettest::Painted& p) { return p.image; });
  ASSERT_EQ(without.size(), with_no_image.size());
  for (size_t i = 0; i < without.size(); ++i) {
    EXPECT_EQ(without[i].color, with_no_image[i].color) << i;
    EXPECT_EQ(without[i].Area(), with_no_image[i].Area()) << i;
  }
}

TEST_F(QRCodeContentTest, ATallWindowGivesTheCodeTheFullWidth) {
  Lay({340, 900});
  std::vector<Rectangle> squares = ImageSquares(ops_);
  ASSERT_EQ(squares.size(), 1u);
  EXPECT_EQ(squares[0].Min.X, 24);
  EXPECT_EQ(squares[0].Dx(), 292);
  EXPECT_EQ(squares[0].Dy(), 292);
  // A wider window keeps the code as tall as the space between the texts and the button.
  Lay({600, 500});
  squares = ImageSquares(ops_);
  ASSERT_EQ(squares.size(), 1u);
  EXPECT_LT(squares[0].Dx(), 600 - 48);
  EXPECT_EQ(squares[0].Min.X, 24 + (600 - 48 - squares[0].Dx()) / 2);
}

// The style is built every frame from what the application holds: a second pairing's name and code
// are drawn by the next layout, with the state's material switched to the new code.
TEST_F(QRCodeContentTest, ANewNameAndImageShowInTheNextLayout) {
  Lay({340, 500});
  const std::vector<Rectangle> first_square = ImageSquares(ops_);
  const Rectangle first_name = Box(widgettest::PaintsOf(ops_, th_.Palette.TextPrimary));
  EXPECT_EQ(QRCodeStateTesting::Shown(state_), image_);

  std::shared_ptr<const teglo::image::Image> second = *GenerateQR(FixedPayload(0x41), 400);
  ops_.Reset();
  layout::Context gtx = widgettest::Ctx(ops_, {340, 500}, {340, 500});
  gtx.Source = router_.Source();
  QRCodeStyle{&th_, &state_, {"Bo", second}}.Layout(gtx);
  EXPECT_EQ(QRCodeStateTesting::Shown(state_), second);
  EXPECT_EQ(ImageSquares(ops_), first_square);
  const Rectangle second_name = Box(widgettest::PaintsOf(ops_, th_.Palette.TextPrimary));
  EXPECT_LT(second_name.Dx(), first_name.Dx() / 2);  // "Bo" is far shorter than the first name
}

// The window as the user sees it, in both palettes, from the renderer on llvmpipe.
struct PaletteCase {
  const char* name;
  ThemeMode mode;
};
void PrintTo(const PaletteCase& c, std::ostream* os) { *os << c.name; }

class QRCodeGoldenTest : public ::testing::TestWithParam<PaletteCase> {};

TEST_P(QRCodeGoldenTest, MatchesItsGoldenAndTheCodeInItReadsBack) {
  widgettest::Renderer renderer;
  ASSERT_TRUE(renderer.Open(340, 500));
  const std::string payload = FixedPayload();
  Theme th = NewThemeMode(GetParam().mode);
  QRCodeState state;
  op::Ops ops;
  teglo::io::input::Router router;
  layout::Context gtx = widgettest::Ctx(ops, {340, 500}, {340, 500});
  gtx.Source = router.Source();
  QRCodeStyle{&th, &state, {"Anna's iPhone", *GenerateQR(payload, 400)}}.Layout(gtx);
  teglo::image::RGBAImage img = renderer.Draw(ops);
  EXPECT_TRUE(teglo::gputest::CompareGolden(
      img, std::string(ZORVIK_UI_TESTDATA "/qrcode_window_") + GetParam().name + ".png"));
  auto text = testing::DecodeQR(img);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, payload);
}

INSTANTIATE_TEST_SUITE_P(Palettes, QRCodeGoldenTest,
                         ::testing::Values(PaletteCase{"light", ThemeMode::kLight},
                                           PaletteCase{"dark", ThemeMode::kDark}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvik::ui::qrcode
