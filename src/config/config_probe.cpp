// Test-only: loads the configuration from $HOME and, when asked, makes one change, so that tests can
// run a real load or save as another user or under strace.
//
//   config_probe load            prints the server id
//   config_probe set-name NAME   also stores NAME as the friendly name
//
// Errors go to standard error as "error: <text>" with exit status 1.
#include <cstdio>
#include <string_view>

#include "src/config/config.h"

int main(int argc, char** argv) {
  using namespace zorvik;
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (!(cmd == "load" && argc == 2) && !(cmd == "set-name" && argc == 3)) {
    std::fprintf(stderr, "usage: config_probe load | set-name NAME\n");
    return 2;
  }
  auto m = config::Load({});
  if (!m) {
    std::fprintf(stderr, "error: %s\n", m.error().Text().c_str());
    return 1;
  }
  if (cmd == "set-name") {
    if (auto st = (*m)->SetFriendlyName(argv[2]); !st) {
      std::fprintf(stderr, "error: %s\n", st.error().Text().c_str());
      return 1;
    }
  }
  std::printf("server_id=%s\n", (*m)->Get().server_id.c_str());
  return 0;
}
