// The real zorvik-server as a process of a test, started on a HOME of the test's own that is
// seeded as a user's would be, so that an executable test reads as what it checks and not as how
// it starts the program.
//
//   testing::SeededHome home({.paired = {"Sim"}});
//   testing::ServerProcess server(home.path(), {}, "e2e");
//   unsigned long main = 0;
//   auto user = testing::UserAtMainWindow(server, &main);
//   ASSERT_NE(main, 0u) << server.Err();
//   auto sim = home.Connect(home.Device(0));
//   ASSERT_TRUE(sim);
//   ...
//   EXPECT_EQ(server.Terminate(), 0) << server.Err();
//
// The program is the build's own zorvik-server; its tests preload the /dev/uinput stand-in, which
// the program inherits.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/config/config.h"
#include "testing/device_sim/device_sim.h"
#include "testing/temp_dir.h"
#include "testing/wl_test_compositor/fixture.h"
#include "testing/x11_user.h"

namespace zorvik::testing {

// server.json (and server_key) in dir, named after hostname, listening on port or, without one,
// on a UDP port free at the moment of asking (so that the servers of tests running side by side
// never share one); the manager over it.
std::unique_ptr<config::Manager> SeedConfig(const std::filesystem::path& dir,
                                            const std::string& hostname = "host", int port = 0);

// Whether every piece occurs in text, each after the end of the one before.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& pieces);

// A HOME of the test's own, removed when it goes.
class SeededHome {
 public:
  struct Options {
    // Whether server.json is written before the start (named "host"); false: a fresh HOME the
    // program sets up itself.
    bool seeded = true;
    // The UDP port it listens on; 0: one free at the moment of asking.
    int port = 0;
    // Devices paired in the configuration, by name, each with a key pair of its own.
    std::vector<std::string> paired = {};
  };

  SeededHome();
  explicit SeededHome(const Options& options);

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
  // ~/.config/zorvik
  std::filesystem::path ConfigDir() const { return dir_ / ".config/zorvik"; }
  int port() const { return port_; }

  // The manager over server.json, to seed more before the start.
  std::unique_ptr<config::Manager> Config() const;
  // The configuration as stored now, read back from server.json.
  config::Config Stored() const;

  // Pairs one more device under name; the paired devices in order, and the server key they trust.
  const device_sim::PairedDevice& Pair(const std::string& name);
  const device_sim::PairedDevice& Device(size_t i) const { return devices_.at(i); }
  const std::array<uint8_t, config::kDevicePublicKeySize>& ServerKey() const { return server_key_; }

  // A simulator of dev connected from the loopback address source to the server on port(): key
  // exchange, DTLS and VERSION answered; null (with a test failure) when a step fails.
  std::unique_ptr<device_sim::DeviceSim> Connect(const device_sim::PairedDevice& dev,
                                                 const std::string& source = "127.0.0.1") const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::vector<device_sim::PairedDevice> devices_;
  std::array<uint8_t, config::kDevicePublicKeySize> server_key_{};
};

// A zorvik-server running in the background with HOME pointing at a test directory; its standard
// output and error go to files there. It opens its windows on an X display: the one the test
// names (DISPLAY in extra_env or in this process's environment), else an Xvfb server of its own;
// never on a Wayland compositor, and with a runtime directory of its own.
class ServerProcess {
 public:
  // extra_env: more NAME=value entries, each in place of this process's own ("NAME=" unsets
  // NAME; "DISPLAY=" starts the program without any display); without_shim: the child runs
  // without the preloaded /dev/uinput stand-in; wrapper: a command line the program runs under
  // (the program's path follows it), found on PATH.
  ServerProcess(const std::filesystem::path& home, std::vector<std::string> flags, const std::string& tag,
                std::vector<std::string> extra_env = {}, bool without_shim = false,
                std::vector<std::string> wrapper = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The Xvfb display this process started for the program, "" when the test named one.
  std::string OwnDisplay() const { return x_ ? x_->display() : ""; }
  // The X display the program was started on, its own or the one the test named; "" for none.
  const std::string& Display() const { return display_; }
  std::string Err() const;
  std::string Out() const;

  // Whether standard error holds needle `times` times, within limit.
  bool WaitForErr(const std::string& needle, int times = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // The exit status, or nullopt when it did not exit (normally) within the limit.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // SIGTERM, then Wait.
  std::optional<int> Terminate(std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  std::unique_ptr<XvfbServer> x_;  // stopped after the program ended
  std::string display_;
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  bool signaled_ = false;
};

// A person at the program's display; null (with a test failure) when it cannot be opened.
std::unique_ptr<X11User> UserAt(const ServerProcess& server);

// Waits until the program is ready and its main window has drawn, then a person at the program's
// display, who finds the main window ("Zorvik") there: *main, 0 (with a test failure) when a step
// on the way did not come.
std::unique_ptr<X11User> UserAtMainWindow(const ServerProcess& server, unsigned long* main);

}  // namespace zorvik::testing
