// A stand-in desktop service on a private bus: a script in testing/standins/ run by
// /usr/bin/python3 (python3-dbus on the GLib main loop of python3-gi), told the bus through
// DBUS_SESSION_BUS_ADDRESS. The constructor returns once the script printed "ready", which it does
// after it owns its well-known name; the service is killed by pid when the object goes.
//
//   testing::DbusDaemon bus;
//   testing::BusService portal(bus, "portal_settings.py", {"--kind", "u", "--value", "1"});
//   ASSERT_TRUE(portal.Running());
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/dbus_daemon.h"

namespace zorvik::testing {

class BusService {
 public:
  BusService(const DbusDaemon& bus, std::string script, std::vector<std::string> args = {});
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Whether the script started and reported ready.
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Kills the service (SIGKILL) and reaps it; idempotent.
  void Stop();

  // The full path of a script in testing/standins/.
  static std::string Script(const std::string& name);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;  // kept open while it runs, so a late print never meets a closed pipe
};

}  // namespace zorvik::testing
