// The toolkit's plain log: the few lines the toolkit writes itself (the "[text] " debug lines).
// They go to standard error until the program points the sink at its own logger, once, at
// start-up; the toolkit has no logger of its own.
#pragma once

#include <functional>
#include <string_view>

namespace teglo {

// Receives one whole line, without its line break.
using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink; an empty sink restores standard error. Safe against concurrent LogLine.
void SetLogSink(LogSink sink);

// Hands one line to the sink. Lines from several threads are never interleaved.
void LogLine(std::string_view line);

}  // namespace teglo
