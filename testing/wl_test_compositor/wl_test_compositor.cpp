// A small Wayland compositor for tests: the program form of server.h, with a seat and, depending
// on its mode, a keyboard with an xkb keymap sent through a memfd. It draws nothing and has no
// outputs.
//
//   wl_test_compositor [--socket NAME] [--mode MODE] [--layout LAYOUTS] [--global INTERFACE]...
//
// Modes: keyboard (default), no-seat, no-keyboard (the seat offers a pointer only), no-keymap
// (the keyboard announces that it has no keymap), bad-size (the keymap's announced size exceeds
// the file by 1 MiB). --global advertises an extra global by interface name only, with no
// requests, for capability probes. It listens on $XDG_RUNTIME_DIR/NAME, prints "ready" once the
// socket exists and runs until SIGTERM or SIGINT.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testing/wl_test_compositor/server.h"

int main(int argc, char** argv) {
  // A test that dies without stopping us must not leave us running.
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 1;
  zorvik::testing::wl::ServerOptions opts;
  std::string socket = "wl-test-0";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--socket") {
      socket = value;
    } else if (flag == "--mode") {
      opts.mode = value;
    } else if (flag == "--layout") {
      opts.layout = value;
    } else if (flag == "--global") {
      opts.globals.push_back(value);
    } else {
      std::fprintf(stderr, "wl_test_compositor: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  std::string error;
  auto server = zorvik::testing::wl::Server::Create(opts, socket, &error);
  if (server == nullptr) {
    std::fprintf(stderr, "wl_test_compositor: %s\n", error.c_str());
    return error.starts_with("unknown mode") ? 2 : 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  server->RunUntilSignal();
  return 0;
}
