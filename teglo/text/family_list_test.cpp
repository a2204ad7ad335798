/*
 * Checks the parser case by case from a table: each rule must give exactly its names or exactly
 * its error text. One parser serves every case, so leftovers in its buffers from one call would
 * show up in the next. A second test puts a failing call between two successful ones.
 */
#include "teglo/text/family_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace teglo::text {
namespace {

// error is null exactly when the rule must parse.
struct Case {
  const char* rule;
  std::vector<std::string> names;  // when it parses
  const char* error;               // when it does not
};

TEST(FamilyListTest, ParsesNamesOrFailsWithItsError) {
  // As written in C++, "\"a\\\\\", b" is "a\\", b: the pair is one escaped backslash, and the
  // quote after it closes the name.
  const Case cases[] = {
      {"Go, 'Go Mono', serif", {"Go", "Go Mono", "serif"}, nullptr},
      {"DejaVu Sans", {"DejaVu Sans"}, nullptr},
      {"\"Noto Sans\"", {"Noto Sans"}, nullptr},
      {"  \"Noto   Sans\"  ", {"Noto   Sans"}, nullptr},  // outer blanks go, inner blanks stay
      {"a,b", {"a", "b"}, nullptr},
      {"\t a \t, b\u3000", {"a", "b"}, nullptr},  // Unicode white space trimmed
      {"'It\\'s'", {"It's"}, nullptr},
      {"\"say \\\"hi\\\"\"", {"say \"hi\""}, nullptr},
      {"'a\\\\b'", {"a\\b"}, nullptr},
      {"\"a\\\\\", b", {"a\\", "b"}, nullptr},  // an escaped backslash escapes nothing
      {"a\\b, c'd\"", {"a\\b", "c'd\""}, nullptr},  // bare names keep backslashes and quotes
      {"sans-serif,monospace", {"sans-serif", "monospace"}, nullptr},
      {"Ünïcödé Fønt", {"Ünïcödé Fønt"}, nullptr},
      {"", {}, "expected family name, got EOF"},
      {"   ", {}, "expected family name, got EOF"},
      {"a,", {}, "expected family name, got EOF"},
      {"a, ", {}, "expected family name, got EOF"},
      {",a", {}, "expected family name, got ,"},
      {"a,,b", {}, "expected family name, got ,"},
      {"'a' 'b'", {}, "unexpected token b"},
      {"\"a\" b", {}, "unexpected token b"},
      {"\"abc", {}, "unexpected EOF while parsing \"-quoted family"},
      {"a, 'b", {}, "unexpected EOF while parsing '-quoted family"},
      {"'a\\'", {}, "unexpected EOF while parsing '-quoted family"},
      {"'a\\xb'", {}, "illegal escape sequence \\x"},
      {"\"a\\'b\"", {}, "illegal escape sequence \\'"},
      {"'a\\ b'", {}, "illegal escape sequence \\ "},
  };
  FamilyListParser parser;
  for (const Case& c : cases) {
    auto got = parser.Parse(c.rule);
    if (c.error == nullptr) {
      // ASSERT ends the test at the first failure, so got is never dereferenced when it holds an
      // error.
      ASSERT_TRUE(got) << c.rule << ": " << got.error().Text();
      EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()), c.names) << c.rule;
    } else {
      ASSERT_FALSE(got) << c.rule;
      EXPECT_EQ(got.error().Text(), c.error) << c.rule;
    }
  }
}

TEST(FamilyListTest, ParserIsReusedAcrossCalls) {
  FamilyListParser parser;
  ASSERT_TRUE(parser.Parse("a, b, c"));
  // An unterminated quote fails here; the next call must still return only its own name.
  ASSERT_FALSE(parser.Parse("'x"));
  auto got = parser.Parse("d");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()), std::vector<std::string>{"d"});
}

}  // namespace
}  // namespace teglo::text
