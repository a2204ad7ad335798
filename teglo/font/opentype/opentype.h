// Font files into faces: ParseCollection splits a font file or collection (TrueType, OpenType,
// TTC/OTC) into FontFaces, each described from its own tables (typographic family, else family;
// italic; weight class). The parsed faces are immutable and may be shared by any number of
// shapers on any threads.
//
//   auto faces = TEGLO_TRY(opentype::ParseCollection(bytes));
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "teglo/base/error.h"
#include "teglo/font/font.h"

struct hb_blob_t;

namespace teglo::font::opentype {

// The only implementation of font::Face: a parsed font and its descriptor.
class Face final : public font::Face {
 public:
  ~Face() override;
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  hb_face_t* ShapingFace() const override { return face_; }
  bool HasRune(char32_t r) const override;
  const font::Font& Font() const { return font_; }

  // Parses face `index` of blob (a reference is taken). Errors name what the face lacks.
  static Result<std::shared_ptr<const Face>> New(hb_blob_t* blob, unsigned index);

 private:
  Face() = default;

  hb_face_t* face_ = nullptr;
  font::Font font_;
  // The character map, sorted by start: ranges [first, last] of runes that have glyphs.
  std::vector<std::pair<char32_t, char32_t>> runes_;
};

// Parses a copy of data. A file the library finds no face in, or a face without glyphs or
// character map, is an error ("reading font %d of collection: %s" for face %d); garbage or
// truncated bytes never stop the program.
Result<std::vector<FontFace>> ParseCollection(std::span<const uint8_t> data);
// The same over data that lives as long as the process (built-in fonts): no copy is made.
Result<std::vector<FontFace>> ParseStaticCollection(std::span<const uint8_t> data);
// One face of a font file, mapped from disk (system fonts).
Result<std::shared_ptr<const Face>> LoadFile(const std::string& path, unsigned index);

// The description the font library gives of a parsed face.
font::Description Describe(hb_face_t* face);

}  // namespace teglo::font::opentype
