/*
 * Starts pipewire, and optionally wireplumber, as background children whose XDG and home
 * directories lie in one temporary directory, with the test bus as their session bus. The
 * constructor waits up to ten seconds for pipewire's socket to accept a connection before starting
 * wireplumber. Any failure records a test failure and stops whatever has started, leaving
 * Running() false. Stop kills wireplumber before pipewire and closes the kept output descriptors;
 * the destructor calls it again.
 */
#include "testing/pipewire_daemon.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "src/base/env.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace zorvik::testing {

PipewireDaemon::PipewireDaemon(const DbusDaemon& bus, Options opts) : bus_address_(bus.UnixAddress()) {
  // These four directories are the paths ChildEnv hands to both daemons.
  for (const char* d : {"run", "home", "config", "state"}) std::filesystem::create_directories(dir_ / d);
  ::chmod((dir_ / "run").c_str(), 0700);
  // wireplumber's Bluetooth monitor loads its logind module, which ends the whole session manager
  // where /run holds no systemd login records (a test in a mount namespace with /run on a fresh
  // tmpfs): without it nothing links a capture stream to its source.
  const std::filesystem::path bluetooth = dir_ / "config" / "wireplumber" / "bluetooth.lua.d";
  std::filesystem::create_directories(bluetooth);
  WriteFile(bluetooth / "60-no-logind.lua", "bluez_monitor.properties[\"with-logind\"] = false\n");
  std::vector<std::string> env;
  // The list holds ChildEnv's variables plus PATH, so the programs are found through the test's
  // own search path.
  for (const auto& [k, v] : ChildEnv()) env.push_back(k + "=" + v);
  env.push_back("PATH=" + env::Get("PATH"));

  BackgroundChild pw = StartBackground({"pipewire"}, env);
  if (pw.pid < 0) {
    ADD_FAILURE() << "cannot start pipewire";
    return;
  }
  pw_pid_ = pw.pid;
  pw_out_ = pw.out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int fd = -1;
  // Polls every 10 ms; a successful connect shows pipewire is listening, and the probe connection
  // is closed at once.
  while ((fd = ConnectSocket()) < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd < 0) {
    ADD_FAILURE() << "pipewire did not accept connections on " << Socket();
    Stop();
    return;
  }
  ::close(fd);
  // Without a session manager, the object is ready as soon as the socket answers.
  if (!opts.session_manager) return;
  BackgroundChild wp = StartBackground({"wireplumber"}, env);
  if (wp.pid < 0) {
    ADD_FAILURE() << "cannot start wireplumber";
    Stop();
    return;
  }
  wp_pid_ = wp.pid;
  wp_out_ = wp.out;
}

PipewireDaemon::~PipewireDaemon() { Stop(); }

void PipewireDaemon::Stop() {
  // Either pid may still be -1 when that daemon never started; setting both to -1 afterwards lets
  // a later Stop skip them.
  KillAndReap(wp_pid_);
  KillAndReap(pw_pid_);
  wp_pid_ = pw_pid_ = -1;
  for (int* fd : {&pw_out_, &wp_out_}) {
    // Each descriptor is closed at most once and then marked -1.
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

int PipewireDaemon::ConnectSocket() const {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path longer than sun_path is cut short, and the zeroed struct keeps it terminated.
  std::strncpy(addr.sun_path, Socket().c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::map<std::string, std::string> PipewireDaemon::ChildEnv() const {
  return {{"XDG_RUNTIME_DIR", (dir_ / "run").string()},
          {"PIPEWIRE_RUNTIME_DIR", (dir_ / "run").string()},
          {"HOME", (dir_ / "home").string()},
          {"XDG_CONFIG_HOME", (dir_ / "config").string()},
          {"XDG_STATE_HOME", (dir_ / "state").string()},
          {"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
}

}  // namespace zorvik::testing
