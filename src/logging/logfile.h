// The one way the program opens a log file (server.log, crash.log): write-only, appending,
// created with mode 0600, close-on-exec.
#pragma once

#include <string>

#include "src/base/error.h"

namespace zorvik::logfile {

// Opens path for appending and returns the descriptor (the caller owns it; it is never 0, 1 or 2,
// so a closed standard stream cannot end up sharing a log file).
//
// When the open is refused for lack of permission and the path itself (not a link's target) names
// a regular file that this process may remove, the file is removed and created afresh: that
// repairs a log left behind by a run as another user (typically root). The re-open refuses to
// follow a symbolic link, so a link planted between the removal and the re-open is not followed.
// Any other failure returns the first error.
Result<int> OpenAppend(const std::string& path);

// Creates dir and its missing parents with the given mode (like mkdir -p); an existing directory
// is fine.
Status MkdirAll(const std::string& dir, unsigned mode);

// Moves fd above the standard descriptors (0, 1, 2) when it landed on one of them, closing the
// original. Returns the descriptor to use.
Result<int> AboveStdio(int fd);

}  // namespace zorvik::logfile
