// Colours in linear light: operations carry colours as 8-bit sRGB with straight alpha
// (image::NRGBA); the renderer draws with linear float colours with premultiplied alpha (RGBA
// here). This header converts between the two and gives the tints of disabled and hovered
// widgets. sRGB to linear is a table lookup; linear to sRGB uses the power function and is meant
// for the rare conversion back.
#pragma once

#include <array>
#include <cstdint>

#include "teglo/image/image.h"

namespace teglo::f32 {

// A colour in linear light with premultiplied alpha, each component in 0 to 1.
struct RGBA {
  float R = 0, G = 0, B = 0, A = 0;

  std::array<float, 4> Array() const { return {R, G, B, A}; }
  // 0.2126·R + 0.7152·G + 0.0722·B.
  float Luminance() const;
  // The same colour with A = 1.
  RGBA Opaque() const { return {R, G, B, 1}; }
  // The 8-bit straight-alpha sRGB colour; (0, 0, 0, 0) when A is 0.
  image::NRGBA SRGB() const;
  friend constexpr bool operator==(const RGBA&, const RGBA&) = default;
};

// The sRGB decoding of i/255 (IEC 61966-2-1), as a float: the entry of the lookup table.
float SRGB8ToLinear(uint8_t i);
// The sRGB encoding of a linear value, clamped to 0..1.
float LinearToSRGB(float x);

// The linear premultiplied colour of an 8-bit straight-alpha sRGB colour.
RGBA LinearFromSRGB(image::NRGBA c);
// Linear premultiplied bytes of c: c's bytes unchanged when it is opaque, otherwise each colour
// channel decoded, multiplied by the alpha and taken back to a byte.
image::RGBA NRGBAToLinearRGBA(image::NRGBA c);
// An image pixel p (premultiplied, sRGB-encoded, as the renderer's sRGB textures take them) at
// opacity alpha/255: its straight colour is taken to linear light, multiplied there by the
// opacity and encoded back, so a covered pixel shows as a fill of that colour at that alpha
// does (multiplying the encoded bytes would darken it); the pixel's own coverage (its alpha) is
// then applied to the bytes as the rasteriser applied it, so edges match the opaque drawing.
image::RGBA FadeSRGBPixel(image::RGBA p, uint8_t alpha);
// c with its alpha multiplied by alpha/255 (rounded down).
image::NRGBA MulAlpha(image::NRGBA c, uint8_t alpha);
// The tint of a disabled widget: colours pulled toward grey, alpha at 160/255.
image::NRGBA Disabled(image::NRGBA c);
// The tint of a hovered widget: dark colours lighten and light colours darken by an eighth.
image::NRGBA Hovered(image::NRGBA c);

}  // namespace teglo::f32
