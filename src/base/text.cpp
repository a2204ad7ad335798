/*
 * Text forms shared by logs and errors: rune classes built on ICU character data, UTF-8 scans that
 * keep invalid bytes, backslash quoting plus a rule for when log text needs it, duration text, and
 * RFC 3339 formatting and parsing. The only outside state read is the local time zone, through
 * localtime_r. Durations are written right to left into a stack buffer by two small digit writers.
 * A Timestamp keeps UTC seconds, nanoseconds and a display offset apart, so formatting adds the
 * offset and parsing subtracts it.
 */
#include "src/base/text.h"

#include <unicode/uchar.h>

#include <ctime>

#include <fmt/format.h>

#include "src/base/utf8.h"

namespace zorvik {

bool IsPrintRune(char32_t r) {
  // ASCII is decided by range alone: space through 0x7E is printable, controls and DEL are not.
  // Above ASCII, letters, marks, numbers, punctuation and symbols count; separators such as
  // U+00A0, controls, format runes, private use and unassigned code points fall to default.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > utf8::kMaxRune) return false;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    // Latin-1 white space, including NEL (0x85) and no-break space (0xA0), is answered here
    // without ICU.
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  // No other rune below 0x100 is white space; from 0x100 up, ICU's White_Space property decides,
  // e.g. U+2028 and U+3000.
  if (r < 0x100 || r > utf8::kMaxRune) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto d = utf8::DecodeRune(s, begin);
    if (!IsSpaceRune(d.rune)) break;  // an invalid byte is not white space
    begin += d.size;
  }
  // The back is found by decoding forward from begin and remembering the end of the last non-space
  // rune, so rune boundaries match the front scan; starting end at begin makes all-space input
  // empty. Example: "  a b \t" gives begin 2 and end 5, "a b".
  size_t end = begin;
  for (size_t pos = begin; pos < s.size();) {
    auto d = utf8::DecodeRune(s, pos);
    pos += d.size;
    if (!IsSpaceRune(d.rune)) end = pos;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;  // where the current word began
  for (size_t pos = 0; pos < s.size();) {
    auto d = utf8::DecodeRune(s, pos);
    // A white-space rune closes any open word; npos in start means none is open, so runs of white
    // space add no empty words.
    if (IsSpaceRune(d.rune)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += d.size;
  }
  // A word that reaches the end of s has no closing white space and is added here.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s, i);
    char32_t r = d.rune;
    // An invalid byte, seen as kRuneError with size 1, is escaped from the raw byte (0xFF becomes
    // \xff) and the scan moves on by one byte.
    if (r == utf8::kRuneError && d.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<uint32_t>(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
          }
      }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

bool NeedsLogQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      // ASCII is checked byte by byte without decoding; c < 0x21 covers the space and every C0
      // control, and a backslash is not listed, so a\b stays bare.
      if (c == ' ' || c == '=' || c == '"' || c < 0x21 || c == 0x7F) return true;
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s, i);
    // Non-ASCII text is quoted for a kRuneError rune of any size, for Unicode white space such as
    // U+00A0, or for a non-printing rune such as U+200B.
    if (d.rune == utf8::kRuneError || IsSpaceRune(d.rune) || !IsPrintRune(d.rune)) return true;
    i += d.size;
  }
  return false;
}

std::string LogText(std::string_view s) { return NeedsLogQuoting(s) ? Quote(s) : std::string(s); }

void AppendLogText(std::string& out, std::string_view s) {
  if (NeedsLogQuoting(s)) {
    out += Quote(s);
  } else {
    out.append(s);
  }
}

