// The text forms that logs and error messages use everywhere: quoting, durations and RFC 3339
// times. Written once here so every component prints them alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"

namespace zorvik {

// Printable in the sense of letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintRune(char32_t r);
// Unicode white space.
bool IsSpaceRune(char32_t r);
// Text trimmed of Unicode white space at both ends (an invalid byte is not white space).
std::string_view TrimSpace(std::string_view s);
// The words of s: the pieces between runs of Unicode white space, none of them empty.
std::vector<std::string_view> Fields(std::string_view s);

// A double-quoted text with backslash escapes: \a \b \f \n \r \t \v \\ \", \xNN for control bytes
// and invalid UTF-8, \uNNNN / \UNNNNNNNN for other non-printing runes ("%q").
std::string Quote(std::string_view s);
// Whether a log key or value must be quoted: empty, or holding a blank, "=", a double quote, a
// control, space or non-printing rune, or invalid UTF-8.
bool NeedsLogQuoting(std::string_view s);
// s as a log record writes it: bare, or Quote(s) when NeedsLogQuoting(s).
std::string LogText(std::string_view s);
void AppendLogText(std::string& out, std::string_view s);

// A byte as log records show opcodes and flags: "0x0A".
std::string Hex8(uint8_t v);

// Durations with unit letters: "0s", "1.5µs", "500ms", "10s", "1m30s", "2h0m0s".
std::string FormatDuration(Duration d);

// A moment with the UTC offset it is shown in. Seconds since the Unix epoch cover year 1 onwards.
struct Timestamp {
  int64_t unix_seconds = 0;
  uint32_t nanos = 0;
  int32_t offset_seconds = 0;  // east of UTC

  static Timestamp FromWall(WallTime t, int32_t offset_seconds);
  // In the local zone at that moment.
  static Timestamp Local(WallTime t);
  static Timestamp Utc(WallTime t) { return FromWall(t, 0); }
  // January 1 of year 1, 00:00:00 UTC.
  static Timestamp Zero();
  bool IsZero() const;
  WallTime ToWall() const;  // saturates outside the wall clock's range
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

enum class Fraction { kNone, kMillis, kNanosTrimmed };

// RFC 3339: 2006-01-02T15:04:05[.frac](Z|±hh:mm). kMillis always writes three digits;
// kNanosTrimmed writes up to nine and drops trailing zeros (and the dot when none are left).
std::string FormatRfc3339(const Timestamp& t, Fraction frac);
// Accepts what FormatRfc3339 writes, with any fraction length from 1 to 9 digits.
Result<Timestamp> ParseRfc3339(std::string_view s);

// Local-zone helpers for log lines.
std::string FormatLocalMillis(WallTime t);  // RFC 3339 with milliseconds
std::string FormatLocalSeconds(WallTime t);  // RFC 3339 with whole seconds

}  // namespace zorvik
