// Glyph outlines of a run against FreeType's decomposition of the same glyphs (the oracle), and
// the run cache in front of them.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "teglo/font/builtin/builtin.h"
#include "teglo/op/reader.h"
#include "teglo/scene/scene.h"
#include "teglo/text/lru.h"
#include "teglo/text/shaper.h"
#include "teglo/text/text_test_env.h"

namespace teglo::text {
namespace {

using f32::Point;
using io::system::kLTR;

// Every segment as (kind, points) in pixels: 1 line, 2 quadratic, 3 cubic; the closing gaps of a
// path and FreeType's moves are left out.
struct Seg {
  int kind;
  std::vector<Point> pts;  // from, controls, to
};

std::vector<Seg> PathSegments(const op::clip::PathSpec& spec) {
  std::vector<Seg> out;
  if (!spec.has_segments) return out;
  op::Ops frame;
  spec.spec.Add(frame);
  op::Reader r;
  r.Reset(frame);
  std::optional<op::EncodedOp> aux = r.Decode();
  if (!aux) return out;
  for (const scene::Segment& s : scene::Segments(aux->data.subspan(1))) {
    switch (s.cmd.Op()) {
      case scene::SegmentOp::kLine: {
        scene::Line l = scene::DecodeLine(s.cmd);
        out.push_back({1, {l.From, l.To}});
        break;
      }
      case scene::SegmentOp::kQuad: {
        scene::Quad q = scene::DecodeQuad(s.cmd);
        out.push_back({2, {q.From, q.Ctrl, q.To}});
        break;
      }
      case scene::SegmentOp::kCubic: {
        scene::Cubic c = scene::DecodeCubic(s.cmd);
        out.push_back({3, {c.From, c.Ctrl0, c.Ctrl1, c.To}});
        break;
      }
      default:
        break;
    }
  }
  return out;
}

// FreeType's outline of each glyph in font units, placed as the shaper places it: scaled by
// ppem / units per em, y flipped, at the glyph's X from the run's first glyph minus its x offset,
// and at minus its y offset.
struct Oracle {
  std::vector<Seg>* out;
  Point origin;
  float scale;
  Point pen;
  Point At(const FT_Vector* v) const {
    return {origin.X + static_cast<float>(v->x) * scale, origin.Y - static_cast<float>(v->y) * scale};
  }
};

int OMove(const FT_Vector* to, void* user) {
  auto* o = static_cast<Oracle*>(user);
  o->pen = o->At(to);
  return 0;
}
int OLine(const FT_Vector* to, void* user) {
  auto* o = static_cast<Oracle*>(user);
  Point p = o->At(to);
  if (p != o->pen) o->out->push_back({1, {o->pen, p}});
  o->pen = p;
  return 0;
}
int OConic(const FT_Vector* c, const FT_Vector* to, void* user) {
  auto* o = static_cast<Oracle*>(user);
  Point p = o->At(to);
  o->out->push_back({2, {o->pen, o->At(c), p}});
  o->pen = p;
  return 0;
}
int OCubic(const FT_Vector* c0, const FT_Vector* c1, const FT_Vector* to, void* user) {
  auto* o = static_cast<Oracle*>(user);
  Point p = o->At(to);
  o->out->push_back({3, {o->pen, o->At(c0), o->At(c1), p}});
  o->pen = p;
  return 0;
}

std::vector<Seg> FreeTypeSegments(FT_Library lib, const std::string& file, std::span<const Glyph> run,
                                  std::optional<Fixed> x0 = std::nullopt) {
  std::vector<Seg> out;
  FT_Face face = nullptr;
  EXPECT_EQ(FT_New_Face(lib, file.c_str(), 0, &face), 0);
  FT_Outline_Funcs funcs{OMove, OLine, OConic, OCubic, 0, 0};
  for (const Glyph& g : run) {
    GlyphIDParts id = UnpackGlyphID(g.ID);
    if (FT_Load_Glyph(face, id.glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
    if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) continue;
    Oracle o{&out, {(g.X - x0.value_or(run[0].X) - g.Offset.X).Float(), -g.Offset.Y.Float()},
             id.ppem.Float() / static_cast<float>(face->units_per_EM), {}};
    FT_Outline_Decompose(&face->glyph->outline, &funcs, &o);
  }
  FT_Done_Face(face);
  return out;
}


// FreeType computes the implied on-curve points of quadratic outlines in whole font units, HarfBuzz
// exactly: they may differ by half a unit.
float Tolerance(int px) { return 0.51f * static_cast<float>(px) / 2048.0f + 1e-4f; }

void ExpectSame(const std::vector<Seg>& got, const std::vector<Seg>& want, const std::string& what, float tol) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].kind, want[i].kind) << what << " segment " << i;
    for (size_t k = 0; k < got[i].pts.size(); ++k) {
      EXPECT_NEAR(got[i].pts[k].X, want[i].pts[k].X, tol) << what << " segment " << i << " point " << k;
      EXPECT_NEAR(got[i].pts[k].Y, want[i].pts[k].Y, tol) << what << " segment " << i << " point " << k;
    }
  }
}

