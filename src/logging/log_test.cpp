/*
 * Checks the file line format field by field, the text of each value kind, the plain line, and
 * that the level filter runs before the handler is reached.
 */
#include "src/logging/log.h"

#include <gtest/gtest.h>

#include <cmath>

#include "src/base/text.h"
#include "testing/regex.h"

namespace zorvik::log {
namespace {

using namespace std::chrono_literals;

TEST(LogTest, RecordLineHasTimeLevelMessageAndAttributesInCallOrder) {
  // Milliseconds since the epoch ending in 123, the fraction the regex below requires.
  WallTime t = WallTime(std::chrono::milliseconds(1'765'000'000'123));
  zorvik::Error cause("boom");
  zorvik::Error err = Wrap("load config", cause);
  // One attribute per Value alternative, plus texts that must be quoted (empty, '=', quote, tab,
  // an invalid byte, a non-breaking space) and valid UTF-8 letters that stay bare.
  Attr attrs[] = {{"server_id", "abc-123"},
                  {"n", -3},
                  {"u", 7u},
                  {"ok", true},
                  {"d", 90s},
                  {"error", err},
                  {"empty", ""},
                  {"eq", "a=b"},
                  {"quote", "say \"hi\""},
                  {"tab", "a\tb"},
                  {"bad", "\xff"},
                  {"uni", "gr\xc3\xbc\xc3\x9f"},
                  {"nbsp",
                   "a\xc2\xa0"
                   "b"},
                  {"key with space", 1.5}};
  Record r{t, Level::kWarn, "config loaded", attrs};
  // The time part is built with the same local-time formatter, so the expectation holds in any
  // time zone; 90s is expected as 1m30s.
  std::string want = "time=" + FormatRfc3339(Timestamp::Local(t), Fraction::kMillis) +
                     " level=WARN msg=\"config loaded\" server_id=abc-123 n=-3 u=7 ok=true d=1m30s"
                     " error=\"load config: boom\" empty=\"\" eq=\"a=b\" quote=\"say \\\"hi\\\"\""
                     " tab=\"a\\tb\" bad=\"\\xff\" uni=gr\xc3\xbc\xc3\x9f nbsp=\"a\\u00a0b\""
                     " \"key with space\"=1.5\n";
  EXPECT_EQ(FormatRecord(r), want);
  // The time field is local RFC 3339 with exactly three fraction digits.
  EXPECT_TRUE(testing::RegexSearch(FormatRecord(r),
                                   R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123(Z|[+-]\d\d:\d\d) )"));
}

TEST(LogTest, ValueTexts) {
  struct Case {
    Value v;
    const char* want;
  };
  // Doubles print in shortest form: 100.0 has no decimal point, 1e21 uses an exponent, and the
  // largest uint64 is printed unchanged.
  const Case cases[] = {
      {1.5, "1.5"},
      {100.0, "100"},
      {1e21, "1e+21"},
      {std::nan(""), "NaN"},
      {HUGE_VAL, "+Inf"},
      {-HUGE_VAL, "-Inf"},
      {false, "false"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {int64_t{-9}, "-9"},
      {std::chrono::milliseconds(500), "500ms"},
      {std::chrono::hours(2), "2h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.Text(), c.want);
}

TEST(LogTest, LevelNamesAndPlainLine) {
  EXPECT_EQ(LevelName(Level::kDebug), "DEBUG");
  EXPECT_EQ(LevelName(Level::kInfo), "INFO");
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
  EXPECT_EQ(LevelName(Level::kError), "ERROR");
  Attr attrs[] = {{"path", "/tmp/a b"}};
  Record r{std::chrono::system_clock::now(), Level::kError, "could not open", attrs};
  EXPECT_TRUE(testing::RegexMatch(
      FormatPlainRecord(r), R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR could not open path="/tmp/a b"\n)"));
}

class CountingHandler : public Handler {
 public:
  // Only the levels are kept; the test logs from its own thread.
  void Handle(const Record& r) override { levels.push_back(r.level); }
  std::vector<Level> levels;
};

TEST(LogTest, LevelFiltersBeforeTheHandler) {
  auto h = std::make_shared<CountingHandler>();
  // The previous handler and level are saved here and restored at the end, so later tests see the
  // process as it was.
  auto prev = SetHandler(h);
  Level prev_level = GetLevel();
  SetLevel(Level::kInfo);
  Debug("hidden");
  Info("shown");
  Error("shown too");
  SetLevel(Level::kDebug);
  Debug("now shown");
  SetLevel(prev_level);
  SetHandler(prev);
  // The first Debug is missing because the level was Info; the last one appears only after
  // SetLevel(kDebug).
  EXPECT_EQ(h->levels, (std::vector<Level>{Level::kInfo, Level::kError, Level::kDebug}));
}

}  // namespace
}  // namespace zorvik::log
