// A private PipeWire for tests: `pipewire` and the `wireplumber` session manager (without it no
// stream is ever linked) in a temporary XDG_RUNTIME_DIR and home, on a private session bus.
// Ready once pipewire-0 accepts a connection; both are stopped by pid when the object goes.
//
//   testing::DbusDaemon bus;
//   testing::PipewireDaemon pw(bus);
//   ASSERT_TRUE(pw.Running());
//   int fd = pw.ConnectSocket();       // what a portal's OpenPipeWireRemote hands out
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

#include "testing/dbus_daemon.h"
#include "testing/temp_dir.h"

namespace zorvik::testing {

class PipewireDaemon {
 public:
  struct Options {
    bool session_manager = true;  // also run wireplumber
  };
  explicit PipewireDaemon(const DbusDaemon& bus) : PipewireDaemon(bus, Options{}) {}
  PipewireDaemon(const DbusDaemon& bus, Options opts);
  ~PipewireDaemon();
  PipewireDaemon(const PipewireDaemon&) = delete;
  PipewireDaemon& operator=(const PipewireDaemon&) = delete;

  bool Running() const { return pw_pid_ > 0; }
  // The daemon's socket, runtime-dir/pipewire-0.
  std::filesystem::path Socket() const { return dir_.path() / "run" / "pipewire-0"; }
  // A new connection to the socket (close-on-exec, the caller's), or -1.
  int ConnectSocket() const;
  // Environment for PipeWire's tools (pw-cli): the runtime directory, home and bus.
  std::map<std::string, std::string> ChildEnv() const;
  // Kills both (SIGKILL) and reaps them; idempotent.
  void Stop();

 private:
  TempDir dir_;
  std::string bus_address_;
  pid_t pw_pid_ = -1;
  pid_t wp_pid_ = -1;
  int pw_out_ = -1;  // kept open while they run, so a late print never meets a closed pipe
  int wp_out_ = -1;
};

}  // namespace zorvik::testing
