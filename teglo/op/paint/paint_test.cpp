/*
 * Tests the byte encodings and reference handling of the paint operations. It covers the Fill and
 * gradient bytes, the kinds of ImageOp that NewImageOp returns, how long a list keeps an image
 * alive, the order FillShape writes, and which paint writes an open path refuses.
 */
#include "teglo/op/paint/paint.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "teglo/base/le.h"
#include "teglo/op/reader.h"

namespace teglo::op::paint {
namespace {

std::vector<uint8_t> Bytes(const Ops& o) { return {o.Data().begin(), o.Data().end()}; }

TEST(PaintTest, FillAndGradientBytes) {
  Ops o;
  Fill(o, {255, 0, 0, 128});
  // Color is 209 followed by the four channels unchanged, then Paint is the single byte 208.
  EXPECT_EQ(Bytes(o), (std::vector<uint8_t>{209, 255, 0, 0, 128, 208}));

  o.Reset();
  LinearGradientOp{{1, 2}, {10, 20, 30, 40}, {3.5f, -4}, {50, 60, 70, 80}}.Add(o);
  ASSERT_EQ(o.Data().size(), 25u);
  const uint8_t* d = o.Data().data();
  EXPECT_EQ(d[0], 210);
  EXPECT_EQ(le::F32(d + 1), 1.0f);
  EXPECT_EQ(le::F32(d + 5), 2.0f);
  EXPECT_EQ(le::F32(d + 9), 3.5f);  // both stops before both colours
  EXPECT_EQ(le::F32(d + 13), -4.0f);
  EXPECT_EQ(std::vector<uint8_t>(d + 17, d + 25), (std::vector<uint8_t>{10, 20, 30, 40, 50, 60, 70, 80}));
}

TEST(PaintTest, ImageKinds) {
  // The zero ImageOp: no size, writes nothing.
  Ops o;
  ImageOp zero;
  EXPECT_EQ(zero.Size(), image::Point{});
  zero.Add(o);
  // A null image gives the zero ImageOp, which also adds nothing.
  NewImageOp(nullptr).Add(o);
  EXPECT_TRUE(o.Data().empty());

  // A uniform image is a colour.
  ImageOp green = NewImageOp(std::make_shared<image::Uniform>(image::NRGBA{0, 255, 0, 255}));
  EXPECT_TRUE(green.Uniform());
  EXPECT_EQ(green.Size(), image::Point{});
  // A uniform image gets no handle, since it is written as a Color.
  EXPECT_EQ(green.Handle(), nullptr);
  green.Add(o);
  EXPECT_EQ(Bytes(o), (std::vector<uint8_t>{209, 0, 255, 0, 255}));

  // A premultiplied RGBA image is referred to as it is; each op gets its own handle.
  o.Reset();
  auto rgba = std::make_shared<image::RGBAImage>(image::Rect(0, 0, 3, 2));
  ImageOp a = NewImageOp(rgba);
  ImageOp b = NewImageOp(rgba);
  EXPECT_EQ(a.Src(), rgba);
  EXPECT_EQ(b.Src(), rgba);
  ASSERT_NE(a.Handle(), nullptr);
  EXPECT_NE(a.Handle(), b.Handle());
  EXPECT_NE(a.Handle()->serial, b.Handle()->serial);
  EXPECT_EQ(a.Size(), image::Pt(3, 2));
  b.Filter = ImageFilter::kNearest;
  a.Add(o);
  b.Add(o);
  // Each image is two bytes, type 207 and a filter byte (0 linear, 1 nearest), plus two
  // references. So pixels sit at even reference indices and handles at odd ones.
  EXPECT_EQ(Bytes(o), (std::vector<uint8_t>{207, 0, 207, 1}));
  ASSERT_EQ(o.Refs().size(), 4u);
  EXPECT_EQ(std::get<std::shared_ptr<const image::RGBAImage>>(o.Refs()[0]), rgba);
  EXPECT_EQ(std::get<std::shared_ptr<const ImageHandle>>(o.Refs()[1]), a.Handle());
  EXPECT_EQ(std::get<std::shared_ptr<const ImageHandle>>(o.Refs()[3]), b.Handle());

  // Any other kind is copied to a premultiplied image at the origin.
  auto straight = std::make_shared<image::NRGBAImage>(image::Rect(10, 20, 12, 23));
  // Coordinates are the source's own: (11, 22) lies inside (10,20)-(12,23).
  straight->Set(11, 22, {255, 255, 255, 128});
  ImageOp c = NewImageOp(straight);
  ASSERT_NE(c.Src(), nullptr);
  EXPECT_EQ(c.Src()->Bounds(), image::Rect(0, 0, 2, 3));
  // Straight white at alpha 128 becomes premultiplied 128 in every channel, and moving to the
  // origin puts it at (1, 2).
  EXPECT_EQ(c.Src()->At(1, 2), (image::RGBA{128, 128, 128, 128}));
  EXPECT_EQ(c.Src()->At(0, 0), image::RGBA{});
  EXPECT_NE(c.Handle(), nullptr);

  // An RGBA image with an empty rectangle adds nothing.
  o.Reset();
  // Rect(4, 4, 4, 9) has zero width, so it is empty and the op writes neither bytes nor
  // references.
  NewImageOp(std::make_shared<image::RGBAImage>(image::Rect(4, 4, 4, 9))).Add(o);
  EXPECT_TRUE(o.Data().empty());
  EXPECT_TRUE(o.Refs().empty());
}

TEST(PaintTest, ImagesStayAliveWhileAListRefersToThem) {
  Ops o;
  std::weak_ptr<image::RGBAImage> weak;
  {
    auto img = std::make_shared<image::RGBAImage>(image::Rect(0, 0, 1, 1));
    weak = img;
    // The list's reference is the only owner left after this scope ends.
    NewImageOp(img).Add(o);
  }
  EXPECT_FALSE(weak.expired());
  o.Reset();
  EXPECT_TRUE(weak.expired());
}

TEST(PaintTest, FillShapeOrder) {
  Ops o;
  FillShape(o, {1, 2, 3, 4}, clip::Rect{image::Rect(0, 0, 5, 5)}.Op());
  Reader r;
  r.Reset(o);
  std::vector<OpType> got;
  while (std::optional<EncodedOp> e = r.Decode()) got.push_back(static_cast<OpType>(e->data[0]));
  EXPECT_EQ(got, (std::vector<OpType>{OpType::kClip, OpType::kColor, OpType::kPaint, OpType::kPopClip}));
  // The clip stack is balanced again: a new push gets the next identifier on an empty stack.
  EXPECT_EQ(o.PushOp(StackKind::kClip).id, (StackID{2, 0}));
}

TEST(PaintTest, PlainPaintsAreRefusedInAnOpenPathButImagesAreNot) {
  Ops o;
  clip::Path p;
  p.Begin(o);
  // The image write carries references and so is allowed in an open path. Fill dies at its plain
  // Color write, and the gradient dies the same way.
  NewImageOp(std::make_shared<image::RGBAImage>(image::Rect(0, 0, 1, 1))).Add(o);
  EXPECT_DEATH(Fill(o, {}), "^cannot mix multi ops with single ones\n");
  EXPECT_DEATH(LinearGradientOp{}.Add(o), "^cannot mix multi ops with single ones\n");
  p.End();
}

}  // namespace
}  // namespace teglo::op::paint
