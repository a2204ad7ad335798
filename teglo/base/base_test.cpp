/*
 * Unit tests of the base library. They cover errors with kinds, causes and errno values and the
 * TEGLO_TRY macros that pass them up, Fatal's abort, the log sink, UTF-8 decoding and repair,
 * saturating casts from floating point, and ReadToEnd on pipes and bad descriptors. The error
 * tests chain Half, Quarter and Check, so a failure at any depth reaches the top with its text and
 * kind unchanged. The log test removes its sink again, which sends lines back to standard error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "teglo/base/error.h"
#include "teglo/base/fatal.h"
#include "teglo/base/fd.h"
#include "teglo/base/log.h"
#include "teglo/base/saturate.h"
#include "teglo/base/utf8.h"

namespace teglo {
namespace {

// Error::Is compares kinds by address, so this object's identity is the kind, not its text.
constexpr ErrorKind kTestKind{"test kind"};

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Error(kTestKind, "odd: " + std::to_string(v)));
  return v / 2;
}

// Quarter(12) halves to 6, then to 3. Quarter(6) halves to 3 and then fails on Half(3) with "odd:
// 3", which both TRY forms return as it is, with no text added.
Result<int> Quarter(int v) {
  int h = TEGLO_TRY(Half(v));
  int q;
  TEGLO_TRY_ASSIGN(q, Half(h));
  return q;
}

// Returns only success or Quarter's error and drops the value. Check(7) already fails at the first
// halving.
Status Check(int v) {
  TEGLO_TRY(Quarter(v));
  return {};
}

TEST(ErrorTest, KindsWrapAndTry) {
  // Each Wrap puts its step in front of the cause's text with ": ", and Is looks through the whole
  // chain of causes.
  Error e = Wrap("open device", Wrap("load", kDeviceLost));
  EXPECT_EQ(e.Text(), "open device: load: GPU device lost");
  EXPECT_TRUE(e.Is(kDeviceLost));
  EXPECT_FALSE(e.Is(kContentLost));
  EXPECT_FALSE(Error("GPU device lost").Is(kDeviceLost));  // kinds are identities, not texts
  EXPECT_EQ(Error(kEof).Text(), "EOF");
  EXPECT_EQ(Error(kContentLost).Text(), "buffer content lost");

  // FromErrno puts op in front and lowers the first letter of the system text. Errno still finds
  // ENOENT through the outer wrap.
  Error sys = Wrap("read", Error::FromErrno(ENOENT, "open font"));
  EXPECT_EQ(sys.Text(), "read: open font: no such file or directory");
  EXPECT_EQ(sys.Errno(), ENOENT);
  EXPECT_EQ(Error("plain").Errno(), std::nullopt);

  EXPECT_EQ(Quarter(12).value(), 3);
  EXPECT_EQ(Quarter(6).error().Text(), "odd: 3");
  EXPECT_TRUE(Quarter(6).error().Is(kTestKind));
  EXPECT_TRUE(Check(8).has_value());
  EXPECT_EQ(Check(7).error().Text(), "odd: 7");
}

TEST(FatalTest, WritesTheMessageAndAborts) {
  // The pattern is anchored, so nothing may be written before the message, and the newline after
  // it must be present.
  EXPECT_DEATH(Fatal("unbalanced operation"), "^unbalanced operation\n");
}

TEST(LogTest, SinkGetsWholeLinesAndEmptyRestoresStandardError) {
  std::vector<std::string> got;
  SetLogSink([&](std::string_view line) { got.emplace_back(line); });
  LogLine("[text] one");
  LogLine("[text] two");
  SetLogSink(nullptr);
  EXPECT_EQ(got, (std::vector<std::string>{"[text] one", "[text] two"}));
  ::testing::internal::CaptureStderr();
  // With the sink removed, the line goes to standard error with a newline added, and the old sink
  // gets nothing more.
  LogLine("[text] three");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[text] three\n");
  EXPECT_EQ(got.size(), 2u);
}

TEST(Utf8Test, OneReplacementPerInvalidByte) {
  struct Case {
    std::string text;
    size_t runes;
    bool valid;
  };
  // Each byte of an invalid sequence counts as a rune of its own. The truncated two-byte start
  // counts 2 and the surrogate counts 3.
  const Case cases[] = {
      {"", 0, true},
      {"a\xe2\x82\xac"
       "b",
       3, true},                      // € is one rune
      {"\xf0\x9f\x98\x80", 1, true},  // four-byte sequence
      {"a\xff"
       "b",
       3, false},                      // a stray byte
      {"\xe2\x82", 2, false},          // truncated: each byte on its own
      {"\xc0\xaf", 2, false},          // overlong
      {"\xed\xa0\x80", 3, false},      // surrogate
      {"\xf4\x90\x80\x80", 4, false},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::RuneCount(c.text), c.runes) << c.text;
    EXPECT_EQ(utf8::Valid(c.text), c.valid) << c.text;
  }
  EXPECT_EQ(utf8::DecodeRune("\xe2\x82\xac").rune, U'€');
  EXPECT_EQ(utf8::DecodeRune("\xe2\x82\xac").size, 3u);
  EXPECT_EQ(utf8::DecodeRune("\xe2\x82").rune, utf8::kRuneError);
  EXPECT_EQ(utf8::DecodeRune("\xe2\x82").size, 1u);
  EXPECT_EQ(utf8::DecodeRune("x", 1).size, 0u);
  std::string out;
  utf8::AppendRune(out, U'€');
  utf8::AppendRune(out, 0xD800);
  EXPECT_EQ(out, "\xe2\x82\xac\xef\xbf\xbd");
  // Backward reading agrees with forward reading; repair gives one U+FFFD per invalid byte.
  struct Back {
    std::string_view text;
    char32_t rune;
    size_t size;
  };
  // Reading backward from a stray continuation byte gives one error byte, the same as forward
  // reading does.
  const Back back[] = {{"", utf8::kRuneError, 0},           {"a\xe2\x82\xac", U'€', 3},
                       {"\xe2\x82", utf8::kRuneError, 1},  {"\xc3\xa9\xa9", utf8::kRuneError, 1},
                       {"x\xf0\x9f\x98\x80", U'😀', 4}, {"\x80\x80\x80\x80\x80", utf8::kRuneError, 1}};
  for (const Back& b : back) {
    EXPECT_EQ(utf8::DecodeLastRune(b.text).rune, b.rune) << b.text;
    EXPECT_EQ(utf8::DecodeLastRune(b.text).size, b.size) << b.text;
  }
  EXPECT_EQ(utf8::ToValid("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(utf8::ToValid("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(utf8::ToValid("h\xc3\xa9"), "h\xc3\xa9");
}

TEST(SaturateTest, Table) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(SaturateCast<int64_t>(kNaN), 0);
  EXPECT_EQ(SaturateCast<int64_t>(kInf), kI64Max);
  EXPECT_EQ(SaturateCast<int64_t>(-kInf), kI64Min);
  EXPECT_EQ(SaturateCast<int64_t>(9223372036854775808.0), kI64Max);  // 2^63 rounds up from max
  EXPECT_EQ(SaturateCast<int64_t>(-9223372036854775808.0), kI64Min);
  EXPECT_EQ(SaturateCast<int32_t>(1e10), std::numeric_limits<int32_t>::max());
  // The float nearest 2147483647 is 2147483648, one past the int32 maximum, so the result
  // saturates.
  EXPECT_EQ(SaturateCast<int32_t>(2147483647.0f), std::numeric_limits<int32_t>::max());
  // Values in range truncate toward zero, so -2.9 gives -2.
  EXPECT_EQ(SaturateCast<int32_t>(-2.9), -2);
  EXPECT_EQ(SaturateCast<uint8_t>(255.5f), 255);
  EXPECT_EQ(SaturateCast<uint8_t>(-1.0f), 0);
  // Ties round away from zero: 2.5 goes to 3 and -2.5 goes to -3.
  EXPECT_EQ(RoundToInt<int>(2.5), 3);
  EXPECT_EQ(RoundToInt<int>(-2.5), -3);
  EXPECT_EQ(FloorToInt<int>(-0.5), -1);
  EXPECT_EQ(CeilToInt<int>(9.2), 10);
  EXPECT_EQ(SaturateInt<int32_t>(int64_t{1} << 40), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(SaturateInt<int32_t>(-(int64_t{1} << 40)), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(SaturateInt<int32_t>(int64_t{-7}), -7);
}

// A pipe's whole contents, written in pieces of odd sizes by another thread while the reader
// waits (more than the pipe holds, so the read has to go round many times); then an empty pipe, a
// descriptor that is not open and one that cannot be read.
TEST(FdTest, ReadToEndReadsEverythingUntilTheWriterClosesAndReportsAFailingRead) {
  std::string big(300000, '\0');
  // The i / 1000 term shifts the 256-byte cycle of i * 7 every 1000 bytes, so a piece delivered
  // out of order or twice would not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  // The second pass sends nothing: the writer closes at once, and ReadToEnd must return empty with
  // no error.
  for (const std::string& sent : {big, std::string()}) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::jthread writer([&sent, w = p[1]] {
      for (size_t off = 0; off < sent.size();) {
        // The writer sends at most 4099 bytes at a time until every byte is out. Closing the write
        // end afterwards is what ends the read.
        ssize_t n = write(w, sent.data() + off, std::min<size_t>(4099, sent.size() - off));
        ASSERT_GT(n, 0);
        off += static_cast<size_t>(n);
      }
      close(w);
    });
    // err starts at -1, so the check below sees ReadToEnd set it to 0 on success.
    int err = -1;
    const std::string got = ReadToEnd(p[0], &err);
    writer.join();
    close(p[0]);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(got.size(), sent.size());
    // The strings are compared as a bool, so a mismatch does not print both 300000-byte strings.
    EXPECT_TRUE(got == sent);
  }
  int err = 0;
  // -1 is no descriptor, so the read fails with EBADF and yields empty text.
  EXPECT_EQ(ReadToEnd(-1, &err), "");
  EXPECT_EQ(err, EBADF);
  const int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // A directory opens but cannot be read, which gives EISDIR and empty text.
  EXPECT_EQ(ReadToEnd(dir, &err), "");
  EXPECT_EQ(err, EISDIR);
  EXPECT_EQ(ReadToEnd(dir), "");  // without a place for the errno
  close(dir);
}

}  // namespace
}  // namespace teglo
