/*
 * Converts colours between 8-bit straight-alpha sRGB and linear premultiplied floats, and derives
 * widget tints. Decoding reads a 256-entry table; encoding uses a power curve. Float-to-byte steps
 * add 0.5 and then truncate with saturation, so they round and clamp to 0..255. The tints mix sRGB
 * bytes with integer weights out of 256.
 */
#include "teglo/f32/color.h"

#include <cmath>

#include "teglo/base/saturate.h"

namespace teglo::f32 {
namespace {

const std::array<float, 256>& SRGBTable() {
  // Built once, on the first call, in double precision.
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
      double v = i / 255.0;
      t[i] = static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return t;
  }();
  return table;
}

// (13933·R + 46871·G + 4732·B) / 65536; the weights add up to 65536.
uint32_t ApproxLuminance(image::NRGBA c) {
  return (13933 * uint32_t{c.R} + 46871 * uint32_t{c.G} + 4732 * uint32_t{c.B}) / 65536;
}

// Each channel (c1·a + c2·(256 − a)) / 256.
image::NRGBA Mix(image::NRGBA c1, image::NRGBA c2, uint32_t a) {
  auto m = [a](uint8_t x, uint8_t y) { return static_cast<uint8_t>((x * a + y * (256 - a)) / 256); };
  return {m(c1.R, c2.R), m(c1.G, c2.G), m(c1.B, c2.B), m(c1.A, c2.A)};
}

uint8_t ToByte(float v) { return SaturateCast<uint8_t>(v); }

}  // namespace

float SRGB8ToLinear(uint8_t i) { return SRGBTable()[i]; }

float LinearToSRGB(float x) {
  if (x <= 0) return 0;
  if (x < 0.0031308f) return 12.92f * x;
  if (x < 1) {
    // The exponent is 0.41666, not 1/2.4: the colours the program shows were chosen with it.
    float p = static_cast<float>(std::pow(static_cast<double>(x), 0.41666));
    return 1.055f * p - 0.055f;
  }
  return 1;
}

float RGBA::Luminance() const { return 0.2126f * R + 0.7152f * G + 0.0722f * B; }

image::NRGBA RGBA::SRGB() const {
  // A zero alpha has no straight colour to recover and would divide by zero below.
  if (A == 0) return {};
  auto enc = [this](float v) { return ToByte(LinearToSRGB(v / A) * 255 + 0.5f); };
  return {enc(R), enc(G), enc(B), ToByte(A * 255 + 0.5f)};
}

RGBA LinearFromSRGB(image::NRGBA c) {
  float af = static_cast<float>(c.A) / 255;
  return {SRGB8ToLinear(c.R) * af, SRGB8ToLinear(c.G) * af, SRGB8ToLinear(c.B) * af, af};
}

image::RGBA NRGBAToLinearRGBA(image::NRGBA c) {
  if (c.A == 255) return {c.R, c.G, c.B, c.A};
  float af = static_cast<float>(c.A) / 255;
  auto conv = [af](uint8_t x) { return ToByte(SRGB8ToLinear(x) * af * 255 + 0.5f); };
  return {conv(c.R), conv(c.G), conv(c.B), c.A};
}

image::RGBA FadeSRGBPixel(image::RGBA p, uint8_t alpha) {
  // A fully uncovered pixel stays empty, which also keeps cover from being zero in the division.
  if (p.A == 0) return {};
  const float cover = static_cast<float>(p.A) / 255;
  const float opacity = static_cast<float>(alpha) / 255;
  auto fade = [&](uint8_t v) {
    // For p = (128,128,128,255) at alpha 128, the grey decodes to about 0.216, halves to 0.108 and
    // encodes to 93, where scaling the bytes would give 64; the alpha becomes 128.
    const uint8_t straight = ToByte(static_cast<float>(v) / cover + 0.5f);
    return ToByte(LinearToSRGB(SRGB8ToLinear(straight) * opacity) * cover * 255 + 0.5f);
  };
  return {fade(p.R), fade(p.G), fade(p.B), ToByte(cover * opacity * 255 + 0.5f)};
}

image::NRGBA MulAlpha(image::NRGBA c, uint8_t alpha) {
  c.A = static_cast<uint8_t>(uint32_t{c.A} * alpha / 255);
  return c;
}

image::NRGBA Disabled(image::NRGBA c) {
  auto l = static_cast<uint8_t>(ApproxLuminance(c));
  // For opaque red, luminance is 54 and the mix keeps 80/256 of the red, giving (116, 37, 37,
  // 255); alpha 160 then gives (116, 37, 37, 160).
  image::NRGBA d = Mix(c, {l, l, l, c.A}, 80);
  return MulAlpha(d, 160);
}

image::NRGBA Hovered(image::NRGBA c) {
  // A fully transparent colour gets a fixed translucent grey instead.
  if (c.A == 0) return {136, 136, 136, 68};
  image::NRGBA m = ApproxLuminance(c) > 128 ? image::NRGBA{0, 0, 0, c.A} : image::NRGBA{255, 255, 255, c.A};
  // m gets weight 32 of 256: (200, 200, 200, 255) has luminance 200, mixes with black and becomes
  // (175, 175, 175, 255).
  return Mix(m, c, 32);
}

}  // namespace teglo::f32
