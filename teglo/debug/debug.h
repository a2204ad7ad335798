// The toolkit's debug switch: the environment variable DAVIVARUVU, a comma-separated list of
// entries. "text" turns on the text debug log ("[text] " lines about font loading and
// resolution); "silent" keeps quiet about entries it does not know. The platform window calls
// Parse whenever it initialises a window; only the first call reads the environment.
#pragma once

namespace teglo::debug {

// Reads DAVIVARUVU once per process; later calls do nothing. Unknown or empty entries print the
// usage text to standard error unless "silent" is among the entries.
void Parse();

// True once Parse has seen the entry "text"; never false again.
bool Text();

}  // namespace teglo::debug
