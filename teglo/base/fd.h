// Reading a file descriptor to its end: the bytes a pipe's writer gave until it closed its end,
// or a whole file. Blocking; short reads and EINTR are read through.
//
//   int err = 0;
//   std::string out = teglo::ReadToEnd(fd, &err);
//   if (err != 0) ...           // a read failed: out holds what came before it
#pragma once

#include <string>

namespace teglo {

// Everything fd gives until end of file. A failing read ends it as well: then *err (when given)
// is set to its errno, and otherwise to 0. The descriptor stays open.
std::string ReadToEnd(int fd, int* err = nullptr);

}  // namespace teglo
