/*
 * Finds a glyph's image in an sbix table and turns PNG, JPEG or TIFF glyph images into
 * premultiplied RGBA images, or reads just their size. Each decoder reads the header first and
 * refuses sides outside 1 to kMaxBitmapSide through SizeOK before it allocates the output.
 * FindSbixImage returns a span into the table, which the caller passes with its format to
 * BitmapSize or DecodeBitmap; that span lives only as long as the table bytes. TIFF data is read
 * through callbacks over a TiffMemory cursor, and libtiff's process-wide error and warning
 * handlers are silenced on the first open.
 */
#include "teglo/text/bitmap.h"

#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <cstring>
#include <vector>

namespace teglo::text::internal {
namespace {

// Big-endian reads, as sbix stores its fields; callers first check that the 2 or 4 bytes from at
// lie inside d.
uint16_t U16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }
uint32_t U32(std::span<const uint8_t> d, size_t at) {
  return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
}
// Packs four characters into a big-endian word so it compares directly with U32 of a record's
// graphic type.
constexpr uint32_t Tag(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint8_t(d);
}

// A header that failed to fill w or h leaves 0, which fails here. int64_t holds libtiff's uint32_t
// and libjpeg's int sides without wrapping.
bool SizeOK(int64_t w, int64_t h) { return w > 0 && h > 0 && w <= kMaxBitmapSide && h <= kMaxBitmapSide; }

// Straight alpha to premultiplied, in place.
void Premultiply(std::span<uint8_t> pix) {
  // The bound i + 3 stops before a trailing partial pixel.
  for (size_t i = 0; i + 3 < pix.size(); i += 4) {
    const unsigned a = pix[i + 3];
    if (a == 255) continue;
    // Rounds to nearest: 200 at alpha 128 gives (25600 + 127) / 255 = 100. Alpha 0 clears the
    // colour.
    for (size_t c = 0; c < 3; ++c) pix[i + c] = static_cast<uint8_t>((pix[i + c] * a + 127) / 255);
  }
}

std::shared_ptr<image::RGBAImage> NewImage(int64_t w, int64_t h) {
  return std::make_shared<image::RGBAImage>(image::Rectangle{{0, 0}, {w, h}});
}

std::shared_ptr<const image::RGBAImage> DecodePNG(std::span<const uint8_t> data) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, data.data(), data.size()) == 0) return nullptr;
  // The header alone is read: the size is checked before the pixels get any memory.
  if (!SizeOK(img.width, img.height)) {
    png_image_free(&img);
    return nullptr;
  }
  // Set after the header read, so finish_read converts any PNG colour type to 8-bit straight RGBA,
  // which is why Premultiply follows.
  img.format = PNG_FORMAT_RGBA;
  auto out = NewImage(img.width, img.height);
  if (png_image_finish_read(&img, nullptr, out->Pix().data(), static_cast<png_int_32>(out->Stride()), nullptr) == 0) {
    png_image_free(&img);
    return nullptr;
  }
  Premultiply(out->Pix());
  return out;
}

std::shared_ptr<const image::RGBAImage> DecodeJPEG(std::span<const uint8_t> data) {
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return nullptr;
  std::shared_ptr<image::RGBAImage> out;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  // tjDecompressHeader3 returns 0 on success; the image is allocated only after the size passes.
  if (tjDecompressHeader3(tj, data.data(), static_cast<unsigned long>(data.size()), &w, &h, &subsamp, &colorspace) == 0 &&
      SizeOK(w, h)) {
    out = NewImage(w, h);
    // TJPF_RGBA fills alpha with 255, so JPEG output is already premultiplied and needs no pass.
    if (tjDecompress2(tj, data.data(), static_cast<unsigned long>(data.size()), out->Pix().data(), w,
                      static_cast<int>(out->Stride()), h, TJPF_RGBA, 0) != 0) {
      out.reset();
    }
  }
  // The handle is destroyed on every path; out stays null on any failure.
  tjDestroy(tj);
  return out;
}

