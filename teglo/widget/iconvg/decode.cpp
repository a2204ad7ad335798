// The IconVG decoder: the header, the metadata and the instruction stream.
#include <bit>
#include <cmath>
#include <numbers>
#include <optional>

#include "teglo/base/le.h"
#include "teglo/widget/iconvg/iconvg.h"

namespace teglo::widget::iconvg {

namespace {

// ReadMetadata compares the first four bytes of the data with these and fails with "invalid magic
// identifier" on any difference or when fewer than four bytes exist.
constexpr uint8_t kMagic[4] = {0x89, 'I', 'V', 'G'};
// Metadata chunk identifiers; ReadMetadata requires chunks in strictly increasing identifier
// order, so a view box chunk must come before a suggested palette chunk.
constexpr uint32_t kMidViewBox = 0;
constexpr uint32_t kMidSuggestedPalette = 1;

// Prefixes every message, so a caller sees texts such as "iconvg: truncated metadata".
Error Malformed(std::string_view what) { return Error("iconvg: " + std::string(what)); }

// A cursor over the data; every read fails cleanly at the end.
class Reader {
 public:
  // Holds a view of the caller's bytes without copying them, so the data must outlive the reader.
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}

  bool Empty() const { return pos_ >= d_.size(); }
  size_t Pos() const { return pos_; }

