// The font vocabulary of the toolkit: the descriptor Font (typeface list, style, weight) used as a
// query and as a description, the abstract Face a shaper shapes with, and the pair FontFace.
//
//   font::Font f{.Typeface = "DejaVu Sans, sans-serif", .Weight = font::kBold};
//
// A Face is immutable once made and may be shared by any number of shapers on any threads; the
// faces come from font/opentype (ParseCollection) and the built-in collection (font/builtin).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct hb_face_t;

namespace teglo::font {

// Family names in the family-list grammar of the text shaper ("A, 'B c', d"); empty means the
// shaper's default families.
using Typeface = std::string;

enum class Style : int64_t { kRegular = 0, kItalic = 1 };

// An offset from the normal weight: the OpenType weight class of a named weight is 400 plus its
// value.
enum class Weight : int64_t {
  kThin = -300,
  kExtraLight = -200,
  kLight = -100,
  kNormal = 0,
  kMedium = 100,
  kSemiBold = 200,
  kBold = 300,
  kExtraBold = 400,
  kBlack = 500,
};

// "Regular", "Italic"; any other value is a fatal stop ("invalid Style").
std::string_view String(Style s);
// "Thin" ... "Black"; any other value is a fatal stop ("invalid Weight").
std::string_view String(Weight w);

struct Font {
  font::Typeface Typeface;
  font::Style Style = font::Style::kRegular;
  font::Weight Weight = font::Weight::kNormal;
  friend bool operator==(const Font&, const Font&) = default;
};

// What the font library reports of a face, and what a query asks of one.
struct Description {
  std::string family;
  bool italic = false;
  float weight = 400;  // OpenType weight class
  float stretch = 0;
  friend bool operator==(const Description&, const Description&) = default;
};

// The described family; Italic when italic; the named weight whose class matches exactly, else
// Normal (350, 450, 950 ... have no name).
Font FontFromDescription(const Description& d);
// Weight class 400 + Weight for the nine named weights and 400 for any other value; stretch 0.
Description DescriptionFromFont(const Font& f);

// A face the shaper can shape with.
class Face {
 public:
  virtual ~Face() = default;
  // The parsed font (a HarfBuzz face), shared and never changed; valid while this Face lives.
  // Its identity is the face's identity: two Faces over one parsed font are one face to a shaper.
  virtual hb_face_t* ShapingFace() const = 0;
  // True when the face's character map has a glyph for r (what the font map resolves runes by).
  virtual bool HasRune(char32_t r) const = 0;
};

struct FontFace {
  font::Font Font;
  std::shared_ptr<const font::Face> Face;
};

}  // namespace teglo::font
