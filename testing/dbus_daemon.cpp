/*
 * Runs a private dbus-daemon for a test. The constructor writes a bus configuration into the
 * test's directory, starts the daemon with it, and keeps the address line it prints. The daemon
 * listens on a Unix path and an abstract socket, optionally also on loopback TCP and nonce-TCP,
 * under a permissive default policy extended by the test's own rules and limits. AddressOf picks
 * one listener out of the semicolon-separated address.
 */
#include "testing/dbus_daemon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "src/base/env.h"
#include "testing/child_process.h"

namespace zorvik::testing {
namespace {

std::string Config(const DbusDaemon::Options& opts, const std::filesystem::path& dir) {
  std::string listen = "  <listen>unix:path=" + (dir / "bus").string() + "</listen>\n" +
                       "  <listen>unix:abstract=" + (dir / "abstract").string() + "</listen>\n";
  // Port 0 lets the system choose free ports; the chosen ports appear only in the printed address.
  if (opts.tcp) {
    listen +=
        "  <listen>tcp:host=127.0.0.1,bind=127.0.0.1,port=0</listen>\n"
        "  <listen>nonce-tcp:host=127.0.0.1,bind=127.0.0.1,port=0</listen>\n";
  }
  std::string rules;
  for (const auto& rule : opts.policy_rules) rules += "    " + rule + "\n";
  std::string limits;
  for (const auto& [name, value] : opts.limits) {
    limits += "  <limit name=\"" + name + "\">" + value + "</limit>\n";
  }
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>" + opts.type + "</type>\n" + listen +
         "  <auth>EXTERNAL</auth>\n"
         // Loopback TCP carries no credentials: such clients count as anonymous.
         "  <allow_anonymous/>\n" + limits +
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow user=\"*\"/>\n" + rules +
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

DbusDaemon::DbusDaemon(Options opts) {
  auto conf = dir_ / "bus.conf";
  WriteFile(conf, Config(opts, dir_.path()));
  std::filesystem::create_directories(dir_ / "tmp");

  // The nonce directory goes under TMPDIR, so it stays inside the test's directory.
  BackgroundChild child = StartBackground(
      {"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + conf.string()},
      {"PATH=" + env::Get("PATH"), "TMPDIR=" + (dir_ / "tmp").string(), "HOME=" + dir_.path().string()});
  // If the start fails, the failure is recorded and construction ends with no process and an empty
  // address.
  if (child.pid < 0) {
    ADD_FAILURE() << "cannot start dbus-daemon";
    return;
  }
  pid_ = child.pid;
  out_fd_ = child.out;
  // The first output line is the address list, printed once every listener is up.
  std::string got;
  auto line = ReadFirstLine(out_fd_, std::chrono::seconds(10), &got);
  if (!line) {
    ADD_FAILURE() << "dbus-daemon printed no address: " << got;
    // Ends a daemon that printed no address, so it does not outlive the test.
    Stop();
    return;
  }
  address_ = *line;
}

DbusDaemon::~DbusDaemon() { Stop(); }

void DbusDaemon::Stop() {
  KillAndReap(pid_);
  pid_ = -1;
  // The descriptor is reset after closing, so the destructor's Stop after an explicit Stop does
  // not close it twice.
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

std::string DbusDaemon::AddressOf(std::string_view kind) const {
  size_t start = 0;
  // The <= also checks the entry after the last ';', or the whole string when there is none. For
  // example, "unix:path=/t/bus;tcp:host=..." with kind "tcp" returns the second entry. An empty
  // address yields one empty entry, no match, and "".
  while (start <= address_.size()) {
    size_t end = address_.find(';', start);
    if (end == std::string::npos) end = address_.size();
    std::string entry = address_.substr(start, end - start);
    std::string_view e(entry);
    bool match = false;
    if (kind == "unix:path") match = e.starts_with("unix:path=");
    else if (kind == "unix:abstract") match = e.starts_with("unix:abstract=");
    else match = e.starts_with(std::string(kind) + ":");
    if (match) return entry;
    start = end + 1;
  }
  return "";
}

std::map<std::string, std::string> DbusDaemon::ChildEnv() const {
  // Both the session and system variables point at the same Unix address, so a child reaches this
  // bus whichever one it looks up.
  return {{"DBUS_SESSION_BUS_ADDRESS", UnixAddress()}, {"DBUS_SYSTEM_BUS_ADDRESS", UnixAddress()}};
}

}  // namespace zorvik::testing
