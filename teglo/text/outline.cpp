// Glyph outlines: one clip path from the outlines of a run of laid-out glyphs.
#include <hb-ot.h>
#include <hb.h>

#include <initializer_list>
#include <vector>

#include "teglo/op/clip/clip.h"
#include "teglo/text/shaper_impl.h"

namespace teglo::text {
namespace {

// HarfBuzz's drawing callbacks collect the segments of one glyph, in font units, y up. The close
// callback is left out: a path's contours are closed when the next one starts and at its end.
template <int Kind>
void Push(void* data, std::initializer_list<float> pts) {
  // Each segment is stored as seven floats, its kind and then six coordinate slots padded with
  // zeros, so Shape can step through the vector in strides of 7 whatever the kind; a line to (10,
  // 20) adds {1, 10, 20, 0, 0, 0, 0}.
  auto& segs = *static_cast<std::vector<float>*>(data);
  segs.push_back(static_cast<float>(Kind));
  float p[6] = {};
  size_t i = 0;
  for (float v : pts) p[i++] = v;
  segs.insert(segs.end(), p, p + 6);
}

void MoveTo(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) { Push<0>(data, {x, y}); }
void LineTo(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) { Push<1>(data, {x, y}); }
void QuadTo(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x, float y, void*) {
  Push<2>(data, {cx, cy, x, y});
}
void CubeTo(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float c0x, float c0y, float c1x, float c1y, float x,
            float y, void*) {
  Push<3>(data, {c0x, c0y, c1x, c1y, x, y});
}

hb_draw_funcs_t* DrawFuncs() {
  // The callback table is built once, on the first call, and made immutable; it carries no user
  // data, since the vector to fill is passed with each hb_font_get_glyph_shape call.
  static hb_draw_funcs_t* const funcs = [] {
    hb_draw_funcs_t* f = hb_draw_funcs_create();
    hb_draw_funcs_set_move_to_func(f, MoveTo, nullptr, nullptr);
    hb_draw_funcs_set_line_to_func(f, LineTo, nullptr, nullptr);
    hb_draw_funcs_set_quadratic_to_func(f, QuadTo, nullptr, nullptr);
    hb_draw_funcs_set_cubic_to_func(f, CubeTo, nullptr, nullptr);
    hb_draw_funcs_make_immutable(f);
    return f;
  }();
  return funcs;
}

}  // namespace

hb_font_t* ShaperImpl::UnitFont(FaceEntry& e) {
  // Created lazily and kept with the face; hb_font_create scales to the face's units per em, so
  // outlines arrive in font units and Shape scales them itself for each glyph's ppem.
  if (!e.unit_font) e.unit_font.reset(hb_font_create(e.face->ShapingFace()));
  return e.unit_font.get();
}

op::clip::PathSpec ShaperImpl::Shape(op::Ops& o, std::span<const Glyph> run) {
  op::clip::Path path;
  path.Begin(o);
  // One member buffer serves every glyph of every call; it is cleared before each glyph, so only
  // its capacity carries over.
  std::vector<float>& segs = outline_;
  // Positions are taken from the run's first glyph, the same relative positions GlyphLRU keys on,
  // so a cached path fits the run at any X; a skipped bitmap glyph first in the run still sets
  // this origin.
  const Fixed x0 = run.empty() ? Fixed{} : run[0].X;
  for (const Glyph& g : run) {
    const GlyphIDParts id = UnpackGlyphID(g.ID);
    // Glyphs of an unknown or empty face, and bitmap glyphs, add nothing to the path.
    if (id.face >= faces_.size() || !faces_[id.face].face) continue;
    if (IsBitmapGlyph(id.face, id.glyph)) continue;
    FaceEntry& e = faces_[id.face];
    segs.clear();
    hb_font_get_glyph_shape(UnitFont(e), id.glyph, DrawFuncs(), &segs);
    if (segs.empty()) continue;
    // Font units to pixels: at 16 ppem in a 2048-unit face, one unit is 16 / 2048 = 0.0078125 px.
    const float scale = id.ppem.Float() / static_cast<float>(hb_face_get_upem(e.face->ShapingFace()));
    // The glyph is drawn at its X minus its x offset and at minus its y offset; in at, font y
    // points up and path y down, so y is subtracted.
    const f32::Point origin{(g.X - x0 - g.Offset.X).Float(), -g.Offset.Y.Float()};
    auto at = [&](const float* p) { return f32::Point{origin.X + p[0] * scale, origin.Y - p[1] * scale}; };
    // Only whole seven-float records are read, so a partial record at the end is never read.
    for (size_t i = 0; i + 7 <= segs.size(); i += 7) {
      const float* p = &segs[i + 1];
      switch (static_cast<int>(segs[i])) {
        case 0:
          path.MoveTo(at(p));
          break;
        case 1:
          path.LineTo(at(p));
          break;
        case 2:
          path.QuadTo(at(p), at(p + 2));
          break;
        case 3:
          path.CubeTo(at(p), at(p + 2), at(p + 4));
          break;
      }
    }
  }
  return path.End();
}

}  // namespace teglo::text