// libtiff reads through these from memory.
struct TiffMemory {
  std::span<const uint8_t> data;
  toff_t pos = 0;
};
// Copies at most the bytes left after pos; returns 0 past the end or for a non-positive n, which
// libtiff treats as a short read.
tmsize_t TiffRead(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  if (m->pos >= m->data.size() || n <= 0) return 0;
  tmsize_t k = static_cast<tmsize_t>(std::min<toff_t>(static_cast<toff_t>(n), m->data.size() - m->pos));
  std::memcpy(buf, m->data.data() + m->pos, static_cast<size_t>(k));
  m->pos += static_cast<toff_t>(k);
  return k;
}
// The file is opened read-only, so any write is refused.
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  // Any whence other than SEEK_CUR or SEEK_END counts as SEEK_SET. pos may pass the end; TiffRead
  // then returns 0.
  toff_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->data.size() : 0;
  m->pos = base + off;
  return m->pos;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<TiffMemory*>(h)->data.size(); }
// Returning 0 declines mapping, so libtiff reads through TiffRead.
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}
void TiffQuiet(const char*, const char*, va_list) {}

TIFF* OpenTIFF(TiffMemory& mem) {
  // libtiff reports through process-wide handlers; a bad glyph image is no message for stderr.
  static const bool quiet = [] {
    TIFFSetErrorHandler(TiffQuiet);
    TIFFSetWarningHandler(TiffQuiet);
    return true;
  }();
  (void)quiet;
  // mem must outlive tif. Both callers keep it on their stack and call TIFFClose before returning.
  return TIFFClientOpen("glyph", "rm", &mem, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap, TiffUnmap);
}

std::shared_ptr<const image::RGBAImage> DecodeTIFF(std::span<const uint8_t> data) {
  TiffMemory mem{data};
  TIFF* tif = OpenTIFF(mem);
  if (tif == nullptr) return nullptr;
  std::shared_ptr<image::RGBAImage> out;
  uint32_t w = 0, h = 0;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) == 1 && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) == 1 &&
      SizeOK(w, h)) {
    // Allocated only after SizeOK, so at most 4096 × 4096 words.
    std::vector<uint32_t> raster(size_t{w} * h);
    // Packed ABGR words, top row first, alpha associated.
    if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0) == 1) {
      out = NewImage(w, h);
      for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = out->Pix().data() + y * out->Stride();
        for (uint32_t x = 0; x < w; ++x) {
          uint32_t p = raster[size_t{y} * w + x];
          row[4 * x + 0] = static_cast<uint8_t>(TIFFGetR(p));
          row[4 * x + 1] = static_cast<uint8_t>(TIFFGetG(p));
          row[4 * x + 2] = static_cast<uint8_t>(TIFFGetB(p));
          row[4 * x + 3] = static_cast<uint8_t>(TIFFGetA(p));
        }
      }
    }
  }
  TIFFClose(tif);
  return out;
}

}  // namespace

// Every branch releases its library handle before the size check, so a refusal leaks nothing.
std::optional<image::Point> BitmapSize(BitmapFormat format, std::span<const uint8_t> data) {
  if (data.empty()) return std::nullopt;
  int64_t w = 0, h = 0;
  switch (format) {
    case BitmapFormat::kPNG: {
      png_image img;
      std::memset(&img, 0, sizeof img);
      img.version = PNG_IMAGE_VERSION;
      if (png_image_begin_read_from_memory(&img, data.data(), data.size()) == 0) return std::nullopt;
      w = img.width;
      h = img.height;
      png_image_free(&img);
      break;
    }
    case BitmapFormat::kJPEG: {
      tjhandle tj = tjInitDecompress();
      if (tj == nullptr) return std::nullopt;
      int jw = 0, jh = 0, subsamp = 0, colorspace = 0;
      bool ok = tjDecompressHeader3(tj, data.data(), static_cast<unsigned long>(data.size()), &jw, &jh, &subsamp,
                                    &colorspace) == 0;
      tjDestroy(tj);
      if (!ok) return std::nullopt;
      w = jw;
      h = jh;
      break;
    }
    case BitmapFormat::kTIFF: {
      TiffMemory mem{data};
      TIFF* tif = OpenTIFF(mem);
      if (tif == nullptr) return std::nullopt;
      uint32_t tw = 0, th = 0;
      bool ok = TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &tw) == 1 && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &th) == 1;
      TIFFClose(tif);
      if (!ok) return std::nullopt;
      w = tw;
      h = th;
      break;
    }
  }
  if (!SizeOK(w, h)) return std::nullopt;
  return image::Point{w, h};
}

