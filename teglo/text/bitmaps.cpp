// Bitmap glyphs of a run: one recorded macro painting their images.
#include <hb-ot.h>
#include <hb.h>

#include <optional>

#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"
#include "teglo/text/bitmap.h"
#include "teglo/text/lru.h"
#include "teglo/text/shaper_impl.h"

namespace teglo::text {

// Decoded bitmap glyphs, keyed by the whole packed GlyphID, so the same glyph in another face or
// at another ppem gets its own entry.
struct ShaperImpl::BitmapCache {
  struct Bitmap {
    op::paint::ImageOp img;
    image::Point size;
    bool drawn = false;  // false: the image did not decode, the glyph draws nothing
  };
  // A glyph whose image did not decode is cached too, with drawn false, so the decode is not tried
  // again while the entry stays in the cache.
  LRU<GlyphID, Bitmap> cache;
};

// Defined here, where BitmapCache is a complete type, so a header can hold a unique_ptr to it with
// this deleter.
void ShaperImpl::BitmapCacheDeleter::operator()(BitmapCache* c) const { delete c; }

namespace {

// The glyph's image data, from the face's sbix table or else its CBDT table; the blob, when one
// is returned, must be destroyed by the caller.
struct ImageData {
  internal::BitmapFormat format;
  std::span<const uint8_t> data;
  hb_blob_t* blob = nullptr;
};

// A view of the blob's bytes; it is only valid while the blob lives.
std::span<const uint8_t> BlobBytes(hb_blob_t* b) {
  unsigned n = 0;
  const char* d = hb_blob_get_data(b, &n);
  return {reinterpret_cast<const uint8_t*>(d), n};
}

}  // namespace

namespace {
// Looks in sbix first, then in CBDT PNG data. An sbix image points into the table blob the face
// entry keeps, so blob stays null; a CBDT image carries its own PNG blob reference, which the
// caller must destroy.
std::optional<ImageData> GlyphImage(hb_face_t* face, hb_font_t* unit_font, std::span<const uint8_t> sbix, bool cbdt,
                                    uint32_t glyph, int ppem) {
  if (!sbix.empty()) {
    if (auto img = internal::FindSbixImage(sbix, hb_face_get_glyph_count(face), glyph, ppem)) {
      return ImageData{img->format, img->data};
    }
  }
  if (cbdt) {
    // The ppem chooses the strike the PNG comes from; the unit font keeps this ppem after the
    // call.
    hb_font_set_ppem(unit_font, static_cast<unsigned>(ppem), static_cast<unsigned>(ppem));
    hb_blob_t* png = hb_ot_color_glyph_reference_png(unit_font, glyph);
    // An empty blob means this glyph has no PNG; it is still released.
    if (hb_blob_get_length(png) > 0) return ImageData{internal::BitmapFormat::kPNG, BlobBytes(png), png};
    hb_blob_destroy(png);
  }
  return std::nullopt;
}
}  // namespace

// has_sbix is below 0 until the first call, so each face entry looks the table up once. The
// shared_ptr destroys the blob with its deleter, and returned spans stay valid while e.sbix holds
// it. With no table the span is empty.
std::span<const uint8_t> ShaperImpl::SbixTable(FaceEntry& e) {
  if (e.has_sbix < 0) {
    hb_blob_t* t = hb_face_reference_table(e.face->ShapingFace(), HB_TAG('s', 'b', 'i', 'x'));
    e.has_sbix = hb_blob_get_length(t) > 0 ? 1 : 0;
    if (e.has_sbix == 1) {
      e.sbix = std::shared_ptr<const void>(t, [](const void* b) {
        hb_blob_destroy(static_cast<hb_blob_t*>(const_cast<void*>(b)));
      });
    } else {
      hb_blob_destroy(t);
    }
  }
  if (!e.sbix) return {};
  return BlobBytes(const_cast<hb_blob_t*>(static_cast<const hb_blob_t*>(e.sbix.get())));
}

// Fills out with the x bearing, the top edge, the width and the negated height, all in 26.6. For
// example, a 128-pixel-wide image in a 64 ppem strike, asked at 32 px (size.v 2048), gets a width
// of 128 × 2048 / 64 = 4096, which is 64 pixels.
bool ShaperImpl::SbixExtents(FaceEntry& e, uint32_t glyph, Fixed size, int32_t out[4]) {
  std::span<const uint8_t> sbix = SbixTable(e);
  if (sbix.empty()) return false;
  auto img = internal::FindSbixImage(sbix, hb_face_get_glyph_count(e.face->ShapingFace()), glyph, size.Round());
  // The strike's ppem is the divisor below, so a zero or negative value is refused.
  if (!img || img->strike_ppem <= 0) return false;
  std::optional<image::Point> px = internal::BitmapSize(img->format, img->data);
  if (!px) return false;
  // Image pixels at the strike's size, scaled to this size in 26.6.
  auto scaled = [&](int64_t v) {
    // The product is taken in 64 bits before the division.
    return static_cast<int32_t>(v * size.v / img->strike_ppem);
  };
  out[0] = scaled(img->origin_x);
  out[1] = scaled(px->Y + img->origin_y);
  out[2] = scaled(px->X);
  out[3] = -scaled(px->Y);
  return true;
}

// Only tells whether an image exists, so any returned PNG blob is released at once. has_bitmaps
// caches, per face entry, whether the face has PNG glyphs.
bool ShaperImpl::IsBitmapGlyph(int face, uint32_t glyph) {
  if (face < 0 || face >= static_cast<int>(faces_.size()) || !faces_[face].face) return false;
  FaceEntry& e = faces_[face];
  hb_face_t* hb = e.face->ShapingFace();
  if (e.has_bitmaps < 0) e.has_bitmaps = hb_ot_color_has_png(hb) ? 1 : 0;
  std::span<const uint8_t> sbix = SbixTable(e);
  if (e.has_bitmaps == 0 && sbix.empty()) return false;
  std::optional<ImageData> img = GlyphImage(hb, UnitFont(e), sbix, e.has_bitmaps == 1, glyph, 0);
  if (!img) return false;
  if (img->blob != nullptr) hb_blob_destroy(img->blob);
  return true;
}

// Records one macro that paints every bitmap glyph of the run, placed relative to the run's first
// glyph. Glyphs without an image are skipped.
op::CallOp ShaperImpl::Bitmaps(op::Ops& o, std::span<const Glyph> run) {
  if (!bitmap_cache_) bitmap_cache_.reset(new BitmapCache);
  op::MacroOp macro = op::Record(o);
  // Positions are taken from the first glyph's x, so the macro does not depend on where the run
  // starts. An empty run records nothing.
  const Fixed x0 = run.empty() ? Fixed{} : run[0].X;
  for (const Glyph& g : run) {
    const GlyphIDParts id = UnpackGlyphID(g.ID);
    if (id.face >= faces_.size() || !faces_[id.face].face || !IsBitmapGlyph(id.face, id.glyph)) continue;
    BitmapCache::Bitmap* b = bitmap_cache_->cache.Get(g.ID);
    if (b == nullptr) {
      FaceEntry& e = faces_[id.face];
      BitmapCache::Bitmap fresh;
      std::optional<ImageData> data =
          GlyphImage(e.face->ShapingFace(), UnitFont(e), SbixTable(e), e.has_bitmaps == 1, id.glyph, id.ppem.Round());
      if (data) {
        // Counts decode attempts, failed decodes included.
        ++bitmap_decodes_;
        if (std::shared_ptr<const image::RGBAImage> img = internal::DecodeBitmap(data->format, data->data)) {
          fresh.size = img->Bounds().Size();
          fresh.img = op::paint::NewImageOp(img);
          fresh.drawn = true;
        }
        // The decoded image no longer needs the source bytes, so the PNG blob can go.
        if (data->blob != nullptr) hb_blob_destroy(data->blob);
      }
      b = &bitmap_cache_->cache.Put(g.ID, std::move(fresh));
    }
    if (!b->drawn) continue;
    // Moves to the top-left of the glyph's ink box; the bounds grow downward, so Bounds.Min.Y is
    // its top.
    op::TransformStack t = op::Affine(f32::Affine2D{}.Offset(
                                          {(g.X - x0 - g.Offset.X).Float(), (g.Offset.Y + g.Bounds.Min.Y).Float()}))
                               .Push(o);
    op::clip::Stack c = op::clip::Rect{image::Rectangle{{0, 0}, b->size}}.Push(o);
    // The glyph's box in whole pixels, each edge to the nearest pixel.
    const float w = static_cast<float>(g.Bounds.Max.X.Round() - g.Bounds.Min.X.Round());
    const float h = static_cast<float>(g.Bounds.Max.Y.Round() - g.Bounds.Min.Y.Round());
    // Maps image pixels onto the whole-pixel box. For example, a 136-pixel image in a 17-pixel box
    // scales by 0.125.
    op::TransformStack s =
        op::Affine(f32::Affine2D{}.Scale({0, 0}, {w / static_cast<float>(b->size.X), h / static_cast<float>(b->size.Y)}))
            .Push(o);
    // The image op sets the source that PaintOp fills with. The stacks are then popped in the
    // reverse of the order they were pushed.
    b->img.Add(o);
    op::paint::PaintOp{}.Add(o);
    s.Pop();
    c.Pop();
    t.Pop();
  }
  return macro.Stop();
}

}  // namespace teglo::text
