/*
 * Turns font bytes or files into immutable Faces paired with their Font descriptors, using
 * HarfBuzz. The two collection parsers wrap the bytes in a blob, either with an owned copy or
 * without one, and ParseBlob makes one Face per face in the blob. LoadFile makes a single Face
 * from a file. Face::New rejects faces that lack glyphs or a character map, and it caches the map
 * as sorted ranges for HasRune.
 */
#include "teglo/font/opentype/opentype.h"

#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace teglo::font::opentype {
namespace {

// HarfBuzz counts a blob's length in 32 bits.
constexpr size_t kMaxBlob = 0xFFFFFFF0u;

struct BlobDeleter {
  void operator()(hb_blob_t* b) const { hb_blob_destroy(b); }
};
using BlobPtr = std::unique_ptr<hb_blob_t, BlobDeleter>;
struct SetDeleter {
  void operator()(hb_set_t* s) const { hb_set_destroy(s); }
};
using SetPtr = std::unique_ptr<hb_set_t, SetDeleter>;

// The first call asks only for the length, not counting the terminator. The second call writes
// into a buffer one byte larger, and size comes back as the length actually written, which the
// string is trimmed to. An absent name gives an empty string.
std::string Name(hb_face_t* face, hb_ot_name_id_t id) {
  unsigned len = hb_ot_name_get_utf8(face, id, HB_LANGUAGE_INVALID, nullptr, nullptr);
  if (len == 0) return {};
  std::string s(len + 1, '\0');
  unsigned size = len + 1;
  hb_ot_name_get_utf8(face, id, HB_LANGUAGE_INVALID, &size, s.data());
  s.resize(size);
  return s;
}

Result<std::vector<FontFace>> ParseBlob(hb_blob_t* blob) {
  // The shared empty blob and a face count of zero both mean there is nothing to parse, and both
  // give the same message.
  if (blob == hb_blob_get_empty()) return Fail("reading font collection: no font face found");
  unsigned count = hb_face_count(blob);
  if (count == 0) return Fail("reading font collection: no font face found");
  std::vector<FontFace> out;
  out.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    auto face = Face::New(blob, i);
    // One bad face fails the whole collection, and the error names that face's index.
    if (!face) return Fail(fmt::format("reading font {} of collection: {}", i, face.error().Text()));
    out.push_back(FontFace{(*face)->Font(), std::move(*face)});
  }
  return out;
}

}  // namespace

Face::~Face() { hb_face_destroy(face_); }

// upper_bound finds the first range that starts after r, so the range before it is the last one
// starting at or below r. With the ranges [32,126] and [160,255], r = 130 lands on [32,126] and
// fails r <= 126, while r = 10 has no earlier range and also fails.
bool Face::HasRune(char32_t r) const {
  auto it = std::upper_bound(runes_.begin(), runes_.end(), r,
                             [](char32_t v, const std::pair<char32_t, char32_t>& range) { return v < range.first; });
  return it != runes_.begin() && r <= std::prev(it)->second;
}

Result<std::shared_ptr<const Face>> Face::New(hb_blob_t* blob, unsigned index) {
  // HarfBuzz makes an empty face of whatever it cannot read, so emptiness is the read failure.
  hb_face_t* hb = hb_face_create(blob, index);
  // f owns hb from here on, so the Fail returns below still destroy it through ~Face.
  std::shared_ptr<Face> f(new Face());
  f->face_ = hb;
  if (hb_face_get_glyph_count(hb) == 0) return Fail("font has no glyphs");
  SetPtr set(hb_set_create());
  hb_face_collect_unicodes(hb, set.get());
  if (hb_set_is_empty(set.get())) return Fail("font has no character map");
  hb_codepoint_t first = HB_SET_VALUE_INVALID, last = HB_SET_VALUE_INVALID;
  while (hb_set_next_range(set.get(), &first, &last)) f->runes_.emplace_back(first, last);
  hb_face_make_immutable(hb);
  f->font_ = FontFromDescription(Describe(hb));
  return std::shared_ptr<const Face>(std::move(f));
}

font::Description Describe(hb_face_t* face) {
  font::Description d;
  d.family = Name(face, HB_OT_NAME_ID_TYPOGRAPHIC_FAMILY);
  if (d.family.empty()) d.family = Name(face, HB_OT_NAME_ID_FONT_FAMILY);
  // hb_style_get_value reads a font; a font over the face at its default instance describes it.
  hb_font_t* font = hb_font_create(face);
  d.italic = hb_style_get_value(font, HB_STYLE_TAG_ITALIC) != 0;
  d.weight = hb_style_get_value(font, HB_STYLE_TAG_WEIGHT);
  d.stretch = 0;
  hb_font_destroy(font);
  return d;
}

Result<std::vector<FontFace>> ParseCollection(std::span<const uint8_t> data) {
  if (data.size() > kMaxBlob) return Fail("reading font collection: file too large");
  // The blob owns the heap copy and deletes it through the destroy callback once HarfBuzz drops
  // its last reference to the blob, so the caller's data may go away after the call.
  auto* copy = new std::string(reinterpret_cast<const char*>(data.data()), data.size());
  BlobPtr blob(hb_blob_create(copy->data(), static_cast<unsigned>(copy->size()), HB_MEMORY_MODE_READONLY, copy,
                              [](void* p) { delete static_cast<std::string*>(p); }));
  return ParseBlob(blob.get());
}

Result<std::vector<FontFace>> ParseStaticCollection(std::span<const uint8_t> data) {
  if (data.size() > kMaxBlob) return Fail("reading font collection: file too large");
  // With no destroy callback the blob points straight at data, which must outlive every face made
  // from it.
  BlobPtr blob(hb_blob_create(reinterpret_cast<const char*>(data.data()), static_cast<unsigned>(data.size()),
                              HB_MEMORY_MODE_READONLY, nullptr, nullptr));
  return ParseBlob(blob.get());
}

Result<std::shared_ptr<const Face>> LoadFile(const std::string& path, unsigned index) {
  hb_blob_t* raw = hb_blob_create_from_file_or_fail(path.c_str());
  if (raw == nullptr) return Fail(fmt::format("open {}: cannot read the file", path));
  // This function's blob reference is released on return, while the face made from it keeps its
  // own.
  BlobPtr blob(raw);
  auto face = Face::New(blob.get(), index);
  if (!face) return Fail(fmt::format("reading font {} of {}: {}", index, path, face.error().Text()));
  return face;
}

}  // namespace teglo::font::opentype
