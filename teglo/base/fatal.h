// Fatal stops of the toolkit: misuse by the program's own code (an unbalanced push and pop, a
// plain operation written while a path is being built, a reader position outside its list)
// stops the process with a fixed message instead of running on into undefined behaviour.
// Outside input never reaches a fatal stop; it is an error value (teglo/base/error.h).
#pragma once

#include <string_view>

namespace teglo {

// Writes the message as one line to standard error and aborts; the program's SIGABRT handler
// then writes its crash report.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace teglo
