/*
 * Pins the toolkit decoder's handling of malformed input: each bad sequence yields the replacement
 * rune with size 1. Also checks that TruncateRunes, TruncateBytes and ToValid keep whole sequences
 * and replace only invalid bytes.
 */
#include "src/base/utf8.h"

#include <gtest/gtest.h>

namespace zorvik::utf8 {
namespace {

TEST(Utf8Test, DecodeRejectsMalformedSequences) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"A", 'A', 1},
      {"é", 0xE9, 2},
      {"€", 0x20AC, 3},
      {"😀", 0x1F600, 4},
      {"\xC0\x80", kRuneError, 1},          // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xE2\x82", kRuneError, 1},          // truncated
      {"\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
  }
}

TEST(Utf8Test, CountsAndCutsNeverSplitASequence) {
  std::string s = "aé€😀";
  EXPECT_TRUE(Valid(s));
  EXPECT_EQ(RuneCount(s), 4u);
  EXPECT_EQ(TruncateRunes(s, 2), "aé");
  EXPECT_EQ(TruncateRunes(s, 10), s);
  // Every byte limit from 0 to the full 10 bytes (1+2+3+4) is tried, so a cut landing inside a
  // multi-byte rune would show up as an invalid result.
  for (size_t max = 0; max <= s.size(); ++max) {
    auto cut = TruncateBytes(s, max);
    EXPECT_LE(cut.size(), max);
    EXPECT_TRUE(Valid(cut));
  }
  // Worked cut: a and é take 3 bytes and € would end at byte 6, so a limit of 5 stops at 3 bytes
  // while 6 keeps the euro sign.
  EXPECT_EQ(TruncateBytes(s, 5), "aé");
  EXPECT_EQ(TruncateBytes(s, 6), "aé€");
  EXPECT_FALSE(Valid("a\xff"));
  EXPECT_EQ(ToValid("a\xff\xfe"), "a\uFFFD\uFFFD");
  EXPECT_EQ(RuneCount("a\xff"), 2u);
}

TEST(Utf8Test, ToValidReplacesEachInvalidByteAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"aé€😀z", "aé€😀z"},
      {"\xEF\xBF\xBD", "\uFFFD"},  // the replacement rune itself is valid
      {"\xff", "\uFFFD"},
      {"\xff ab", "\uFFFD ab"},
      {"ab\xff", "ab\uFFFD"},
      {"é\xC0\x80é", "é\uFFFD\uFFFDé"},            // overlong: each byte replaced
      {"x\xED\xA0\x80y", "x\uFFFD\uFFFD\uFFFDy"},  // surrogate
      {"€\xE2\x82", "€\uFFFD\uFFFD"},              // truncated at the end
      {"\xF0\x9F\x98€", "\uFFFD\uFFFD\uFFFD€"},    // truncated before a valid rune
      {"a\x80\x80 b\xfe", "a\uFFFD\uFFFD b\uFFFD"},
  };
  // Validity is checked apart from equality, so each output must also stand as valid UTF-8 on its
  // own.
  for (const auto& c : cases) {
    const std::string out = ToValid(c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_TRUE(Valid(out)) << c.in;
  }
}

}  // namespace
}  // namespace zorvik::utf8
