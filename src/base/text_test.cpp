/*
 * Table tests pin the exact text of Quote, TrimSpace, Fields, the log quoting rule, durations and
 * Hex8, then check RFC 3339 forms, parse-then-format round trips, rejected inputs and the
 * local-zone forms. Expected strings are literal, so any change in escaping, trimming or unit
 * rules fails a case.
 */
#include "src/base/text.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

TEST(TextTest, QuoteEscapesLikePercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"héllo ✓", "\"héllo ✓\""},
      {"\u00a0", R"("\u00a0")"},
      {"\u200b", R"("\u200b")"},
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TextTest, TrimSpaceTrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break and ideographic spaces
      {"\xFF x \xFF", "\xFF x \xFF"},    // an invalid byte is not white space
      {"\xE2\x80\xA8key\v\f", "key"},   // line separator, vertical tab, form feed
      {" \xE2\x80", "\xE2\x80"},         // a cut-off rune at the end stays
      {" \n ", ""},
      {"", ""},
  };
  // Failures print the input through Quote so invisible and invalid bytes are readable.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(TextTest, FieldsSplitAtRunsOfWhiteSpace) {
  using Words = std::vector<std::string_view>;
  struct Case {
    std::string_view in;
    Words want;
  };
  // An invalid byte belongs to a word, so "\xFF \xFFz" gives two words; all-space and empty input
  // give none.
  const Case cases[] = {
      {"  a  bc\t\td \n", Words{"a", "bc", "d"}},
      {"x\xC2\xA0y", Words{"x", "y"}},  // a no-break space separates too
      {"\xFF \xFFz", Words{"\xFF", "\xFFz"}},
      {" \t ", Words{}},
      {"", Words{}},
      {"one", Words{"one"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.in), c.want) << Quote(c.in);
}

TEST(TextTest, LogQuotingRule) {
  struct Case {
    std::string in;
    bool quote;
  } cases[] = {
      {"", true},         {"abc", false},      {"a b", true},     {"a=b", true},
      {"a\"b", true},     {"a\nb", true},      {"a\\b", false},   {"\xff", true},
      {"héllo", false},   {"a\u00a0b", true},  {"a\u200bb", true}, {"1.2.3.4:5", false},
  };
  // A backslash and an address's dots and colon stay bare; no-break and zero-width spaces force
  // quoting.
  for (const auto& c : cases) EXPECT_EQ(NeedsLogQuoting(c.in), c.quote) << c.in;
  EXPECT_EQ(LogText("a b"), "\"a b\"");
  EXPECT_EQ(LogText("ok"), "ok");
}

TEST(TextTest, DurationsWithUnitLetters) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5µs"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {10s, "10s"},
      {90s, "1m30s"},
      {2h, "2h0m0s"},
      {1h + 2min + 3s + 400ms, "1h2m3.4s"},
      {-5s, "-5s"},
  };
  // 1h2m3.4s shows the seconds fraction trimmed to one digit.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(TextTest, Rfc3339FormsAndParse) {
  // 1700000000 s is 2023-11-14T22:13:20 UTC; 120 ms shows as .120 in millis and .12 trimmed.
  Timestamp t{1'700'000'000, 120'000'000, 0};
  EXPECT_EQ(FormatRfc3339(t, Fraction::kNone), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRfc3339(t, Fraction::kMillis), "2023-11-14T22:13:20.120Z");
  EXPECT_EQ(FormatRfc3339(t, Fraction::kNanosTrimmed), "2023-11-14T22:13:20.12Z");
  t.offset_seconds = 3600 + 1800;
  EXPECT_EQ(FormatRfc3339(t, Fraction::kNone), "2023-11-14T23:43:20+01:30");
  t.offset_seconds = -7 * 3600;
  EXPECT_EQ(FormatRfc3339(t, Fraction::kMillis), "2023-11-14T15:13:20.120-07:00");

  // Each text round-trips because its fraction has no trailing zeros, which kNanosTrimmed would
  // drop.
  for (const char* s : {"2023-11-14T15:13:20.12-07:00", "0001-01-01T00:00:00Z", "2026-12-14T10:00:00.000000001+05:45"}) {
    auto p = ParseRfc3339(s);
    ASSERT_TRUE(p.has_value()) << s;
    EXPECT_EQ(FormatRfc3339(*p, Fraction::kNanosTrimmed), s);
  }
  EXPECT_TRUE(ParseRfc3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(FormatRfc3339(Timestamp::Zero(), Fraction::kNone), "0001-01-01T00:00:00Z");
  // Rejected: empty, date only, month 13, no zone, a dot with no digits, trailing text.
  for (const char* s : {"", "2023-11-14", "2023-13-01T00:00:00Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z",
                        "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(ParseRfc3339(s).has_value()) << s;
  }
}

TEST(TextTest, LocalFormsCarryTheLocalOffset) {
  WallTime now = std::chrono::system_clock::now();
  std::string s = FormatLocalMillis(now);
  auto p = ParseRfc3339(s);
  ASSERT_TRUE(p.has_value()) << s;
  // Both sides look up the offset for the same instant, so they must agree; the millisecond form
  // adds ".mmm", four bytes.
  EXPECT_EQ(p->offset_seconds, Timestamp::Local(now).offset_seconds);
  EXPECT_EQ(s.size(), FormatLocalSeconds(now).size() + 4);
}

TEST(Hex8Test, TwoUpperCaseDigits) {
  EXPECT_EQ(Hex8(0), "0x00");
  EXPECT_EQ(Hex8(0x0A), "0x0A");
  EXPECT_EQ(Hex8(0xFF), "0xFF");
}

}  // namespace
}  // namespace zorvik
