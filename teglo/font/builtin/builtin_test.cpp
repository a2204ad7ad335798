#include "teglo/font/builtin/builtin.h"

#include <gtest/gtest.h>

#include "teglo/text/text_test_env.h"

namespace teglo::font::builtin {
namespace {

TEST(BuiltinTest, RegularThenCollectionTwelveFacesRegularFirst) {
  std::span<const FontFace> regular = Regular();
  ASSERT_EQ(regular.size(), 1u);
  EXPECT_EQ(regular[0].Font, (Font{"DejaVu Sans", Style::kRegular, Weight::kNormal}));

  std::span<const FontFace> all = Collection();
  ASSERT_EQ(all.size(), 12u);
  struct Slot {
    Font font;
    int same_as;  // the slot whose parsed face this one reuses, or -1
  };
  const Slot slots[] = {
      {{"DejaVu Sans", Style::kRegular, Weight::kNormal}, -1},
      {{"DejaVu Sans", Style::kItalic, Weight::kNormal}, -1},
      {{"DejaVu Sans", Style::kRegular, Weight::kBold}, -1},
      {{"DejaVu Sans", Style::kItalic, Weight::kBold}, -1},
      {{"DejaVu Sans", Style::kRegular, Weight::kNormal}, 0},  // medium
      {{"DejaVu Sans", Style::kItalic, Weight::kNormal}, 1},   // medium italic
      {{"DejaVu Sans Mono", Style::kRegular, Weight::kNormal}, -1},
      {{"DejaVu Sans Mono", Style::kRegular, Weight::kBold}, -1},
      {{"DejaVu Sans Mono", Style::kItalic, Weight::kBold}, -1},
      {{"DejaVu Sans Mono", Style::kItalic, Weight::kNormal}, -1},
      {{"DejaVu Sans", Style::kRegular, Weight::kNormal}, 0},  // small caps
      {{"DejaVu Sans", Style::kItalic, Weight::kNormal}, 1},   // small caps italic
  };
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(all[i].Font, slots[i].font) << "slot " << i;
    if (slots[i].same_as >= 0) {
      EXPECT_EQ(all[i].Face, all[slots[i].same_as].Face) << "slot " << i;
    } else {
      for (size_t j = 0; j < i; ++j) EXPECT_NE(all[i].Face->ShapingFace(), all[j].Face->ShapingFace()) << i << j;
    }
  }
  // Parsed once: every call hands out the same faces.
  EXPECT_EQ(all[0].Face, regular[0].Face);
  EXPECT_EQ(Collection().data(), all.data());
  EXPECT_EQ(Regular().data(), regular.data());
  EXPECT_EQ(Collection().size(), 12u);
}

TEST(BuiltinTest, AvailableWithNoFontFileReadable) {
  // A process whose fontconfig knows no font at all still has the built-in faces; a driver over
  // its (empty) system fonts and no collection gives the synthetic output.
  auto r = text::testing::RunTextChild({"builtin"}, {{"FONTCONFIG_FILE", text::testing::EmptyConfigFile()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("regular=1\ncollection=12\nshaped=synthetic:1\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace teglo::font::builtin
