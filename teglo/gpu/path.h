// Path vertices: before a clip path is rendered into a coverage mask, its outline becomes quads
// that the stencil program expands into screen-aligned boxes. Every segment becomes one or two
// quadratic curves monotonic in x; each curve becomes a quad of four 32-byte vertices:
//
//   offset  0  corner  0.5, 0.75, 0, 0.25 for the quad's vertices 0..3
//   offset  4  maxy    while encoding the contour number (u32); after FillMaxY the contour's
//                      largest y (float)
//   offset  8  from    x, y
//   offset 16  ctrl    x, y
//   offset 24  to      x, y
//
// all little-endian float32 fields. A frame's vertices accumulate in one growing byte buffer,
// emptied when the frame's collection starts; a path's vertices are a range of it, kept as
// offset and length so that the range stays valid while the buffer grows.
//
// Internal to the renderer; used on its rendering thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/stroke/stroke.h"

namespace teglo::gpu {

inline constexpr size_t kVertStride = 32;
inline constexpr size_t kQuadSize = 4 * kVertStride;

// Bytes of the frame's vertex buffer.
struct VertRange {
  size_t offset = 0;
  size_t length = 0;
  bool Empty() const { return length == 0; }
  friend constexpr bool operator==(const VertRange&, const VertRange&) = default;
};

// Writes one quad into dst: every vertex gets meta in its maxy field and the three points.
void EncodeQuadTo(std::span<std::byte, kQuadSize> dst, uint32_t meta, f32::Point from, f32::Point ctrl,
                  f32::Point to);

// Over bytes of whole quads: each run of consecutive quads with the same maxy field (compared as
// u32; the walk starts with 0) gets the largest y of its points written into that field.
void FillMaxY(std::span<std::byte> verts);

// The integer rectangle that covers r (floor of Min, ceiling of Max, saturating to int64); a
// NaN or infinite coordinate (geometry that went out of the float range, or bounds of nothing)
// gives the empty rectangle.
image::Rectangle RoundOut(const f32::Rectangle& r);

// What BuildVerts made: the vertices and the float bounds of the curves they describe.
struct BuiltVerts {
  VertRange verts;
  f32::Rectangle bounds;  // (+inf, +inf)-(-inf, -inf) when nothing was encoded
};

// What BoundsForTransformedRect made.
struct TransformedRect {
  VertRange verts;                // four quads, or none for the identity
  image::Rectangle bounds;        // the transformed corners' box rounded outward
  f32::Affine2D partial;          // maps the bounds' unit square onto the rectangle's own
};

// The frame's vertex buffer with the quad splitter that writes it. One per renderer (owned by
// the collection record), reset at the start of every frame, its storage kept.
class QuadSplitter {
  static constexpr float kNoBound = std::numeric_limits<float>::infinity();

 public:
  // Empties the vertex buffer (its storage is kept).
  void Reset() { size_ = 0; }

  // The whole buffer, and one range of it (valid until the next Reset or append).
  std::span<const std::byte> Data() const { return {verts_.data(), size_}; }
  std::span<const std::byte> Bytes(VertRange r) const { return Data().subspan(r.offset, r.length); }

  // The running bounds since the last ResetBounds (or construction), and the contour number
  // written into new quads.
  const f32::Rectangle& bounds() const { return bounds_; }
  void ResetBounds();
  void SetContour(uint32_t contour) { contour_ = contour; }

  // Appends one quad with the current contour.
  void EncodeQuadTo(f32::Point from, f32::Point ctrl, f32::Point to);
  // Appends the quadratic as one quad, or as two split at its x-extremum when it has one
  // strictly inside, and grows the bounds by the curve's box (its y-extremum included).
  void SplitAndEncode(const stroke::QuadSegment& q);
  // Every record of the path data, transformed by t, through SplitAndEncode with its contour:
  // lines (and gaps) as quadratics with the control at the midpoint, cubics split into
  // quadratics. Bytes after the last whole record are ignored.
  void DecodeToOutlineQuads(const f32::Affine2D& t, std::span<const uint8_t> path);

  // The vertices of a clip path under t: of the stroke outline when width > 0, else of the
  // filled outline when outline is set, else none. The maxy fields are filled in.
  BuiltVerts BuildVerts(std::span<const uint8_t> path, const f32::Affine2D& t, bool outline, float width);

  // The rectangle r under t as four unsplit quads (contour 0) with its bounds and the transform
  // that the material needs for the part of t within the bounds. Under the identity: no
  // vertices, r, the identity.
  TransformedRect BoundsForTransformedRect(const image::Rectangle& r, const f32::Affine2D& t);

 private:
  std::byte* Grow(size_t n);
  // With kRuns, also keeps the run of the quad just written (see MaxYRun).
  template <bool kRuns>
  void Split(f32::Point from, f32::Point ctrl, f32::Point to);
  template <bool kRuns>
  void DecodeOutline(const f32::Affine2D& t, std::span<const uint8_t> path);
  // Counts the quad at byte offset at (of the current contour, with those y values) into the
  // open run, first closing the run when the quad starts another contour.
  void AddToRun(size_t at, float y0, float y1, float y2);
  // Writes the open run's largest y into its quads.
  void CloseRun(size_t end);

  // BuildVerts fills in the maxy fields as it goes, with the result FillMaxY would give over its
  // quads: while a contour's quads are written their largest y is kept here, and when the contour
  // ends it is written into them (still in cache), instead of a second pass reading every quad
  // back.
  struct MaxYRun {
    size_t start = 0;  // byte offset of the run's first quad
    uint32_t contour = 0;
    float maxy = -kNoBound;
  };
  MaxYRun run_;

  // The buffer's bytes are verts_[0, size_). The vector only grows: its bytes past size_ are
  // kept from earlier frames, so appending writes each byte once instead of zeroing it first.
  std::vector<std::byte> verts_;
  size_t size_ = 0;
  // Nothing yet: (+inf, +inf)-(-inf, -inf).
  f32::Rectangle bounds_{{kNoBound, kNoBound}, {-kNoBound, -kNoBound}};
  uint32_t contour_ = 0;
  std::vector<stroke::QuadSegment> scratch_;  // pieces of one cubic
  stroke::Stroker stroker_;
  stroke::StrokeQuads stroke_;  // the outline of the stroke being built
};

}  // namespace teglo::gpu
