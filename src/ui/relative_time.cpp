#include "src/ui/relative_time.h"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace zorvik::ui {

namespace {

std::string PluralAgo(int64_t n, std::string_view unit) {
  if (n == 1) return fmt::format("1 {} ago", unit);
  return fmt::format("{} {}s ago", n, unit);
}

}  // namespace

std::string FormatRelativeTime(const Timestamp& t, WallTime now) {
  // Whole seconds of now - t, rounded down. Kept in seconds and nanoseconds apart: the zero
  // moment (year 1) is further back than a nanosecond count can reach.
  const Timestamp n = Timestamp::Utc(now);
  int64_t secs = n.unix_seconds - t.unix_seconds;
  if (static_cast<int64_t>(n.nanos) < static_cast<int64_t>(t.nanos)) --secs;

  if (secs < 60) return "Just now";
  if (secs < 3600) {
    const int64_t m = secs / 60;
    return m == 1 ? std::string("1 min ago") : fmt::format("{} min ago", m);
  }
  const int64_t hours = secs / 3600;
  if (hours < 24) return hours == 1 ? std::string("1 hour ago") : fmt::format("{} hours ago", hours);
  const int64_t days = hours / 24;
  if (days < 30) return PluralAgo(days, "day");
  if (days / 30 <= 11) return PluralAgo(days / 30, "month");
  return PluralAgo(days / 360, "year");
}

}  // namespace zorvik::ui
