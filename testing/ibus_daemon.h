// Test helpers around a real ibus-daemon: the daemon on its own address with HOME and
// XDG_CONFIG_HOME in a temporary directory (so Address reads its real address file) and a
// private session bus, stopped with its process group; gdbus calls to it; and the GDBus
// input-method client (testdata/ibus_test_client.c), which takes focus and records what is
// committed to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/child_process.h"
#include "testing/dbus_daemon.h"
#include "testing/temp_dir.h"
#include "testing/wl_test_compositor/background_process.h"

namespace zorvik::input::ibus::testing {

// Sets environment variables and puts the old values back when it goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  // nullopt unsets.
  void Set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

zorvik::testing::ChildResult Run(std::vector<std::string> argv, std::chrono::milliseconds timeout);

class TestDaemon {
 public:
  // Starts the daemon; sets HOME, XDG_CONFIG_HOME and DBUS_SESSION_BUS_ADDRESS for the object's
  // life and unsets IBUS_ADDRESS, DISPLAY and WAYLAND_DISPLAY. nullptr with `error` on failure.
  static std::unique_ptr<TestDaemon> Start(std::string* error);
  ~TestDaemon();

  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }
  const zorvik::testing::DbusDaemon& session_bus() const { return bus_; }

  // A call of org.freedesktop.IBus.<method> through gdbus: its printed reply or error.
  std::string Gdbus(const std::string& method, std::vector<std::string> args = {}) const;
  // The global engine's name, or gdbus's output when there is none.
  std::string GlobalEngine() const;
  // Selects xkb:us::eng and reads it back.
  bool SelectKeyboardEngine() const;

  // Starts the input-method client, which takes focus.
  bool StartClient(std::string* error);
  // What the client received so far: "IBusText|<text>\n" per commit.
  std::string Committed() const;
  // Waits (up to 5 s) until that many commits arrived.
  std::string WaitCommitted(size_t lines) const;

 private:
  TestDaemon() = default;
  zorvik::testing::DbusDaemon bus_{zorvik::testing::DbusDaemon::Options{.tcp = false}};
  zorvik::testing::TempDir tmp_;
  ScopedEnv env_;
  std::string address_;
  pid_t pid_ = -1;
  std::unique_ptr<zorvik::testing::BackgroundProcess> client_;
};

}  // namespace zorvik::input::ibus::testing
