#include "teglo/gpu/path.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "teglo/scene/scene.h"

namespace teglo::gpu {
namespace {

static_assert(std::endian::native == std::endian::little, "path vertices are written as host words");

using f32::Point;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kCorners[4] = {0.5f, 0.75f, 0, 0.25f};

constexpr size_t kMaxYOffset = 4;
constexpr size_t kFromYOffset = 12;
constexpr size_t kCtrlYOffset = 20;
constexpr size_t kToYOffset = 28;

// Min and max that keep a NaN once met, so that bounds over a NaN point come out NaN (and then
// empty) instead of quietly leaving the point out.
void Lower(float& m, float v) {
  if (v < m || v != v) m = v;
}
void Raise(float& m, float v) {
  if (v > m || v != v) m = v;
}

// The curve has an extremum in this coordinate strictly between its ends: a = ctrl − from,
// d = a − (to − ctrl).
// (0 < a < d implies d > 0, d < a < 0 implies d < 0.)
bool InnerExtremum(float a, float d) { return (a > 0 && a < d) || (a < 0 && a > d); }

float LoadF32(const std::byte* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

namespace {

// Inlined into the splitter, which writes a quad or two per segment: called, it costs about as
// much again as the stores themselves.
[[gnu::always_inline]] inline void EncodeQuad(std::byte* v, uint32_t meta, Point from, Point ctrl, Point to) {
  // Eight-byte stores straight from registers: assembling a vertex in memory first and copying it
  // stalls on reading back the narrower stores.
  uint64_t f, c, t;
  std::memcpy(&f, &from, 8);
  std::memcpy(&c, &ctrl, 8);
  std::memcpy(&t, &to, 8);
  for (float corner : kCorners) {
    uint64_t head = uint64_t{std::bit_cast<uint32_t>(corner)} | uint64_t{meta} << 32;
    std::memcpy(v, &head, 8);
    std::memcpy(v + 8, &f, 8);
    std::memcpy(v + 16, &c, 8);
    std::memcpy(v + 24, &t, 8);
    v += kVertStride;
  }
}

}  // namespace

void EncodeQuadTo(std::span<std::byte, kQuadSize> dst, uint32_t meta, Point from, Point ctrl, Point to) {
  EncodeQuad(dst.data(), meta, from, ctrl, to);
}

namespace {

// Writes maxy into every vertex of the quads [from, to).
void WriteMaxY(std::byte* from, std::byte* to, float maxy) {
  for (std::byte* q = from; q < to; q += kQuadSize) {
    for (size_t v = 0; v < 4; ++v) std::memcpy(q + v * kVertStride + kMaxYOffset, &maxy, 4);
  }
}

}  // namespace

void FillMaxY(std::span<std::byte> verts) {
  const size_t n = verts.size() / kQuadSize;
  std::byte* base = verts.data();
  auto write = [base](size_t from, size_t to, float maxy) {
    WriteMaxY(base + from * kQuadSize, base + to * kQuadSize, maxy);
  };
  uint32_t current = 0;
  size_t run = 0;
  float maxy = -kInf;
  for (size_t i = 0; i < n; ++i) {
    const std::byte* q = base + i * kQuadSize;
    uint32_t meta;
    std::memcpy(&meta, q + kMaxYOffset, sizeof meta);
    if (meta != current) {
      write(run, i, maxy);
      run = i;
      current = meta;
      maxy = -kInf;
    }
    for (size_t off : {kFromYOffset, kCtrlYOffset, kToYOffset}) {
      float y = LoadF32(q + off);
      if (y > maxy) maxy = y;
    }
  }
  write(run, n, maxy);
}

image::Rectangle RoundOut(const f32::Rectangle& r) {
  for (float f : {r.Min.X, r.Min.Y, r.Max.X, r.Max.Y}) {
    if (!std::isfinite(f)) return {};
  }
  return r.Round();
}

inline std::byte* QuadSplitter::Grow(size_t n) {
  size_t old = size_;
  size_ += n;
  if (size_ > verts_.size()) verts_.resize(std::max(size_, 2 * verts_.size()));
  return verts_.data() + old;
}

void QuadSplitter::ResetBounds() { bounds_ = {{kInf, kInf}, {-kInf, -kInf}}; }

void QuadSplitter::EncodeQuadTo(Point from, Point ctrl, Point to) {
  gpu::EncodeQuadTo(std::span<std::byte, kQuadSize>(Grow(kQuadSize), kQuadSize), contour_, from, ctrl, to);
}

inline void QuadSplitter::AddToRun(size_t at, float y0, float y1, float y2) {
  if (contour_ != run_.contour) {
    CloseRun(at);
    run_ = {at, contour_, -kInf};
  }
  // Compared as FillMaxY compares: a NaN never raises the maximum.
  for (float y : {y0, y1, y2}) {
    if (y > run_.maxy) run_.maxy = y;
  }
}

void QuadSplitter::CloseRun(size_t end) { WriteMaxY(verts_.data() + run_.start, verts_.data() + end, run_.maxy); }

template <bool kRuns>
[[gnu::always_inline]] inline void QuadSplitter::Split(Point from, Point ctrl, Point to) {
  float min_x = std::min(from.X, to.X), max_x = std::max(from.X, to.X);
  float min_y = std::min(from.Y, to.Y), max_y = std::max(from.Y, to.Y);

  Point a = ctrl.Sub(from);
  Point b = to.Sub(ctrl);
  float dx = a.X - b.X;
  if (InnerExtremum(a.X, dx)) {
    // Split at the x-extremum so that each half is monotonic in x, as the stencil program needs.
    float t = a.X / dx;
    float mt = 1 - t;
    Point q1 = from.Mul(mt).Add(ctrl.Mul(t));
    Point q2 = ctrl.Mul(mt).Add(to.Mul(t));
    Point m = q1.Mul(mt).Add(q2.Mul(t));
    std::byte* dst = Grow(2 * kQuadSize);
    EncodeQuad(dst, contour_, from, q1, m);
    EncodeQuad(dst + kQuadSize, contour_, m, q2, to);
    if constexpr (kRuns) {
      const size_t at = static_cast<size_t>(dst - verts_.data());
      AddToRun(at, from.Y, q1.Y, m.Y);
      AddToRun(at + kQuadSize, m.Y, q2.Y, to.Y);
    }
    min_x = std::min(min_x, m.X);
    max_x = std::max(max_x, m.X);
  } else {
    std::byte* dst = Grow(kQuadSize);
    EncodeQuad(dst, contour_, from, ctrl, to);
    if constexpr (kRuns) AddToRun(static_cast<size_t>(dst - verts_.data()), from.Y, ctrl.Y, to.Y);
  }

  float dy = a.Y - b.Y;
  if (InnerExtremum(a.Y, dy)) {
    float t = a.Y / dy;
    float mt = 1 - t;
    float y = from.Y * (mt * mt) + ctrl.Y * (2 * mt * t) + to.Y * (t * t);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }

  // The box holds the curve through its ends and extrema. A NaN end, or a control point that is
  // not finite, leaves the curve undefined: the bounds become NaN (and round to nothing).
  // (A pair is unordered when either is NaN; c − c is NaN when c is not finite.)
  if (std::isunordered(from.X, from.Y) || std::isunordered(to.X, to.Y) ||
      std::isunordered(ctrl.X - ctrl.X, ctrl.Y - ctrl.Y)) {
    min_x = std::numeric_limits<float>::quiet_NaN();
  }
  Lower(bounds_.Min.X, min_x);
  Lower(bounds_.Min.Y, min_y);
  Raise(bounds_.Max.X, max_x);
  Raise(bounds_.Max.Y, max_y);
}

void QuadSplitter::SplitAndEncode(const stroke::QuadSegment& q) { Split<false>(q.From, q.Ctrl, q.To); }

void QuadSplitter::DecodeToOutlineQuads(const f32::Affine2D& t, std::span<const uint8_t> path) {
  DecodeOutline<false>(t, path);
}

template <bool kRuns>
void QuadSplitter::DecodeOutline(const f32::Affine2D& t, std::span<const uint8_t> path) {
  // A segment nearly always starts on the very point where the one before it ended (the same
  // bits), whose transform is the one just made. Kept with the point's bits, it is compared by
  // them: a NaN or a signed zero never passes for another point.
  uint64_t last_bits = 0;
  Point last = t.Transform({0, 0});
  auto start = [&](Point p) {
    return std::bit_cast<uint64_t>(p) == last_bits ? last : t.Transform(p);
  };
  auto end = [&](Point p, Point tp) {
    last_bits = std::bit_cast<uint64_t>(p);
    last = tp;
  };
  for (const scene::Segment& s : scene::Segments(path)) {
    contour_ = s.contour;
    switch (s.cmd.Op()) {
      case scene::SegmentOp::kLine:
      case scene::SegmentOp::kGap: {
        // A gap is the closing edge, filled like a line.
        Point from = s.cmd.PointAt(0), to = s.cmd.PointAt(1);
        Point tto = t.Transform(to);
        Split<kRuns>(start(from), t.Transform(stroke::Midpoint(from, to)), tto);
        end(to, tto);
        break;
      }
      case scene::SegmentOp::kQuad: {
        Point to = s.cmd.PointAt(2);
        Point tto = t.Transform(to);
        Split<kRuns>(start(s.cmd.PointAt(0)), t.Transform(s.cmd.PointAt(1)), tto);
        end(to, tto);
        break;
      }
      case scene::SegmentOp::kCubic: {
        scratch_.clear();
        stroke::SplitCubic(s.cmd.PointAt(0), s.cmd.PointAt(1), s.cmd.PointAt(2), s.cmd.PointAt(3), scratch_);
        // Each piece starts on the very point where the one before it ended (the first on the
        // cubic's start, the last ends on its end), so that point's transform is the one just
        // made.
        Point from = start(scratch_.front().From);
        for (const stroke::QuadSegment& q : scratch_) {
          Point to = t.Transform(q.To);
          Split<kRuns>(from, t.Transform(q.Ctrl), to);
          from = to;
        }
        end(scratch_.back().To, from);
        break;
      }
    }
  }
}

BuiltVerts QuadSplitter::BuildVerts(std::span<const uint8_t> path, const f32::Affine2D& t, bool outline,
                                    float width) {
  ResetBounds();
  const size_t start = size_;
  run_ = {start, 0, -kInf};
  if (width > 0) {
    stroker_.Stroke({width}, path, stroke_);
    for (const stroke::StrokeQuad& q : stroke_) {
      contour_ = q.Contour;
      Split<true>(t.Transform(q.Quad.From), t.Transform(q.Quad.Ctrl), t.Transform(q.Quad.To));
    }
  } else if (outline) {
    DecodeOutline<true>(t, path);
  }
  CloseRun(size_);
  return {{start, size_ - start}, bounds_};
}

TransformedRect QuadSplitter::BoundsForTransformedRect(const image::Rectangle& r, const f32::Affine2D& t) {
  if (t == f32::AffineId()) return {{}, r, {}};
  const Point c[4] = {t.Transform(f32::FPt(r.Min)), t.Transform(f32::FPt({r.Max.X, r.Min.Y})),
                      t.Transform(f32::FPt(r.Max)), t.Transform(f32::FPt({r.Min.X, r.Max.Y}))};
  constexpr float kMaxFloat = 3.4028235e38f;
  Point min{kMaxFloat, kMaxFloat}, max{-kMaxFloat, -kMaxFloat};
  bool finite = true;
  for (const Point& p : c) {
    Lower(min.X, p.X);
    Lower(min.Y, p.Y);
    Raise(max.X, p.X);
    Raise(max.Y, p.Y);
    finite = finite && std::isfinite(p.X) && std::isfinite(p.Y);
  }

  const size_t start = size_;
  std::byte* dst = Grow(4 * kQuadSize);
  for (int i = 0; i < 4; ++i) {
    Point a = c[i], b = c[(i + 1) % 4];
    gpu::EncodeQuadTo(std::span<std::byte, kQuadSize>(dst + i * kQuadSize, kQuadSize), 0, a, stroke::Midpoint(a, b), b);
  }
  std::span<std::byte> quads = std::span(verts_).subspan(start, 4 * kQuadSize);
  FillMaxY(quads);

  // The corners in the unit square of their box; the affine map from the rectangle's own unit
  // square onto them, inverted.
  auto unit = [&](Point p) { return Point{(p.X - min.X) / (max.X - min.X), (p.Y - min.Y) / (max.Y - min.Y)}; };
  Point p1 = unit(c[1]), p2 = unit(c[2]), p3 = unit(c[3]);
  Point s = p2.Sub(p3);
  f32::Affine2D partial =
      f32::NewAffine2D(s.X, p2.X - p1.X, p1.X - s.X, s.Y, p2.Y - p1.Y, p1.Y - s.Y).Invert();

  TransformedRect out{{start, quads.size()}, RoundOut({min, max}), partial};
  // A rectangle that the transform flattens to a line or a point, or throws out of the float
  // range, covers nothing: its bounds are empty and the material gets no NaN transform.
  for (float e : partial.Elems()) finite = finite && std::isfinite(e);
  if (!finite) {
    out.bounds = {};
    out.partial = {};
  }
  return out;
}

}  // namespace teglo::gpu
