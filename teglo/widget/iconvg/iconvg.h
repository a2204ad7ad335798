// IconVG: the compact binary format of the toolkit's vector icons. The decoder reads the metadata
// (view box, suggested palette) and the styling and drawing instructions (colour and number
// registers, paths of lines, quadratic and cubic curves and elliptic arcs, levels of detail) and
// hands every path, in absolute view-box coordinates, to a Destination; arcs arrive as cubic
// curves. The Rasterizer is a Destination that fills the paths into an RGBA image with FreeType's
// outline renderer; the Encoder writes the format (the build's icon generator and the tests use
// it).
//
//   iconvg::Metadata m = TEGLO_TRY(iconvg::DecodeMetadata(data));
//   image::RGBAImage img(image::Rect(0, 0, 24, 24));
//   iconvg::Rasterizer r(img);
//   TEGLO_TRY(iconvg::Decode(r, data, {.Palette = &m.Palette}));
//
// Data the decoder cannot draw (a gradient) and malformed data are errors, never a crash.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "teglo/base/error.h"
#include "teglo/f32/f32.h"
#include "teglo/image/image.h"

namespace teglo::widget::iconvg {

using Palette = std::array<image::RGBA, 64>;  // premultiplied colours

struct Metadata {
  // The icon's coordinate space; (-32, -32)-(32, 32) when the data names none. Its width and
  // height are always positive.
  f32::Rectangle ViewBox{{-32, -32}, {32, 32}};
  // The suggested palette; entries the data leaves out are opaque black.
  iconvg::Palette Palette{};
};

// The palette every icon starts from: 64 × opaque black.
Palette DefaultPalette();

// Reads the header and the metadata chunks.
Result<Metadata> DecodeMetadata(std::span<const uint8_t> data);

// Receives the decoded paths, in view-box coordinates. A path starts with StartPath, continues
// with segments and ClosePath (which ends a contour; a new contour may follow with MoveTo) and
// ends with EndPath.
class Destination {
 public:
  virtual ~Destination() = default;
  // The view box of the icon being decoded, before its first path.
  virtual void Reset(const Metadata& m) = 0;
  // The height in pixels the icon is drawn at, for its levels of detail.
  virtual float Height() const = 0;
  virtual Status StartPath(image::RGBA color, f32::Point p) = 0;
  virtual void MoveTo(f32::Point p) = 0;
  virtual void LineTo(f32::Point p) = 0;
  virtual void QuadTo(f32::Point c, f32::Point p) = 0;
  virtual void CubeTo(f32::Point c0, f32::Point c1, f32::Point p) = 0;
  virtual void ClosePath() = 0;
  virtual Status EndPath() = 0;
};

struct DecodeOptions {
  // The custom palette, which also gives the colour registers their first values; the
  // metadata's suggested palette when null.
  const iconvg::Palette* Palette = nullptr;
};

Status Decode(Destination& dst, std::span<const uint8_t> data, const DecodeOptions& options = {});

// Fills the decoded paths into dst, mapping the view box onto its whole rectangle. Each path
// writes the pixels it covers with the source operator: colour × coverage replaces what was
// there.
class Rasterizer final : public Destination {
 public:
  explicit Rasterizer(image::RGBAImage& dst);
  ~Rasterizer() override;
  Rasterizer(const Rasterizer&) = delete;
  Rasterizer& operator=(const Rasterizer&) = delete;

  void Reset(const Metadata& m) override;
  float Height() const override;
  Status StartPath(image::RGBA color, f32::Point p) override;
  void MoveTo(f32::Point p) override;
  void LineTo(f32::Point p) override;
  void QuadTo(f32::Point c, f32::Point p) override;
  void CubeTo(f32::Point c0, f32::Point c1, f32::Point p) override;
  void ClosePath() override;
  Status EndPath() override;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Writes IconVG data: the metadata first, then the paths. Coordinates take the shortest encoding
// that holds them exactly (whole numbers in -64..63 one byte, 1/64 steps in -128..128 two bytes),
// otherwise a 32-bit float with its two lowest bits cleared.
class Encoder {
 public:
  void SetViewBox(f32::Rectangle vb) { view_box_ = vb; }
  // A suggested palette of 4-byte colours.
  void SetSuggestedPalette(std::span<const image::RGBA> colors);

  // Styling.
  void SetCSel(uint8_t i);
  // CREG[CSEL - adj] = c (4-byte colour; adj 0..6).
  void SetCReg(uint8_t adj, image::RGBA c);
  // CREG[CSEL - adj] = the blend of two 1-byte colours: (255 - t) × c0 + t × c1.
  void SetCRegBlend(uint8_t adj, uint8_t t, uint8_t c0, uint8_t c1);
  void SetLOD(float lod0, float lod1);
  // Starts a path filled with CREG[CSEL - adj] at p.
  void StartPath(uint8_t adj, f32::Point p);

  // Drawing, in absolute coordinates.
  void LineTo(f32::Point p);
  void QuadTo(f32::Point c, f32::Point p);
  void CubeTo(f32::Point c0, f32::Point c1, f32::Point p);
  // An elliptic arc as in SVG: radii, x-axis rotation in turns (0..1), flags, end point.
  void ArcTo(f32::Point radii, float rotation, bool large_arc, bool sweep, f32::Point p);
  void ClosePathMoveTo(f32::Point p);
  void ClosePathEndPath();
  // Raw bytes of the body, for data no method writes.
  void Raw(std::span<const uint8_t> bytes);

  std::vector<uint8_t> Bytes() const;

  // Number encodings.
  static void Natural(std::vector<uint8_t>& out, uint32_t v);
  static void Real(std::vector<uint8_t>& out, float v);
  static void Coordinate(std::vector<uint8_t>& out, float v);
  static void ZeroToOne(std::vector<uint8_t>& out, float v);

 private:
  f32::Rectangle view_box_{{-32, -32}, {32, 32}};
  std::vector<image::RGBA> palette_;
  std::vector<uint8_t> body_;
};

}  // namespace teglo::widget::iconvg
