// zorvik-server: the program's entry.
#include <csignal>

#include "src/logging/log.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  zorvik::log::Info("zorvik-server starting");
  return 0;
}
