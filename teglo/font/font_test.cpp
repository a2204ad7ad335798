/*
 * Tests the Style and Weight names, the default Font, and the conversions between Description and
 * Font, including the Fatal stop on values outside the enums.
 */
#include "teglo/font/font.h"

#include <gtest/gtest.h>

namespace teglo::font {
namespace {

TEST(FontTest, StyleAndWeightTextForms) {
  EXPECT_EQ(String(Style::kRegular), "Regular");
  EXPECT_EQ(String(Style::kItalic), "Italic");
  struct Case {
    Weight w;
    const char* text;
    int value;
  };
  // Each row checks both the name and the numeric offset, so a renamed or renumbered enumerator
  // fails here.
  for (const Case& c : {Case{Weight::kThin, "Thin", -300}, Case{Weight::kExtraLight, "ExtraLight", -200},
                        Case{Weight::kLight, "Light", -100}, Case{Weight::kNormal, "Normal", 0},
                        Case{Weight::kMedium, "Medium", 100}, Case{Weight::kSemiBold, "SemiBold", 200},
                        Case{Weight::kBold, "Bold", 300}, Case{Weight::kExtraBold, "ExtraBold", 400},
                        Case{Weight::kBlack, "Black", 500}}) {
    EXPECT_EQ(String(c.w), c.text);
    EXPECT_EQ(static_cast<int>(c.w), c.value);
  }
  // Values that lie between the enumerators or past them fall out of the switch and reach the
  // Fatal call after it.
  EXPECT_DEATH(String(static_cast<Style>(2)), "invalid Style");
  EXPECT_DEATH(String(static_cast<Weight>(250)), "invalid Weight");
}

// Pins the member defaults declared in Font: an empty typeface, regular style and normal weight.
TEST(FontTest, ZeroFontIsEmptyRegularNormal) {
  Font f;
  EXPECT_EQ(f.Typeface, "");
  EXPECT_EQ(f.Style, Style::kRegular);
  EXPECT_EQ(f.Weight, Weight::kNormal);
}

TEST(FontTest, DescriptionsAndFontsConvert) {
  struct Case {
    float weight_class;
    Weight weight;
  };
  // Only exact named classes have names; every other class describes as Normal.
  for (const Case& c : {Case{100, Weight::kThin}, Case{200, Weight::kExtraLight}, Case{300, Weight::kLight},
                        Case{400, Weight::kNormal}, Case{500, Weight::kMedium}, Case{600, Weight::kSemiBold},
                        Case{700, Weight::kBold}, Case{800, Weight::kExtraBold}, Case{900, Weight::kBlack},
                        Case{350, Weight::kNormal}, Case{450, Weight::kNormal}, Case{950, Weight::kNormal},
                        Case{700.5f, Weight::kNormal}, Case{0, Weight::kNormal}, Case{1000, Weight::kNormal}}) {
    // Every row passes italic as true, so the loop covers the italic branch; the regular branch is
    // checked once after the loop.
    Font f = FontFromDescription({"Fam", true, c.weight_class, 0});
    EXPECT_EQ(f.Weight, c.weight) << c.weight_class;
    EXPECT_EQ(f.Typeface, "Fam");
    EXPECT_EQ(f.Style, Style::kItalic);
  }
  EXPECT_EQ(FontFromDescription({"Fam", false, 400, 0}).Style, Style::kRegular);

  // Bold is the offset 300, so its class is 400 + 300 = 700; Thin gives 400 - 300 = 100.
  EXPECT_EQ(DescriptionFromFont({"A", Style::kItalic, Weight::kBold}), (Description{"A", true, 700, 0}));
  EXPECT_EQ(DescriptionFromFont({"A", Style::kRegular, Weight::kThin}), (Description{"A", false, 100, 0}));
  // A weight outside the table is registered as the normal class.
  EXPECT_EQ(DescriptionFromFont({"A", Style::kRegular, static_cast<Weight>(250)}).weight, 400);
  // 600 fails Named's range check rather than its step check, and it too falls back to class 400.
  EXPECT_EQ(DescriptionFromFont({"A", Style::kRegular, static_cast<Weight>(600)}).weight, 400);
}

}  // namespace
}  // namespace teglo::font
