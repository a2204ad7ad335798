// The IconVG encoder.
#include <bit>
#include <cmath>

#include "teglo/base/fatal.h"
#include "teglo/widget/iconvg/iconvg.h"

namespace teglo::widget::iconvg {

namespace {

// The low 16 bits, little-endian.
void Put2(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put4(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The two lowest mantissa bits are replaced by the four-byte tag, so they are lost; the decoder
// clears them again.
void PutFloat(std::vector<uint8_t>& out, float v) { Put4(out, (std::bit_cast<uint32_t>(v) & ~3u) | 3u); }

void PutColor(std::vector<uint8_t>& out, image::RGBA c) { out.insert(out.end(), {c.R, c.G, c.B, c.A}); }

}  // namespace

// Picks the shortest form: 200 is at least 128, so it becomes 200 << 2 | 1 = 0x0321, written as
// 0x21 0x03. Values of 2^30 or more stop the program.
void Encoder::Natural(std::vector<uint8_t>& out, uint32_t v) {
  if (v < (1u << 7)) {
    out.push_back(static_cast<uint8_t>(v << 1));
  } else if (v < (1u << 14)) {
    Put2(out, v << 2 | 1);
  } else if (v < (1u << 30)) {
    Put4(out, v << 2 | 3);
  } else {
    Fatal("iconvg: natural number too large");
  }
}

// Whole numbers from 0 to 2^14 - 1 fit the one- or two-byte forms; anything else is written as a
// float, because the decoder reads every four-byte real as a float.
void Encoder::Real(std::vector<uint8_t>& out, float v) {
  if (v >= 0 && v < (1 << 14) && v == std::floor(v)) {
    Natural(out, static_cast<uint32_t>(v));
  } else {
    PutFloat(out, v);
  }
}

void Encoder::Coordinate(std::vector<uint8_t>& out, float v) {
  if (v >= -64 && v < 64 && v == std::floor(v)) {
    out.push_back(static_cast<uint8_t>(static_cast<int32_t>(v) + 64) << 1);
    return;
  }
  const float s = v * 64;
  if (v >= -128 && v < 128 && s == std::floor(s)) {
    Put2(out, static_cast<uint32_t>(static_cast<int32_t>(s) + 128 * 64) << 2 | 1);
    return;
  }
  PutFloat(out, v);
}

// 0.25 gives a = 30 and the byte 60; multiples of 1/15120 below 2^14/15120 take two bytes;
// anything else is a float.
void Encoder::ZeroToOne(std::vector<uint8_t>& out, float v) {
  const float a = v * 120, b = v * 15120;
  if (v >= 0 && a < 128 && a == std::floor(a)) {
    out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(a) << 1));
  } else if (v >= 0 && b < (1 << 14) && b == std::floor(b)) {
    Put2(out, static_cast<uint32_t>(b) << 2 | 1);
  } else {
    PutFloat(out, v);
  }
}

// Bytes writes each of these 1 to 64 colours as a four-byte direct colour.
void Encoder::SetSuggestedPalette(std::span<const image::RGBA> colors) {
  if (colors.empty() || colors.size() > 64) Fatal("iconvg: a palette has 1 to 64 colours");
  palette_.assign(colors.begin(), colors.end());
}

void Encoder::SetCSel(uint8_t i) { body_.push_back(i & 0x3f); }

// Opcode 0x98 + adj is the four-byte direct colour write, aimed at register csel - adj.
void Encoder::SetCReg(uint8_t adj, image::RGBA c) {
  body_.push_back(static_cast<uint8_t>(0x98 + (adj & 7)));
  PutColor(body_, c);
}

// t is the blend weight and c0, c1 are one-byte colours, looked up when decoding.
void Encoder::SetCRegBlend(uint8_t adj, uint8_t t, uint8_t c0, uint8_t c1) {
  body_.insert(body_.end(), {static_cast<uint8_t>(0xa0 + (adj & 7)), t, c0, c1});
}

void Encoder::SetLOD(float lod0, float lod1) {
  body_.push_back(0xc7);
  Real(body_, lod0);
  Real(body_, lod1);
}

// Uses colour register csel - adj; this call does not change csel.
void Encoder::StartPath(uint8_t adj, f32::Point p) {
  body_.push_back(static_cast<uint8_t>(0xc0 + (adj & 7)));
  Coordinate(body_, p.X);
  Coordinate(body_, p.Y);
}

// Each call writes its own one-segment opcode; consecutive lines are not merged into one run.
void Encoder::LineTo(f32::Point p) {
  body_.push_back(0x00);
  Coordinate(body_, p.X);
  Coordinate(body_, p.Y);
}

// 0x60 is one absolute quadratic segment.
void Encoder::QuadTo(f32::Point c, f32::Point p) {
  body_.push_back(0x60);
  for (float v : {c.X, c.Y, p.X, p.Y}) Coordinate(body_, v);
}

// 0xa0 is one absolute cubic in drawing mode; the same byte is a blend in styling mode.
void Encoder::CubeTo(f32::Point c0, f32::Point c1, f32::Point p) {
  body_.push_back(0xa0);
  for (float v : {c0.X, c0.Y, c1.X, c1.Y, p.X, p.Y}) Coordinate(body_, v);
}

// 0xc0 is one absolute arc in drawing mode; rotation is given in turns.
void Encoder::ArcTo(f32::Point radii, float rotation, bool large_arc, bool sweep, f32::Point p) {
  body_.push_back(0xc0);
  Coordinate(body_, radii.X);
  Coordinate(body_, radii.Y);
  ZeroToOne(body_, rotation);
  Natural(body_, (large_arc ? 1u : 0u) | (sweep ? 2u : 0u));
  Coordinate(body_, p.X);
  Coordinate(body_, p.Y);
}

void Encoder::ClosePathMoveTo(f32::Point p) {
  body_.push_back(0xe2);
  Coordinate(body_, p.X);
  Coordinate(body_, p.Y);
}

// Every StartPath must be followed by this call, since only 0xe1 returns the decoder to styling
// mode.
void Encoder::ClosePathEndPath() { body_.push_back(0xe1); }

// Bytes are appended as given, with no checks.
void Encoder::Raw(std::span<const uint8_t> bytes) { body_.insert(body_.end(), bytes.begin(), bytes.end()); }

// Writes the header, the chunk count, the view box chunk (omitted when the box is exactly (-32,
// -32) to (32, 32)), then the palette chunk, in the increasing identifier order the decoder
// requires. Each chunk is built apart so its length can precede it.
std::vector<uint8_t> Encoder::Bytes() const {
  std::vector<uint8_t> out = {0x89, 'I', 'V', 'G'};
  const bool default_box = view_box_ == f32::Rectangle{{-32, -32}, {32, 32}};
  Natural(out, (default_box ? 0u : 1u) + (palette_.empty() ? 0u : 1u));
  if (!default_box) {
    std::vector<uint8_t> chunk;
    Natural(chunk, 0);
    for (float v : {view_box_.Min.X, view_box_.Min.Y, view_box_.Max.X, view_box_.Max.Y}) Coordinate(chunk, v);
    Natural(out, static_cast<uint32_t>(chunk.size()));
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  if (!palette_.empty()) {
    std::vector<uint8_t> chunk;
    Natural(chunk, 1);
    // The top two bits set mean four bytes per colour; the low six hold the count minus one.
    chunk.push_back(static_cast<uint8_t>(0xc0 | (palette_.size() - 1)));
    for (image::RGBA c : palette_) PutColor(chunk, c);
    Natural(out, static_cast<uint32_t>(chunk.size()));
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  out.insert(out.end(), body_.begin(), body_.end());
  return out;
}

}  // namespace teglo::widget::iconvg
