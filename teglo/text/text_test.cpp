/*
 * Unit tests of the text records: alignment offsets in 26.6 fixed point, the text forms of flags,
 * glyph ID packing, Fixed rounding, UTF-8 decoding into runes and the zero defaults of Parameters
 * and Glyph. Each table-driven case prints its inputs when it fails, so the failing row can be
 * told apart.
 */
#include "teglo/text/text.h"

#include <gtest/gtest.h>

namespace teglo::text {
namespace {

using io::system::kLTR;
using io::system::kRTL;

TEST(TextRecordsTest, AlignmentTextAndOffsets) {
  EXPECT_EQ(String(Alignment::kStart), "Start");
  EXPECT_EQ(String(Alignment::kEnd), "End");
  EXPECT_EQ(String(Alignment::kMiddle), "Middle");
  struct Case {
    Alignment a;
    io::system::TextDirection dir;
    int32_t width;  // 26.6
    int max_width;
    int32_t want;  // 26.6
  };
  // The box is 10 px, or 640 in 26.6: kEnd puts 100 wide text at 640 − 100 = 540, and kMiddle
  // halves the spare room, so 705 wide gives −65 / 2, which is −32.
  for (const Case& c : {
           Case{Alignment::kStart, kLTR, 100, 10, 0},
           Case{Alignment::kEnd, kLTR, 100, 10, 540},
           Case{Alignment::kMiddle, kLTR, 65, 10, 287},  // (640 - 65) / 2 truncated
           Case{Alignment::kStart, kRTL, 100, 10, 540},  // Start and End swap for right-to-left
           Case{Alignment::kEnd, kRTL, 100, 10, 0},
           Case{Alignment::kMiddle, kRTL, 65, 10, 287},
           Case{Alignment::kMiddle, kLTR, 705, 10, -32},  // wider than the box: negative, toward zero
           Case{Alignment::kMiddle, kLTR, 641, 10, 0},
           Case{Alignment::kStart, io::system::TextDirection{3}, 100, 10, 540},  // the progression bit decides
       }) {
    EXPECT_EQ(Align(c.a, c.dir, Fixed{c.width}, c.max_width).v, c.want)
        << String(c.a) << " " << int(c.dir.value) << " " << c.width << " " << c.max_width;
  }
  // Enum values outside the named ones abort with a message instead of returning text or an
  // offset.
  EXPECT_DEATH(String(static_cast<Alignment>(3)), "invalid Alignment");
  EXPECT_DEATH(Align(static_cast<Alignment>(7), kLTR, Fixed{}, 10), "unknown alignment 7");
}

TEST(TextRecordsTest, FlagsTextForms) {
  EXPECT_EQ(Flags{14}.String(), "___LRC_");
  EXPECT_EQ(Flags{46}.String(), "S__LRC_");
  EXPECT_EQ(Flags{0}.String(), "_______");
  EXPECT_EQ(Flags{127}.String(), "SPTLRC…");
  EXPECT_EQ((kFlagLineBreak | kFlagRunBreak | kFlagClusterBreak).value, 14);
  EXPECT_EQ((kFlagTowardOrigin | kFlagTruncator).String(), "__T___…");
  EXPECT_TRUE(Flags{46}.Has(kFlagParagraphStart));
  EXPECT_FALSE(Flags{46}.Has(kFlagParagraphBreak));
}

TEST(TextRecordsTest, GlyphIDPacking) {
  // 16 px is 1024 in 26.6; the three parts land at bit 48, bit 32 and bit 0.
  GlyphID id = PackGlyphID(1, Fixed::FromInt(16), 7);
  EXPECT_EQ(id, (uint64_t{1} << 48) + uint64_t{1024} * (uint64_t{1} << 32) + 7);
  EXPECT_EQ(UnpackGlyphID(id), (GlyphIDParts{1, Fixed{1024}, 7}));
  // All-ones parts fill all 64 bits and come back unchanged, so no field spills into its
  // neighbour.
  GlyphID top = PackGlyphID(0xFFFF, Fixed{0xFFFF}, 0xFFFFFFFFu);
  EXPECT_EQ(top, ~uint64_t{0});
  EXPECT_EQ(UnpackGlyphID(top), (GlyphIDParts{0xFFFF, Fixed{0xFFFF}, 0xFFFFFFFFu}));
  EXPECT_EQ(UnpackGlyphID(0), (GlyphIDParts{}));
}

TEST(TextRecordsTest, FixedPointConversions) {
  struct Case {
    int32_t v;
    int32_t floor, ceil, round;
  };
  // Halves round upward: 96 (1.5) gives 2, −32 (−0.5) gives 0 and −33 gives −1, while Floor and
  // Ceil go to the integers below and above.
  for (const Case& c : {Case{0, 0, 0, 0}, Case{64, 1, 1, 1}, Case{65, 1, 2, 1}, Case{96, 1, 2, 2},
                        Case{95, 1, 2, 1}, Case{-1, -1, 0, 0}, Case{-32, -1, 0, 0}, Case{-33, -1, 0, -1},
                        Case{7712, 120, 121, 121}}) {
    Fixed f{c.v};
    EXPECT_EQ(f.Floor(), c.floor) << c.v;
    EXPECT_EQ(f.Ceil(), c.ceil) << c.v;
    EXPECT_EQ(f.Round(), c.round) << c.v;
  }
  EXPECT_EQ(Fixed::FromFloat(1.99f).v, 127);
  EXPECT_EQ(Fixed::FromFloat(-1.99f).v, -127);
  EXPECT_EQ(Fixed::FromInt(3).v, 192);
  EXPECT_FLOAT_EQ(Fixed{96}.Float(), 1.5f);
  EXPECT_EQ((Fixed{INT32_MAX} + Fixed{1}).v, INT32_MIN);  // wraps like the 32-bit value
}

TEST(TextRecordsTest, RunesOfUtf8EachInvalidByteOneReplacement) {
  std::u32string runes = U"x";
  // Each byte of an invalid or cut-short sequence becomes its own U+FFFD: \xFF\xC3 gives two and
  // the three-byte surrogate encoding three, all appended after the x already there.
  AppendRunes(runes, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\x80|\xFF\xC3|\xE2\x82|\xED\xA0\x80");
  EXPECT_EQ(runes, U"xaé€🚀|\uFFFD\uFFFD|\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD");
}

TEST(TextRecordsTest, ZeroParametersAndGlyphAreDefaults) {
  Parameters p;
  EXPECT_EQ(p.Alignment, Alignment::kStart);
  EXPECT_EQ(p.WrapPolicy, WrapPolicy::kHeuristically);
  EXPECT_EQ(p.Locale.Direction, kLTR);
  EXPECT_EQ(static_cast<int>(WrapPolicy::kWords), 1);
  EXPECT_EQ(static_cast<int>(WrapPolicy::kGraphemes), 2);
  Glyph g;
  g.Runes = 100000;  // a truncator hiding more than 65,535 runes keeps its count
  EXPECT_EQ(g.Runes, 100000u);
}

}  // namespace
}  // namespace teglo::text
