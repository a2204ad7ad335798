#include "testing/dbus_daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "src/base/env.h"

namespace zorvik::testing {
namespace {

std::string Config(const DbusDaemon::Options& opts, const std::filesystem::path& dir) {
  std::string listen = "  <listen>unix:path=" + (dir / "bus").string() + "</listen>\n" +
                       "  <listen>unix:abstract=" + (dir / "abstract").string() + "</listen>\n";
  if (opts.tcp) {
    listen +=
        "  <listen>tcp:host=127.0.0.1,bind=127.0.0.1,port=0</listen>\n"
        "  <listen>nonce-tcp:host=127.0.0.1,bind=127.0.0.1,port=0</listen>\n";
  }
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
         "    <allow user=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

DbusDaemon::DbusDaemon(Options opts) {
  auto conf = dir_ / "bus.conf";
  WriteFile(conf, Config(opts, dir_.path()));
  std::filesystem::create_directories(dir_ / "tmp");

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args = {"dbus-daemon", "--nofork", "--print-address=1",
                                   "--config-file=" + conf.string()};
  // The nonce directory goes under TMPDIR, so it stays inside the test's directory.
  std::vector<std::string> envs = {"PATH=" + env::Get("PATH"), "TMPDIR=" + (dir_ / "tmp").string(),
                                   "HOME=" + dir_.path().string()};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "dbus-daemon", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    ADD_FAILURE() << "cannot start dbus-daemon: " << rc;
    return;
  }
  pid_ = pid;
  out_fd_ = out[0];
  // The first output line is the address list, printed once every listener is up.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[1024];
    ssize_t n = read(out_fd_, buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  auto nl = line.find('\n');
  if (nl == std::string::npos) {
    ADD_FAILURE() << "dbus-daemon printed no address: " << line;
    Stop();
    return;
  }
  address_ = line.substr(0, nl);
}

DbusDaemon::~DbusDaemon() { Stop(); }

void DbusDaemon::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

std::string DbusDaemon::AddressOf(std::string_view kind) const {
  size_t start = 0;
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
  return {{"DBUS_SESSION_BUS_ADDRESS", UnixAddress()}, {"DBUS_SYSTEM_BUS_ADDRESS", UnixAddress()}};
}

}  // namespace zorvik::testing
