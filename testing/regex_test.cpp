// The tests' regular expressions: whole-text against partial matches, groups, every match and
// replacement, as std::regex gives them.
#include "testing/regex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorvik::testing {
namespace {

using Groups = Regex::Groups;

// Each case is checked through both the member calls and the one-off functions, so the two paths
// must agree.
TEST(RegexTest, WholeTextAgainstAPart) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;  // the whole text
    bool finds;    // a part of it
  };
  // "n=12" inside "a n=12 b" is only found, because Matches needs the whole text. In ECMAScript,
  // [^] takes any character, newline included, so "two\nlines" matches whole. The empty pattern
  // matches the empty text.
  const Case cases[] = {
      {R"(n=\d+)", "n=12", true, true},       {R"(n=\d+)", "a n=12 b", false, true},
      {R"(n=\d+)", "n=x", false, false},      {R"(^time=\S+ )", "time=1 level", false, true},
      {R"(k=1\n$)", "k=1\n\n", false, false},  // $ is the end of the text, not of a line
      {R"([^]*)", "two\nlines", true, true},  {"", "", true, true},
  };
  for (const Case& c : cases) {
    const Regex re(c.pattern);
    EXPECT_EQ(re.Matches(c.text), c.matches) << c.pattern << " on " << c.text;
    EXPECT_EQ(re.Finds(c.text), c.finds) << c.pattern << " on " << c.text;
    EXPECT_EQ(RegexMatch(c.text, c.pattern), c.matches) << c.pattern << " on " << c.text;
    EXPECT_EQ(RegexSearch(c.text, c.pattern), c.finds) << c.pattern << " on " << c.text;
  }
}

TEST(RegexTest, GroupsOfAMatchWithAnUnsetGroupEmpty) {
  // The third group is optional. Without "/2" it is unset and reported as "", which keeps the
  // group count at four.
  const Regex re(R"((\w+)=(\d+)(?:/(\d+))?)");
  EXPECT_EQ(re.Match("a=1/2"), std::optional<Groups>(Groups{"a=1/2", "a", "1", "2"}));
  EXPECT_EQ(re.Match("a=1"), std::optional<Groups>(Groups{"a=1", "a", "1", ""}));
  // The leading "x " keeps Match from succeeding. Search on "x a=1 b=2" returns the leftmost
  // match, a=1, not b=2.
  EXPECT_EQ(re.Match("x a=1"), std::nullopt);
  EXPECT_EQ(re.Search("x a=1 b=2"), std::optional<Groups>(Groups{"a=1", "a", "1", ""}));
  EXPECT_EQ(re.Search("none"), std::nullopt);
}

TEST(RegexTest, EveryMatchInOrderAndTheirReplacement) {
  const Regex re(R"((\w)=(\d+))");
  EXPECT_EQ(re.FindAll("a=1, b=22;c=3"),
            (std::vector<Groups>{{"a=1", "a", "1"}, {"b=22", "b", "22"}, {"c=3", "c", "3"}}));
  EXPECT_TRUE(re.FindAll("none").empty());
  // $2:$1 swaps the two groups, and the ", " between matches stays as it was.
  EXPECT_EQ(re.Replace("a=1, b=22", "$2:$1"), "1:a, 22:b");
  // This is the same replacement SeedConfig applies to server.json.
  EXPECT_EQ(RegexReplace(R"({"port": 0, "x": 1})", R"("port": *\d+)", R"("port": 4242)"),
            R"({"port": 4242, "x": 1})");
}

}  // namespace
}  // namespace zorvik::testing