std::optional<SbixImage> FindSbixImage(std::span<const uint8_t> t, uint32_t num_glyphs, uint32_t glyph, int ppem) {
  // The table starts with a 2-byte version, 2-byte flags, a 4-byte strike count at 4, then strike
  // offsets from 8.
  if (t.size() < 8 || glyph >= num_glyphs) return std::nullopt;
  const uint32_t strikes = U32(t, 4);
  // Dividing the remaining bytes avoids overflowing 8 + 4 × strikes.
  if (strikes == 0 || (t.size() - 8) / 4 < strikes) return std::nullopt;
  // The smallest strike at least ppem large, else the largest.
  size_t best = SIZE_MAX;
  int best_ppem = 0;
  for (uint32_t i = 0; i < strikes; ++i) {
    const uint32_t off = U32(t, 8 + 4 * size_t{i});
    // A strike needs 4 bytes of ppem and resolution plus num_glyphs + 1 glyph offsets. This check
    // makes every offset read below lie in bounds.
    if (off > t.size() || t.size() - off < 4 + 4 * (size_t{num_glyphs} + 1)) continue;
    const int p = U16(t, off);
    // With strikes 20, 40 and 109 and ppem 30, 20 is taken first. 40 replaces it because 20 < 30
    // and 40 is larger. 109 is refused because 40 already reaches 30 and 109 is not smaller. At
    // ppem 200 the pick climbs to 109.
    const bool better = best == SIZE_MAX || (best_ppem < ppem ? p > best_ppem : (p >= ppem && p < best_ppem));
    if (better) {
      best = off;
      best_ppem = p;
    }
  }
  if (best == SIZE_MAX) return std::nullopt;
  const std::span<const uint8_t> strike = t.subspan(best);
  // Two passes let one 'dupe' record be followed. A dupe leading to another dupe ends the loop and
  // finds nothing.
  for (int hops = 0; hops < 2; ++hops) {
    const uint32_t start = U32(strike, 4 + 4 * size_t{glyph});
    const uint32_t end = U32(strike, 4 + 4 * (size_t{glyph} + 1));
    // Offsets count from the strike's start. start ≤ end ≤ size keeps the subspan valid, and 8
    // bytes hold the origin and graphic type.
    if (end < start || end > strike.size() || end - start < 8) return std::nullopt;
    const std::span<const uint8_t> rec = strike.subspan(start, end - start);
    const std::span<const uint8_t> data = rec.subspan(8);
    const auto ox = static_cast<int16_t>(U16(rec, 0)), oy = static_cast<int16_t>(U16(rec, 2));
    switch (U32(rec, 4)) {
      case Tag('p', 'n', 'g', ' '):
        return SbixImage{BitmapFormat::kPNG, data, best_ppem, ox, oy};
      case Tag('j', 'p', 'g', ' '):
        return SbixImage{BitmapFormat::kJPEG, data, best_ppem, ox, oy};
      case Tag('t', 'i', 'f', 'f'):
        return SbixImage{BitmapFormat::kTIFF, data, best_ppem, ox, oy};
      case Tag('d', 'u', 'p', 'e'):
        if (data.size() < 2) return std::nullopt;
        glyph = U16(data, 0);
        // Rechecked so the next pass reads offsets inside the bounds proven for the strike.
        if (glyph >= num_glyphs) return std::nullopt;
        continue;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::shared_ptr<const image::RGBAImage> DecodeBitmap(BitmapFormat format, std::span<const uint8_t> data) {
  // Empty data is refused here, before any library sees it.
  if (data.empty()) return nullptr;
  switch (format) {
    case BitmapFormat::kPNG:
      return DecodePNG(data);
    case BitmapFormat::kJPEG:
      return DecodeJPEG(data);
    case BitmapFormat::kTIFF:
      return DecodeTIFF(data);
  }
  // Reached only for a format value outside the enum's three cases.
  return nullptr;
}

}  // namespace teglo::text::internal