namespace {

// Writes v / 10^prec as a decimal with trailing zeros (and a bare dot) removed, into the front
// of buf ending at `end`; returns the new start.
size_t FormatFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // print stays false until the first non-zero digit from the low end, dropping trailing zeros;
  // the loop also strips prec digits from v, leaving its integer part for FormatInt. Example: v
  // 1500, prec 3 writes "5" and ".", leaving v at 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string Hex8(uint8_t v) { return fmt::format("0x{:02X}", v); }

std::string FormatDuration(Duration d) {
  // Text is built backwards from the buffer's end; the longest result, "-2562047h47m16.854775808s"
  // for the most negative count, is 25 bytes.
  char buf[40];
  size_t w = sizeof(buf);
  int64_t ns = d.count();
  bool neg = ns < 0;
  // The magnitude is taken in unsigned arithmetic, so the most negative count does not overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    // One byte is left for the unit letter before 's'; the two-byte µ takes one more.
    --w;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1'000'000) {
      // Microseconds keep three fraction digits and milliseconds six: 1500ns gives 1.5µs,
      // 1500000ns gives 1.5ms.
      prec = 3;
      // "µ" is two bytes in UTF-8.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    // From one second up, nanoseconds are the fraction of the seconds; once minutes or hours
    // exist, lower units are written even when zero, so 2h gives "2h0m0s" and 90s "1m30s". Hours
    // are not split further.
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

namespace {
constexpr int64_t kUnixToYear1Days = 719162;  // days from 0001-01-01 to 1970-01-01

int32_t LocalOffsetAt(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // If localtime_r fails the offset is 0 and the time shows as UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Rounds toward negative infinity: FloorDiv(-1, 1000000000) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

Timestamp Timestamp::FromWall(WallTime t, int32_t offset_seconds) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Timestamp ts;
  // Floor division keeps nanos within 0..999999999 before the epoch: -1ns becomes unix_seconds -1,
  // nanos 999999999.
  ts.unix_seconds = FloorDiv(ns, 1'000'000'000);
  ts.nanos = static_cast<uint32_t>(ns - ts.unix_seconds * 1'000'000'000);
  ts.offset_seconds = offset_seconds;
  return ts;
}

Timestamp Timestamp::Local(WallTime t) {
  Timestamp ts = FromWall(t, 0);
  // The offset is looked up for this instant, so a time across a daylight-saving change gets its
  // own offset.
  ts.offset_seconds = LocalOffsetAt(ts.unix_seconds);
  return ts;
}

Timestamp Timestamp::Zero() { return Timestamp{-kUnixToYear1Days * 86400, 0, 0}; }

// The offset is ignored: midnight of year 1 UTC is zero in any display zone.
bool Timestamp::IsZero() const { return unix_seconds == -kUnixToYear1Days * 86400 && nanos == 0; }

WallTime Timestamp::ToWall() const {
  // Clamping keeps seconds plus up to 999999999 ns within an int64 nanosecond count.
  constexpr int64_t kMaxSec = INT64_MAX / 1'000'000'000 - 1;
  int64_t s = unix_seconds;
  if (s > kMaxSec) s = kMaxSec;
  if (s < -kMaxSec) s = -kMaxSec;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(s) +
                                                                  std::chrono::nanoseconds(nanos)));
}

std::string FormatRfc3339(const Timestamp& t, Fraction frac) {
  using namespace std::chrono;
  int64_t local = t.unix_seconds + t.offset_seconds;
  // Floor division keeps secs in 0..86399 before 1970 too. Example: 1700000000 is day 19675 with
  // 80000 seconds left, 22:13:20.
  int64_t day_count = FloorDiv(local, 86400);
  int64_t secs = local - day_count * 86400;
  year_month_day ymd{sys_days{days{day_count}}};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                secs / 3600, (secs / 60) % 60, secs % 60);
  if (frac == Fraction::kMillis) {
    // Milliseconds are truncated: 120999999 ns writes .120.
    out += fmt::format(".{:03d}", t.nanos / 1'000'000);
  } else if (frac == Fraction::kNanosTrimmed && t.nanos != 0) {
    // Nine zero-padded digits with trailing zeros cut: 120000000 becomes .12; zero nanos write no
    // fraction.
    std::string f = fmt::format("{:09d}", t.nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // A zero offset is written as Z, never +00:00; offset seconds below a minute are not written.
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int32_t off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

Result<Timestamp> ParseRfc3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Fail("parsing time " + Quote(s) + " as RFC 3339"); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // The four-digit year is checked first; the size check then covers the fixed layout, the
  // shortest valid text being YYYY-MM-DDTHH:MM:SSZ (20 bytes). Lower-case t and z are accepted.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
      s[16] != ':' || !num(17, 2, se)) {
    return bad();
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects dates such as month 13 or February 30; a seconds value of 60 is rejected too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    // The first fraction digit is worth 100000000 ns and each next a tenth of that, so .12 gives
    // 120000000; a tenth digit, or a dot with no digits, fails.
    uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start >= 9) return bad();
      nanos += static_cast<uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything left after the zone, e.g. "Zjunk", fails.
  if (pos != s.size()) return bad();
  int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  Timestamp t;
  // Subtracting the offset turns the shown local time into UTC: 15:13:20-07:00 adds 25200 seconds,
  // giving 22:13:20 UTC.
  t.unix_seconds = day_count * 86400 + h * 3600 + mi * 60 + se - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

std::string FormatLocalMillis(WallTime t) { return FormatRfc3339(Timestamp::Local(t), Fraction::kMillis); }
std::string FormatLocalSeconds(WallTime t) { return FormatRfc3339(Timestamp::Local(t), Fraction::kNone); }

}  // namespace zorvik
