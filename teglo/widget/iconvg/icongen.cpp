// Build-time generator of the built-in toggle icons: reads the outlines of four glyphs of the
// Material Design icon font through FreeType and writes them as IconVG data into a C++ source.
//
//   teglo_widget_icongen MaterialIcons-Regular.ttf material_icons_data.cpp
//
// The glyphs' em square becomes the view box (0, 0)-(24, 24), y pointing down; coordinates are
// kept in 1/64 steps, which the format stores in two bytes each.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "teglo/widget/iconvg/iconvg.h"

namespace {

using teglo::widget::iconvg::Encoder;

struct Glyph {
  const char* name;    // the function in teglo::widget::icons
  unsigned long code;  // the font's code point for it
};

// Names and code points as the font's own style sheet lists them (check_box,
// check_box_outline_blank, radio_button_checked, radio_button_unchecked).
constexpr Glyph kGlyphs[] = {
    {"CheckBoxChecked", 0xe834},
    {"CheckBoxUnchecked", 0xe835},
    {"RadioChecked", 0xe837},
    {"RadioUnchecked", 0xe836},
};

struct Walk {
  Encoder* enc;
  float scale;  // view-box units per font unit
  float top;    // the font's ascender in font units: y = 0 of the view box
  bool started = false;

  teglo::f32::Point Map(const FT_Vector* v) const {
    auto q = [](float x) { return std::round(x * 64) / 64; };
    return {q(static_cast<float>(v->x) * scale), q((top - static_cast<float>(v->y)) * scale)};
  }
};

int MoveTo(const FT_Vector* to, void* user) {
  auto* w = static_cast<Walk*>(user);
  if (w->started) {
    w->enc->ClosePathMoveTo(w->Map(to));
  } else {
    w->enc->StartPath(0, w->Map(to));
    w->started = true;
  }
  return 0;
}
int LineTo(const FT_Vector* to, void* user) {
  auto* w = static_cast<Walk*>(user);
  w->enc->LineTo(w->Map(to));
  return 0;
}
int ConicTo(const FT_Vector* c, const FT_Vector* to, void* user) {
  auto* w = static_cast<Walk*>(user);
  w->enc->QuadTo(w->Map(c), w->Map(to));
  return 0;
}
int CubicTo(const FT_Vector* c0, const FT_Vector* c1, const FT_Vector* to, void* user) {
  auto* w = static_cast<Walk*>(user);
  w->enc->CubeTo(w->Map(c0), w->Map(c1), w->Map(to));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FONT OUT.cpp\n", argv[0]);
    return 2;
  }
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&lib) != 0 || FT_New_Face(lib, argv[1], 0, &face) != 0) {
    std::fprintf(stderr, "icongen: cannot open %s\n", argv[1]);
    return 1;
  }
  std::string out =
      "// Generated at build time by teglo_widget_icongen from the Material Design icon font.\n"
      "#include \"teglo/widget/material_icons.h\"\n\nnamespace teglo::widget::icons {\n\n";
  for (const Glyph& g : kGlyphs) {
    const FT_UInt index = FT_Get_Char_Index(face, g.code);
    if (index == 0 ||
        FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0 ||
        face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) {
      std::fprintf(stderr, "icongen: no outline for U+%04lX\n", g.code);
      return 1;
    }
    Encoder enc;
    enc.SetViewBox({{0, 0}, {24, 24}});
    Walk w{.enc = &enc,
           .scale = 24.0f / static_cast<float>(face->units_per_EM),
           .top = static_cast<float>(face->ascender)};
    const FT_Outline_Funcs funcs{&MoveTo, &LineTo, &ConicTo, &CubicTo, 0, 0};
    if (FT_Outline_Decompose(&face->glyph->outline, &funcs, &w) != 0 || !w.started) {
      std::fprintf(stderr, "icongen: cannot read the outline of U+%04lX\n", g.code);
      return 1;
    }
    enc.ClosePathEndPath();
    const std::vector<uint8_t> bytes = enc.Bytes();
    out += "static const uint8_t k" + std::string(g.name) + "[] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i % 16 == 0) out += "\n    ";
      out += std::to_string(bytes[i]) + ",";
    }
    out += "\n};\nstd::span<const uint8_t> " + std::string(g.name) + "() { return k" + g.name + "; }\n\n";
  }
  out += "}  // namespace teglo::widget::icons\n";
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  std::FILE* f = std::fopen(argv[2], "wb");
  if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "icongen: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
