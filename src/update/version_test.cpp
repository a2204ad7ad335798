/*
 * Table tests for reading versions and for their order. Each reading case pairs a text with the
 * four numbers it should give, or with none. Each ordering case is checked both ways round, so
 * swapping the arguments must negate the result. The Newer cases cover invalid input on either
 * side, and a Manifest checks NewerThan through its version.
 */
#include <gtest/gtest.h>

#include "src/update/update.h"

namespace zorvik::update {
namespace {

using V = std::array<int64_t, 4>;

TEST(VersionTest, Reading) {
  struct Case {
    std::string_view text;
    std::optional<V> want;
  } cases[] = {
      {"1.2.3", V{1, 2, 3, 0}},
      {"  1.2.3\n", V{1, 2, 3, 0}},
      {"1", V{1, 0, 0, 0}},
      {"1.2", V{1, 2, 0, 0}},
      {"0.0.0", V{0, 0, 0, 0}},
      {"1.2.0-5-gabc123", V{1, 2, 0, 5}},
      {"1.2.0-5-gabc123-dirty", V{1, 2, 0, 5}},
      {"1.1.0-dirty", V{1, 1, 0, 0}},
      {"1.1.0-dirty-dirty", std::nullopt},  // only one suffix comes off
      {"1.2.0-x-gabc", std::nullopt},       // a description needs a commit count
      {"1.2.0-5-", std::nullopt},           // an empty last part is no description
      {"1.2.0-5-habc", std::nullopt},
      {"1.2.0-rc1", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"v1.2.0", std::nullopt},
      {"+1.2.0", std::nullopt},
      {"-1.2.0", std::nullopt},
      {"1.-2.0", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
      {"dev", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-dirty", std::nullopt},
  };
  for (const auto& c : cases) {
    // Quote shows the text exactly, which matters for the cases that differ only in whitespace.
    EXPECT_EQ(ParseVersion(c.text), c.want) << Quote(c.text);
  }
}

TEST(VersionTest, CompareAndNewer) {
  struct Case {
    std::string_view a, b;
    int compare;
  } cases[] = {
      {"1.1.0", "1.1.1", -1},
      {"1.1.1", "1.1.0", 1},
      {"1.1.0", "1.1.0", 0},
      {"1.1", "1.1.0", 0},
      {"1.1.0", "1.1.0-3-gdeadbee", -1},
      {"1.1.0-3-gdeadbee", "1.1.0-12-gbeef", -1},
      {"1.1.0-dirty", "1.1.0", 0},
      {"1.10.0", "1.9.9", 1},
      {"2.0.0", "1.99.99-99-gx", 1},
      {"dev", "1.0.0", -1},
      {"1.0.0", "dev", 1},
      {"dev", "nightly", 0},
      {"1.2.0-rc1", "0.0.1", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.compare) << c.a << " vs " << c.b;
    // Swapping must negate, so equal pairs such as "dev" and "nightly" must give zero both ways
    // round.
    EXPECT_EQ(Compare(c.b, c.a), -c.compare) << c.b << " vs " << c.a;
  }

  struct NewerCase {
    std::string_view running, offered;
    bool newer;
  } newer[] = {
      {"1.1.0", "1.1.1", true},   {"1.1.0", "1.1.0-3-gdeadbee", true}, {"1.1.0", "1.1.0", false},
      {"1.1.0", "1.0.9", false},  {"1.1.0", "1.2.0-rc1", false},  // an invalid offer is never newer
      {"1.1.0", "v2.0.0", false}, {"1.1.0-dirty", "1.1.0", false},     {"1.1.0-dirty", "1.1.1", true},
      {"dev", "9.9.9", false},  // an invalid running version sees nothing as newer
      {"dev", "dev", false},
  };
  for (const auto& c : newer) {
    EXPECT_EQ(Newer(c.running, c.offered), c.newer) << c.running << " -> " << c.offered;
  }
  // NewerThan uses the manifest's version as the offered one against the running version it is
  // given.
  Manifest m;
  m.version = "1.1.1";
  EXPECT_TRUE(m.NewerThan("1.1.0"));
  EXPECT_FALSE(m.NewerThan("1.1.1"));
}

}  // namespace
}  // namespace zorvik::update