  std::optional<uint8_t> Byte() {
    if (pos_ >= d_.size()) return std::nullopt;
    return d_[pos_++];
  }
  // pos_ never passes d_.size(), because every advance is checked first, so the subtraction cannot
  // wrap and comparing the remaining length avoids overflowing pos_ + n.
  std::optional<std::span<const uint8_t>> Bytes(size_t n) {
    if (d_.size() - pos_ < n) return std::nullopt;
    auto s = d_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // The three variable-length forms share their length rule: bit 0 clear, one byte; bits 01,
  // two bytes; bits 11, four bytes (little-endian).
  struct Raw {
    uint32_t v;
    int len;
  };
  // Returns the little-endian value with its tag bits still in place; each caller strips them. For
  // example, the bytes 0x21 0x03 have bit 0 set and bit 1 clear, so two bytes are read and v is
  // 0x0321.
  std::optional<Raw> Var() {
    if (pos_ >= d_.size()) return std::nullopt;
    const uint8_t b = d_[pos_];
    if ((b & 1) == 0) {
      ++pos_;
      return Raw{b, 1};
    }
    if ((b & 2) == 0) {
      auto s = Bytes(2);
      if (!s) return std::nullopt;
      return Raw{uint32_t{(*s)[0]} | uint32_t{(*s)[1]} << 8, 2};
    }
    auto s = Bytes(4);
    if (!s) return std::nullopt;
    return Raw{le::U32(s->data()), 4};
  }

  // One byte holds 7 bits, two bytes 14 bits, four bytes 30 bits. Continuing the example, 0x0321
  // >> 2 gives 200, and a single byte 0x0a gives 5.
  std::optional<uint32_t> Natural() {
    auto r = Var();
    if (!r) return std::nullopt;
    return r->len == 1 ? r->v >> 1 : r->v >> 2;
  }
  // The four-byte form is a float32 whose two lowest mantissa bits carry the tag, so they are
  // cleared; shorter forms are whole numbers converted to float.
  std::optional<float> Real() {
    auto r = Var();
    if (!r) return std::nullopt;
    if (r->len == 4) return std::bit_cast<float>(r->v & ~3u);
    return static_cast<float>(r->len == 1 ? r->v >> 1 : r->v >> 2);
  }
  // One byte gives whole numbers from -64 to 63 (byte 0x80 decodes to 0); two bytes give multiples
  // of 1/64 in [-128, 128), e.g. a stored 8192 + 96 decodes to 1.5; four bytes are a float.
  std::optional<float> Coordinate() {
    auto r = Var();
    if (!r) return std::nullopt;
    switch (r->len) {
      case 1:
        return static_cast<float>(static_cast<int32_t>(r->v >> 1) - 64);
      case 2:
        return static_cast<float>(static_cast<int32_t>(r->v >> 2) - 128 * 64) / 64;
      default:
        return std::bit_cast<float>(r->v & ~3u);
    }
  }
  // One byte gives n/120 and two bytes n/15120, so byte 0x3c (n = 30) decodes to 0.25.
  std::optional<float> ZeroToOne() {
    auto r = Var();
    if (!r) return std::nullopt;
    switch (r->len) {
      case 1:
        return static_cast<float>(r->v >> 1) / 120;
      case 2:
        return static_cast<float>(r->v >> 2) / 15120;
      default:
        return std::bit_cast<float>(r->v & ~3u);
    }
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

// The five levels of a channel in one-byte colours.
constexpr uint8_t kLevels[5] = {0x00, 0x40, 0x80, 0xc0, 0xff};

// A one-byte colour: 125 direct colours, three greys, or an entry of the palette or the colour
// registers.
std::optional<image::RGBA> OneByteColor(uint8_t b, const Palette* palette, const Palette* creg) {
  // The byte's base-5 digits pick red, green and blue levels: b = 38 gives 38/25 = 1, (38/5) % 5 =
  // 2 and 38 % 5 = 3, so {0x40, 0x80, 0xc0, 0xff}.
  if (b < 125) return image::RGBA{kLevels[b / 25], kLevels[(b / 5) % 5], kLevels[b % 5], 0xff};
  // The greys are premultiplied, so alpha equals each channel; byte 127 is fully transparent.
  if (b == 125) return image::RGBA{0xc0, 0xc0, 0xc0, 0xc0};
  if (b == 126) return image::RGBA{0x80, 0x80, 0x80, 0x80};
  if (b == 127) return image::RGBA{0, 0, 0, 0};
  // Bytes 128..191 index the palette by b - 128 and bytes 192..255 index the colour registers by b
  // - 192, both in 0..63; a null table makes these bytes fail.
  if (b < 192) {
    if (palette == nullptr) return std::nullopt;
    return (*palette)[b - 128];
  }
  if (creg == nullptr) return std::nullopt;
  return (*creg)[b - 192];
}

// Two bytes give four bits per channel, each nibble widened by × 0x11 (0xa becomes 0xaa); three
// bytes are opaque RGB; four bytes are RGBA. A short read yields nullopt.
std::optional<image::RGBA> DirectColor(Reader& r, int len) {
  auto s = r.Bytes(static_cast<size_t>(len));
  if (!s) return std::nullopt;
  const auto& b = *s;
  switch (len) {
    case 2:
      return image::RGBA{static_cast<uint8_t>((b[0] >> 4) * 0x11), static_cast<uint8_t>((b[0] & 0xf) * 0x11),
                         static_cast<uint8_t>((b[1] >> 4) * 0x11), static_cast<uint8_t>((b[1] & 0xf) * 0x11)};
    case 3:
      return image::RGBA{b[0], b[1], b[2], 0xff};
    default:
      return image::RGBA{b[0], b[1], b[2], b[3]};
  }
}

// In premultiplied form no colour channel can exceed alpha; a path whose colour breaks this is
// refused.
bool ValidPremultiplied(image::RGBA c) { return c.R <= c.A && c.G <= c.A && c.B <= c.A; }
// Gradients are encoded as colours that no premultiplied colour can be.
bool IsGradient(image::RGBA c) { return c.A == 0 && (c.B & 0x80) != 0; }

// An SVG elliptic arc from p0 to p1 as cubic curves of at most a quarter turn each (the centre
// parameterisation of the SVG implementation notes, radii scaled up when they cannot reach).
void ArcToCubics(Destination& dst, f32::Point p0, f32::Point radii, float rotation_turns, bool large_arc,
                 bool sweep, f32::Point p1) {
  // Only the radii's magnitudes matter, so negative radii behave like positive ones.
  double rx = std::fabs(radii.X), ry = std::fabs(radii.Y);
  // Identical end points draw nothing, not even a line.
  if (p0 == p1) return;
  // A zero or non-finite radius cannot bound an ellipse, so the arc becomes a straight line to p1.
  if (rx == 0 || ry == 0 || !std::isfinite(rx) || !std::isfinite(ry)) {
    dst.LineTo(p1);
    return;
  }
  // The rotation arrives in turns (a zero-to-one value) and is converted to radians.
  const double phi = static_cast<double>(rotation_turns) * 2 * std::numbers::pi;
  const double cos_phi = std::cos(phi), sin_phi = std::sin(phi);
  // Half the chord, rotated into the ellipse's unrotated frame, gives (x1p, y1p).
  const double dx2 = (static_cast<double>(p0.X) - p1.X) / 2, dy2 = (static_cast<double>(p0.Y) - p1.Y) / 2;
  const double x1p = cos_phi * dx2 + sin_phi * dy2;
  const double y1p = -sin_phi * dx2 + cos_phi * dy2;
  // lambda > 1 means the ellipse is too small to pass through both points; scaling both radii by
  // √lambda makes it just reach them. Example: p0 (0, 0), p1 (4, 0), radii 1, no rotation: x1p =
  // -2, lambda = 4, radii become 2.
  const double lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
  if (lambda > 1) {
    const double s = std::sqrt(lambda);
    rx *= s;
    ry *= s;
  }
  const double num = rx * rx * ry * ry - rx * rx * y1p * y1p - ry * ry * x1p * x1p;
  const double den = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
  // Clamping at zero absorbs rounding that leaves num slightly negative after scaling. In the
  // example num = 16 - 0 - 16 = 0, so coef = 0 and the centre is the chord's midpoint (2, 0).
  double coef = den == 0 ? 0 : std::sqrt(std::max(0.0, num / den));
  // Two centres fit the radii; the flags pick one by the sign of coef.
  if (large_arc == sweep) coef = -coef;
  const double cxp = coef * rx * y1p / ry;
  const double cyp = -coef * ry * x1p / rx;
  const double cx = cos_phi * cxp - sin_phi * cyp + (static_cast<double>(p0.X) + p1.X) / 2;
  const double cy = sin_phi * cxp + cos_phi * cyp + (static_cast<double>(p0.Y) + p1.Y) / 2;
  auto angle = [](double ux, double uy, double vx, double vy) {
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  const double ux = (x1p - cxp) / rx, uy = (y1p - cyp) / ry;
  const double vx = (-x1p - cxp) / rx, vy = (-y1p - cyp) / ry;
  const double theta1 = angle(1, 0, ux, uy);
  // theta1 is the start angle and dtheta the signed sweep; in the example theta1 = π and dtheta =
  // π.
  double dtheta = angle(ux, uy, vx, vy);
  // A clear sweep flag needs a decreasing angle and a set one an increasing angle, so the sweep is
  // moved by a full turn when its sign disagrees; in the example with sweep clear, dtheta becomes
  // -π.
  if (!sweep && dtheta > 0) dtheta -= 2 * std::numbers::pi;
  if (sweep && dtheta < 0) dtheta += 2 * std::numbers::pi;
  // Each cubic spans at most a quarter turn; the small tolerance keeps an exact quarter turn from
  // splitting into two because of rounding. In the example |dtheta| = π gives two segments.
  const int n = std::max(1, static_cast<int>(std::ceil(std::fabs(dtheta) / (std::numbers::pi / 2) - 1e-9)));
  const double step = dtheta / n;
  // Control points lie along the tangents at distance k times the derivative; for a quarter turn k
  // is about 0.5523.
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  // Position and derivative on the rotated ellipse at angle t, in double precision.
  auto point = [&](double t) {
    return std::pair{cos_phi * rx * std::cos(t) - sin_phi * ry * std::sin(t) + cx,
                     sin_phi * rx * std::cos(t) + cos_phi * ry * std::sin(t) + cy};
  };
  auto deriv = [&](double t) {
    return std::pair{-cos_phi * rx * std::sin(t) - sin_phi * ry * std::cos(t),
                     -sin_phi * rx * std::sin(t) + cos_phi * ry * std::cos(t)};
  };
  double t = theta1;
  for (int i = 0; i < n; ++i) {
    const double t2 = t + step;
    auto [ax, ay] = point(t);
    auto [bx, by] = point(t2);
    auto [dax, day] = deriv(t);
    auto [dbx, dby] = deriv(t2);
    // The last segment ends on p1 itself, so trigonometric rounding leaves no gap before the next
    // command.
    const f32::Point end = i == n - 1 ? p1 : f32::Point{static_cast<float>(bx), static_cast<float>(by)};
    dst.CubeTo({static_cast<float>(ax + k * dax), static_cast<float>(ay + k * day)},
               {static_cast<float>(bx - k * dbx), static_cast<float>(by - k * dby)}, end);
    t = t2;
  }
}

}  // namespace

// Every entry is opaque black; entries a suggested palette does not set keep this colour.
Palette DefaultPalette() {
  Palette p;
  p.fill(image::RGBA{0, 0, 0, 0xff});
  return p;
}

namespace {

// On success the reader stands on the first instruction, which Decode relies on. Each chunk is a
// length, then an identifier and its payload.
Result<Metadata> ReadMetadata(Reader& r) {
  auto magic = r.Bytes(4);
  if (!magic || !std::equal(magic->begin(), magic->end(), kMagic))
    return Fail(Malformed("invalid magic identifier"));
  Metadata m;
  m.Palette = DefaultPalette();
  auto count = r.Natural();
  if (!count) return Fail(Malformed("truncated metadata"));
  // Comparing with the previous identifier rejects both reordered and repeated chunks.
  std::optional<uint32_t> last_mid;
  for (uint32_t i = 0; i < *count; ++i) {
    auto len = r.Natural();
    if (!len) return Fail(Malformed("truncated metadata"));
    // The position is taken after the length but before the identifier, so the length covers the
    // identifier and payload, as checked after the switch.
    const size_t start = r.Pos();
    auto mid = r.Natural();
    if (!mid) return Fail(Malformed("truncated metadata"));
    if (last_mid && *mid <= *last_mid) return Fail(Malformed("metadata chunks out of order"));
    last_mid = mid;
    switch (*mid) {
      case kMidViewBox: {
        // Each initialiser in a declaration is sequenced before the next, so the four values are
        // read in the order x0, y0, x1, y1.
        auto x0 = r.Coordinate(), y0 = r.Coordinate(), x1 = r.Coordinate(), y1 = r.Coordinate();
        if (!x0 || !y0 || !x1 || !y1) return Fail(Malformed("truncated metadata"));
        // A box without width or height (or not finite) has no aspect ratio to draw with.
        const float dx = *x1 - *x0, dy = *y1 - *y0;
        // The negated comparisons also reject NaN. A box from x 5 to 5 has dx = 0 and fails here.
        if (!(dx > 0) || !(dy > 0) || !std::isfinite(dx) || !std::isfinite(dy))
          return Fail(Malformed("invalid view box"));
        m.ViewBox = {{*x0, *y0}, {*x1, *y1}};
        break;
      }
      case kMidSuggestedPalette: {
        auto b = r.Byte();
        if (!b) return Fail(Malformed("truncated metadata"));
        // The low six bits hold the colour count minus one (1 to 64) and the top two bits the
        // bytes per colour minus one; 0xc3 means four colours of four bytes each.
        const int n = (*b & 0x3f) + 1;
        const int len = (*b >> 6) + 1;
        for (int j = 0; j < n; ++j) {
          std::optional<image::RGBA> c;
          if (len == 1) {
            auto cb = r.Byte();
            // A suggested palette names colours directly: no palette or register exists yet.
            if (cb) c = OneByteColor(*cb, nullptr, nullptr);
          } else {
            c = DirectColor(r, len);
          }
          if (!c) return Fail(Malformed("invalid suggested palette"));
          // j stays below 64 because n is at most 64.
          m.Palette[static_cast<size_t>(j)] = *c;
        }
        break;
      }
      default:
        // An unknown chunk fails the whole decode rather than being skipped.
        return Fail(Malformed("unsupported metadata identifier"));
    }
    // The chunk must consume exactly its declared length.
    if (r.Pos() - start != *len) return Fail(Malformed("metadata chunk length mismatch"));
  }
  return m;
}

}  // namespace

// Reads only the header and metadata; the instructions after them are not examined.
Result<Metadata> DecodeMetadata(std::span<const uint8_t> data) {
  Reader r(data);
  return ReadMetadata(r);
}

// After the metadata, reads styling opcodes until the data ends; each path-start opcode enters
// drawing mode, whose calls go to dst until 0xe1. On an error, dst may already have received
// earlier paths.
Status Decode(Destination& dst, std::span<const uint8_t> data, const DecodeOptions& options) {
  Reader r(data);
  Metadata m = TEGLO_TRY(ReadMetadata(r));
  // A palette in the options replaces the file's suggested one for one-byte colour lookups and the
  // initial registers.
  const Palette palette = options.Palette != nullptr ? *options.Palette : m.Palette;
  dst.Reset(m);
  // Height is read after Reset and compared with the level-of-detail range of each path.
  const float height = dst.Height();

  // The colour registers start as a copy of the palette.
  Palette creg = palette;
  std::array<float, 64> nreg{};
  // Both selectors stay in 0..63 and every register index is taken modulo 64.
  uint32_t csel = 0, nsel = 0;
  // The default range [0, ∞) draws every path for any non-negative height.
  float lod0 = 0, lod1 = std::numeric_limits<float>::infinity();
  const Error truncated = Malformed("truncated instructions");

  // The data may end only between paths; ending inside a path fails as truncated.
  while (!r.Empty()) {
    // Styling mode.
    const uint8_t op = *r.Byte();
    // 0x00..0x3f select the colour register and 0x40..0x7f the number register.
    if (op < 0x40) {
      csel = op & 0x3f;
      continue;
    }
    if (op < 0x80) {
      nsel = op & 0x3f;
      continue;
    }
    if (op < 0xc0 && op != 0xc7) {
      // Register writes: the low three bits are the adjustment; 7 means the selected register,
      // with the selector moving on afterwards.
      const uint32_t adj = (op & 7) == 7 ? 0 : op & 7;
      const bool incr = (op & 7) == 7;
      // 0x80..0xa7 write colours in blocks of eight: one-byte colour, two-, three- and four-byte
      // direct colours, then a blend.
      if (op < 0xa8) {
        std::optional<image::RGBA> c;
        switch ((op - 0x80) >> 3) {
          case 0: {
            auto b = r.Byte();
            if (b) c = OneByteColor(*b, &palette, &creg);
            break;
          }
          case 1:
            c = DirectColor(r, 2);
            break;
          case 2:
            c = DirectColor(r, 3);
            break;
          case 3:
            c = DirectColor(r, 4);
            break;
          default: {
            auto t = r.Byte(), b0 = r.Byte(), b1 = r.Byte();
            if (!t || !b0 || !b1) return Fail(truncated);
            // Both tables are non-null here, so OneByteColor returns a colour for every byte.
            auto c0 = OneByteColor(*b0, &palette, &creg), c1 = OneByteColor(*b1, &palette, &creg);
            auto mix = [&](uint8_t x, uint8_t y) {
              // A rounded weighted mean: t = 0 gives x, t = 255 gives y, and t = 128 with x = 0, y
              // = 255 gives (32640 + 128) / 255 = 128.
              return static_cast<uint8_t>(((255u - *t) * x + uint32_t{*t} * y + 128) / 255);
            };
            c = image::RGBA{mix(c0->R, c1->R), mix(c0->G, c1->G), mix(c0->B, c1->B), mix(c0->A, c1->A)};
            break;
          }
        }
        if (!c) return Fail(truncated);
        // The index wraps, so csel 0 with adjustment 1 writes register 63.
        creg[(csel - adj) & 63] = *c;
        if (incr) csel = (csel + 1) & 63;
      } else {
        std::optional<float> v;
        if (op < 0xb0) {
          v = r.Real();
        } else if (op < 0xb8) {
          v = r.Coordinate();
        } else {
          v = r.ZeroToOne();
        }
        if (!v) return Fail(truncated);
        nreg[(nsel - adj) & 63] = *v;
        if (incr) nsel = (nsel + 1) & 63;
      }
      continue;
    }
    // Sets the height range [lod0, lod1) for the paths that follow.
    if (op == 0xc7) {
      auto a = r.Real(), b = r.Real();
      if (!a || !b) return Fail(truncated);
      lod0 = *a;
      lod1 = *b;
      continue;
    }
    // 0xc8..0xff are reserved here; 0xc0..0xc6 start a path.
    if (op > 0xc7) return Fail(Malformed("reserved styling opcode"));

    // Start of a path: its colour, its first point, then drawing mode until "end path".
    const image::RGBA color = creg[(csel - (op & 7)) & 63];
    // Checked before validity because a gradient, having zero alpha and a high blue channel, would
    // also fail the premultiplied check and get the less specific message.
    if (IsGradient(color)) return Fail(Error("iconvg: gradient paint is not supported"));
    if (!ValidPremultiplied(color)) return Fail(Malformed("invalid colour"));
    auto x = r.Coordinate(), y = r.Coordinate();
    if (!x || !y) return Fail(truncated);
    const bool draw = lod0 <= height && height < lod1;
    // Paths outside the level of detail are read but not drawn.
    struct Skip final : Destination {
      void Reset(const Metadata&) override {}
      float Height() const override { return 0; }
      Status StartPath(image::RGBA, f32::Point) override { return {}; }
      void MoveTo(f32::Point) override {}
      void LineTo(f32::Point) override {}
      void QuadTo(f32::Point, f32::Point) override {}
      void CubeTo(f32::Point, f32::Point, f32::Point) override {}
      void ClosePath() override {}
      Status EndPath() override { return {}; }
    } skip;
    // Skipped paths still pass through the same parsing, so they fail with the same errors as
    // drawn ones.
    Destination& out = draw ? dst : skip;
    f32::Point pen{*x, *y};
    TEGLO_TRY(out.StartPath(color, pen));
    // The last control point, for the smooth forms, and the kind of curve it belongs to.
    enum class Last { kOther, kQuad, kCube } last = Last::kOther;
    // ctrl starts at the pen, so a smooth curve after anything but its own kind uses the pen as
    // its reflected control.
    f32::Point ctrl = pen;
    bool ended = false;
    while (!ended) {
      auto opb = r.Byte();
      if (!opb) return Fail(truncated);
      const uint8_t d = *opb;
      // Relative values are offsets from the given pen component.
      auto coord = [&](bool rel, float base) -> std::optional<float> {
        auto v = r.Coordinate();
        if (!v) return std::nullopt;
        return rel ? base + *v : *v;
      };
      // Both components of a relative point are offsets from the pen as it stood before this
      // point.
      auto point = [&](bool rel) -> std::optional<f32::Point> {
        auto px = coord(rel, pen.X);
        auto py = coord(rel, pen.Y);
        if (!px || !py) return std::nullopt;
        return f32::Point{*px, *py};
      };
      // 0x00..0x1f are absolute and 0x20..0x3f relative; the low five bits hold the segment count
      // minus one (1 to 32), and each relative point is offset from the previous end point.
      if (d < 0x40) {  // L, l
        const bool rel = d >= 0x20;
        for (int i = 0, n = (d & 0x1f) + 1; i < n; ++i) {
          auto p = point(rel);
          if (!p) return Fail(truncated);
          out.LineTo(*p);
          pen = *p;
        }
        last = Last::kOther;
      } else if (d < 0xc0) {
        // Four groups of 32 opcodes; bit 4 marks relative points and the low four bits hold the
        // count minus one (1 to 16).
        const int n = (d & 0x0f) + 1;
        const bool rel = (d & 0x10) != 0;
        const int kind = (d - 0x40) >> 5;  // 0 smooth quad, 1 quad, 2 smooth cube, 3 cube
        for (int i = 0; i < n; ++i) {
          switch (kind) {
            case 0: {
              // The previous quad control is reflected through the pen: pen (10, 10) and control
              // (8, 6) give (12, 14).
              const f32::Point c =
                  last == Last::kQuad ? f32::Point{2 * pen.X - ctrl.X, 2 * pen.Y - ctrl.Y} : pen;
              auto p = point(rel);
              if (!p) return Fail(truncated);
              out.QuadTo(c, *p);
              ctrl = c;
              pen = *p;
              last = Last::kQuad;
              break;
            }
            case 1: {
              auto c = point(rel);
              auto p = point(rel);
              if (!c || !p) return Fail(truncated);
              out.QuadTo(*c, *p);
              ctrl = *c;
              pen = *p;
              last = Last::kQuad;
              break;
            }
            case 2: {
              // Only a previous cubic's second control point is reflected; otherwise the first
              // control is the pen.
              const f32::Point c0 =
                  last == Last::kCube ? f32::Point{2 * pen.X - ctrl.X, 2 * pen.Y - ctrl.Y} : pen;
              auto c1 = point(rel);
              auto p = point(rel);
              if (!c1 || !p) return Fail(truncated);
              out.CubeTo(c0, *c1, *p);
              ctrl = *c1;
              pen = *p;
              last = Last::kCube;
              break;
            }
            default: {
              auto c0 = point(rel);
              auto c1 = point(rel);
              auto p = point(rel);
              if (!c0 || !c1 || !p) return Fail(truncated);
              out.CubeTo(*c0, *c1, *p);
              ctrl = *c1;
              pen = *p;
              last = Last::kCube;
              break;
            }
          }
        }
      } else if (d < 0xe0) {  // A, a
        // 0xc0..0xcf are absolute and 0xd0..0xdf relative, up to 16 arcs; the radii are never
        // offset by the pen.
        const bool rel = d >= 0xd0;
        for (int i = 0, n = (d & 0x0f) + 1; i < n; ++i) {
          auto rx = r.Coordinate(), ry = r.Coordinate();
          auto rot = r.ZeroToOne();
          auto flags = r.Natural();
          auto p = point(rel);
          if (!rx || !ry || !rot || !flags || !p) return Fail(truncated);
          // Bit 0 of the flags is the large-arc flag and bit 1 the sweep flag.
          ArcToCubics(out, pen, {*rx, *ry}, *rot, (*flags & 1) != 0, (*flags & 2) != 0, *p);
          pen = *p;
        }
        last = Last::kOther;
      } else {
        switch (d) {
          // The only way back to styling mode; the path is closed before it ends.
          case 0xe1:
            out.ClosePath();
            TEGLO_TRY(out.EndPath());
            ended = true;
            break;
          case 0xe2:
          // Closes the current subpath and starts another in the same path at an absolute (0xe2)
          // or relative (0xe3) point.
          case 0xe3: {
            auto p = point(d == 0xe3);
            if (!p) return Fail(truncated);
            out.ClosePath();
            out.MoveTo(*p);
            pen = *p;
            break;
          }
          case 0xe6:
          // 0xe6 and 0xe7 are horizontal lines, absolute and relative; 0xe8 and 0xe9 are vertical
          // ones.
          case 0xe7: {
            auto v = coord(d == 0xe7, pen.X);
            if (!v) return Fail(truncated);
            pen.X = *v;
            out.LineTo(pen);
            break;
          }
          case 0xe8:
          case 0xe9: {
            auto v = coord(d == 0xe9, pen.Y);
            if (!v) return Fail(truncated);
            pen.Y = *v;
            out.LineTo(pen);
            break;
          }
          // 0xe0, 0xe4, 0xe5 and 0xea..0xff fail the decode.
          default:
            return Fail(Malformed("reserved drawing opcode"));
        }
        last = Last::kOther;
      }
      // After a line, arc or close, ctrl follows the pen, so a later smooth curve reflects nothing
      // stale.
      if (!ended && last == Last::kOther) ctrl = pen;
    }
  }
  (void)nreg;
  return {};
}

}  // namespace teglo::widget::iconvg
