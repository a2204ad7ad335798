// Quoting of texts in debug-log lines: a double-quoted string whose quotes, backslashes and
// control characters are escaped, so that blanks and odd bytes at a name's ends stay visible.
#pragma once

#include <string>
#include <string_view>

namespace teglo::text {

std::string Quote(std::string_view s);

}  // namespace teglo::text
