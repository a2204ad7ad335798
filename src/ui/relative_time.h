// How long ago a moment was, as the short English phrase the device list shows after
// "Last seen ": "Just now", "5 min ago", "1 hour ago", "3 days ago", "2 months ago", "1 year ago".
// A month counts 30 days and a year 360.
//
//   std::string seen = "Last seen " + ui::FormatRelativeTime(device.last_seen, clock.WallNow());
#pragma once

#include <string>

#include "src/base/clock.h"
#include "src/base/text.h"

namespace zorvik::ui {

// The age of t at now. A moment in the future, like any age below a minute, is "Just now"; every
// unit is counted in whole, truncated steps.
std::string FormatRelativeTime(const Timestamp& t, WallTime now);

}  // namespace zorvik::ui
