// A private message bus for tests: a real dbus-daemon with its own configuration in a temporary
// directory, listening on a Unix path, an abstract Unix name, TCP and nonce-TCP on 127.0.0.1,
// accepting EXTERNAL and letting everyone own names and eavesdrop. Stopped by pid when the
// object goes (or on Stop(), which lets a test pull the bus away mid-call).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace zorvik::testing {

class DbusDaemon {
 public:
  struct Options {
    bool tcp = true;                // also listen on tcp and nonce-tcp
    std::string type = "session";  // the <type> of the bus configuration
    // Resource limits of the bus, each written as <limit name="NAME">VALUE</limit>, for example
    // {"max_match_rules_per_connection", "0"} for a bus that refuses every match rule.
    std::map<std::string, std::string> limits = {};
    // Further rules of the default policy, after the ones that allow everything, for example
    // "<deny send_destination=\"org.freedesktop.DBus\" send_member=\"NameHasOwner\"/>" for a
    // bus that refuses one of its own methods.
    std::vector<std::string> policy_rules = {};
  };
  DbusDaemon() : DbusDaemon(Options{}) {}
  explicit DbusDaemon(Options opts);
  ~DbusDaemon();
  DbusDaemon(const DbusDaemon&) = delete;
  DbusDaemon& operator=(const DbusDaemon&) = delete;

  // Whether the daemon started and reported its addresses.
  bool Running() const { return pid_ > 0; }
  // Every listen address, joined by ";" as the daemon printed them.
  const std::string& Address() const { return address_; }
  // The address of one transport ("unix:path", "unix:abstract", "tcp", "nonce-tcp"), or "".
  std::string AddressOf(std::string_view kind) const;
  // The Unix path address: what clients and tools get as DBUS_SESSION_BUS_ADDRESS.
  std::string UnixAddress() const { return AddressOf("unix:path"); }
  // Environment for child tools (dbus-send, gdbus, python) so they talk to this bus.
  std::map<std::string, std::string> ChildEnv() const;
  const std::filesystem::path& Dir() const { return dir_.path(); }
  pid_t Pid() const { return pid_; }
  // Kills the daemon (SIGKILL) and reaps it; idempotent.
  void Stop();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string address_;
};

}  // namespace zorvik::testing
