// Paint operations: choose what the next paint fills with (a colour, a linear gradient or an
// image) and paint the current clip area with it, under the transforms in effect.
//
//   paint::FillShape(ops, {0, 128, 255, 255}, clip::Rect{image::Rect(0, 0, 100, 40)}.Op());
//
//   paint::ImageOp img = paint::NewImageOp(picture);  // once, kept with the picture
//   img.Add(ops);
//   paint::PaintOp{}.Add(ops);
//
// Colours are 8-bit sRGB with straight alpha; positions are in the coordinates of the transform
// in effect.
#pragma once

#include <memory>

#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/ops.h"

namespace teglo::op::paint {

struct ColorOp {
  image::NRGBA Color;
  void Add(Ops& o) const;
};

// A gradient from Color1 at Stop1 to Color2 at Stop2.
struct LinearGradientOp {
  f32::Point Stop1;
  image::NRGBA Color1;
  f32::Point Stop2;
  image::NRGBA Color2;
  void Add(Ops& o) const;
};

// How the renderer samples a scaled image.
enum class ImageFilter : uint8_t { kLinear = 0, kNearest = 1 };

// An image as the current material. Make it with NewImageOp once per image and keep it: its
// handle keys the renderer's texture, so a new ImageOp per frame uploads the pixels again.
class ImageOp {
 public:
  // The zero ImageOp: adds nothing.
  ImageOp() = default;

  ImageFilter Filter = ImageFilter::kLinear;

  // The image's width and height; (0, 0) for a uniform colour or the zero ImageOp.
  image::Point Size() const;
  // Writes the image (Image operation with the pixels and the handle), or a Color for a uniform
  // image; nothing for the zero ImageOp or an image with an empty rectangle.
  void Add(Ops& o) const;

  bool Uniform() const { return uniform_; }
  const std::shared_ptr<const image::RGBAImage>& Src() const { return src_; }
  const std::shared_ptr<const ImageHandle>& Handle() const { return handle_; }

 private:
  friend ImageOp NewImageOp(std::shared_ptr<const image::Image> src);

  bool uniform_ = false;
  image::NRGBA color_;
  std::shared_ptr<const image::RGBAImage> src_;
  std::shared_ptr<const ImageHandle> handle_;
};

// The ImageOp of an image: an RGBAImage is referred to as it is (its pixels must not change
// afterwards); a Uniform becomes its colour; any other image is copied into a new RGBAImage at
// the origin. Each call makes a new handle. A null image gives the zero ImageOp.
ImageOp NewImageOp(std::shared_ptr<const image::Image> src);

// Paints the current clip area with the current material.
struct PaintOp {
  void Add(Ops& o) const;
};

// Paints the current clip area with c.
void Fill(Ops& o, image::NRGBA c);
// Paints the area of the clip shape with c: pushes the clip, fills, pops.
void FillShape(Ops& o, image::NRGBA c, const clip::Op& shape);

}  // namespace teglo::op::paint