TEST(OutlineTest, RunOutlinesEqualFreeTypeOutlines) {
  FT_Library lib = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  Shaper s = NewShaper(NoSystemFonts(), WithCollection(font::builtin::Regular()));
  const std::string dejavu = std::string(testing::kDejaVuDir) + "DejaVuSans.ttf";
  for (int px : {9, 16, 37}) {
    for (const std::string& text : {std::string("Hello, world"), std::string("\xD7\xA9\xD6\xB8\xD7\x81\xD7\x9C\xD7\x95\xD6\xB9\xD7\x9D"),
                                    std::string("fi office 0123")}) {
      std::string what = text + " at " + std::to_string(px);
      Parameters p;
      p.PxPerEm = Fixed::FromInt(px);
      p.MaxWidth = 10000;
      p.Locale = {"en", kLTR};
      std::vector<Glyph> run = testing::LaidOutGlyphs(s, p, text);
      ASSERT_FALSE(run.empty());
      ExpectSame(PathSegments(s.Shape(run)), FreeTypeSegments(lib, dejavu, run), what, Tolerance(px));
      // A run from the middle: placed from its own first glyph.
      std::span<const Glyph> tail(run.begin() + 2, run.end());
      ExpectSame(PathSegments(s.Shape(tail)), FreeTypeSegments(lib, dejavu, tail), what + " tail", Tolerance(px));
      // A glyph placed by an offset, as a mark is: drawn at x minus the x offset, y minus the y
      // offset.
      std::vector<Glyph> marked = run;
      marked[1].Offset = {Fixed{-150}, Fixed{230}};
      ExpectSame(PathSegments(s.Shape(marked)), FreeTypeSegments(lib, dejavu, marked), what + " offset", Tolerance(px));
    }
  }
  FT_Done_FreeType(lib);
}

TEST(OutlineTest, BitmapGlyphsAddNothingAndKeepTheRunOrigin) {
  FT_Library lib = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  // System fonts: the emoji resolves to Noto Color Emoji, whose glyphs are colour bitmaps.
  Shaper s = NewShaper(WithCollection(font::builtin::Regular()));
  Parameters p;
  p.PxPerEm = Fixed::FromInt(20);
  p.MaxWidth = 10000;
  p.Locale = {"en", kLTR};
  std::vector<Glyph> run = testing::LaidOutGlyphs(s, p, "\xF0\x9F\x9A\x80" "ab");
  ASSERT_GE(run.size(), 3u);
  ASSERT_TRUE(s.Shape(std::span<const Glyph>(run).first(1)).has_segments == false) << "the emoji has no outline";
  // The letters' outlines, placed from the emoji's X.
  std::vector<Seg> want = FreeTypeSegments(lib, std::string(testing::kDejaVuDir) + "DejaVuSans.ttf",
                                           std::span<const Glyph>(run).subspan(1), run[0].X);
  ASSERT_FALSE(want.empty());
  ExpectSame(PathSegments(s.Shape(run)), want, "emoji first", Tolerance(20));
  FT_Done_FreeType(lib);
}

TEST(OutlineTest, EmptyRunIsAnEmptyPath) {
  Shaper s = NewShaper(NoSystemFonts(), WithCollection(font::builtin::Regular()));
  op::clip::PathSpec spec = s.Shape({});
  EXPECT_FALSE(spec.has_segments);
  EXPECT_FALSE(s.Shape({}).has_segments);
}

TEST(OutlineTest, RunCacheHitsAtAnotherXAndVerifiesCollisions) {
  Shaper s = NewShaper(NoSystemFonts(), WithCollection(font::builtin::Regular()));
  Parameters p;
  p.PxPerEm = Fixed::FromInt(16);
  p.MaxWidth = 10000;
  p.Locale = {"en", kLTR};
  std::vector<Glyph> run = testing::LaidOutGlyphs(s, p, "cache me");
  op::clip::PathSpec first = s.Shape(run);
  std::vector<Glyph> moved = run;
  for (Glyph& g : moved) g.X += Fixed::FromInt(100);
  op::clip::PathSpec again = s.Shape(moved);
  EXPECT_EQ(again.spec.List(), first.spec.List()) << "the same run elsewhere hits";
  std::vector<Glyph> spaced = run;
  spaced.back().X += Fixed{1};
  EXPECT_NE(s.Shape(spaced).spec.List(), first.spec.List()) << "another spacing misses";
  std::vector<Glyph> offset = run;
  offset[1].Offset.Y = Fixed{64};
  EXPECT_NE(s.Shape(offset).spec.List(), first.spec.List()) << "other offsets miss";

  // A forced collision: two runs under one hash are told apart and the second replaces the first.
  GlyphLRU<int> cache;
  const uint64_t h = cache.Hash(run);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(cache.Hash({}), 0u);
  cache.Put(h, run, 1);
  ASSERT_NE(cache.Get(h, run), nullptr);
  EXPECT_EQ(*cache.Get(h, run), 1);
  std::vector<Glyph> other = run;
  other[0].ID += 1;
  EXPECT_EQ(cache.Get(h, other), nullptr) << "a hit counts only when the glyphs match";
  cache.Put(h, other, 2);
  EXPECT_EQ(*cache.Get(h, other), 2);
  EXPECT_EQ(cache.Get(h, run), nullptr);
  EXPECT_EQ(cache.Size(), 1u);
  // Each cache draws a seed of its own.
  GlyphLRU<int> second;
  EXPECT_NE(second.Hash(run), h);
  // The empty run has one entry for every empty run.
  cache.Put(0, {}, 7);
  EXPECT_EQ(*cache.Get(cache.Hash({}), {}), 7);
}

}  // namespace
}  // namespace teglo::text
