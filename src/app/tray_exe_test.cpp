// The real zorvik-server with and without a tray host: its session bus is a private dbus-daemon
// on which the stand-in watcher and host (testing/tray_host_standin.h) play the desktop's panel.
//
// Like the other executable tests, the whole test process runs in network and mount namespaces
// of its own, so the servers' ports never meet the machine's network or another test run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ostrand/traits.h"
#include "src/base/env.h"
#include "src/config/config.h"
#include "testing/dbus_daemon.h"
#include "testing/own_namespaces.h"
#include "testing/temp_dir.h"
#include "testing/tray_host_standin.h"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvik::testing::DbusDaemon;
using zorvik::testing::ReadFile;
using zorvik::testing::TempDir;
using zorvik::testing::TrayHostStandin;

// Run by posix_spawn and also passed as argv[0]; the path comes from a build definition.
const std::string kServer = ZORVIK_SERVER_BINARY;

// Registered during static initialisation, so the namespaces are entered before any test runs. The
// pointer is kept only for that side effect, and /run and /etc/ufw are listed for tmpfs.
[[maybe_unused]] ::testing::Environment* const kOwnNetwork = ::testing::AddGlobalTestEnvironment(
    new zorvik::testing::OwnNamespaces({.mount = true, .tmpfs = {"/run", "/etc/ufw"}}));

// Each search restarts one past the last match, so overlapping matches count: in "aaaa" the needle
// "aa" is found at 0, 1 and 2, giving 3.
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) n++;
  return n;
}

// Whether the pieces appear in this order.
bool InOrder(const std::string& text, const std::vector<std::string>& pieces, std::string* missing) {
  // Each piece is looked for only after the end of the one before, so pieces may not overlap: in
  // "abc" the pieces "ab", "bc" fail. An empty list is true; on failure *missing holds the first
  // piece not found.
  size_t pos = 0;
  for (const auto& p : pieces) {
    size_t at = text.find(p, pos);
    if (at == std::string::npos) {
      *missing = p;
      return false;
    }
    pos = at + p.size();
  }
  return true;
}

// The configuration of HOME on a UDP port free at the moment of asking.
void SeedConfig(const fs::path& home) {
  fs::path dir = home / ".config/zorvik";
  fs::create_directories(dir);
  auto host = [] { return std::optional<std::string>("host"); };
  // Only the load's success is checked; server.json is then read back from the same path and
  // rewritten.
  ASSERT_TRUE(config::Load(config::LoadOptions{dir / "server.json", host}).has_value());
  // Binding port 0 on in6addr_any lets the kernel pick an unused UDP port, which getsockname then
  // reports; closing the socket leaves the port unheld for the server to bind.
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  std::string json = ReadFile(dir / "server.json");
  // Every "port" key, whatever the spaces after its colon, gets the chosen number; ntohs turns
  // sin6_port from network byte order.
  json = std::regex_replace(json, std::regex(R"("port": *\d+)"), "\"port\": " + std::to_string(ntohs(a.sin6_port)));
  zorvik::testing::WriteFile(dir / "server.json", json);
}

// zorvik-server in the background with HOME at the test's directory and the session bus given;
// standard error goes to a file there.
class Server {
 public:
  Server(const fs::path& home, const std::string& session_bus, std::vector<std::string> flags)
      : err_(home / "stderr") {
    // HOME, XDG_CONFIG_HOME and both bus addresses are dropped from the inherited environment and
    // replaced, so the server sees the test's home and its private session bus; with
    // XDG_CONFIG_HOME unset, the XDG default puts configuration under HOME/.config.
    std::vector<std::string> env;
    for (const auto& e : env::Snapshot()) {
      if (!e.starts_with("HOME=") && !e.starts_with("XDG_CONFIG_HOME=") && !e.starts_with("DBUS_SYSTEM_BUS_ADDRESS=") &&
          !e.starts_with("DBUS_SESSION_BUS_ADDRESS="))
        env.push_back(e);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-system-bus").string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session_bus);
    std::vector<std::string> argv = {kServer};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // The char pointers point into argv and env, which stay alive until posix_spawn has returned.
    std::vector<char*> cargv, cenv;
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input and output go to /dev/null; standard error is truncated into the file that
    // Err reads.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::posix_spawn(&pid_, kServer.c_str(), &fa, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Server() {
    // Only a process that was spawned and not yet reaped by Wait is killed; waitpid then reaps it.
    if (!status_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Err() const { return ReadFile(err_); }
  // Rereads the whole file every 10 ms until the needle has appeared at least the given number of
  // times, with one last check at the deadline.
  bool WaitForErr(const std::string& needle, size_t times = 1, std::chrono::milliseconds limit = 15s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(Err(), needle) >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return Count(Err(), needle) >= times;
  }
  // The exit status, or nullopt when it did not exit normally within the limit.
  std::optional<int> Wait(std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      int status = 0;
      // WNOHANG keeps the poll from blocking; a process ended by a signal is stored as -1.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // status_ stays set even for -1, so a later Wait returns at once and the destructor does not
    // kill a reaped pid.
    if (status_ && *status_ < 0) return std::nullopt;
    return status_;
  }

 private:
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Counted in standard error to see how often the main window was asked for.
constexpr char kStandInWindow[] = "msg=\"ui stand-in: would open the main window\"";

TEST(TrayExecutableTest, WithATrayHostTheItemRegistersAndItsQuitEndsTheProgram) {
  DbusDaemon bus;
  TrayHostStandin host(bus);
  ASSERT_TRUE(host.Running());
  TempDir home;
  SeedConfig(home.path());
  Server server(home.path(), bus.UnixAddress(), {"-autostart"});
  ASSERT_TRUE(server.WaitForErr("msg=\"Zorvik Server ready\"")) << server.Err();
  ASSERT_TRUE(host.WaitForRegistrations(1)) << server.Err();
  const std::string name = host.Registrations()[0].service;
  // The expected service name carries the server's pid and a trailing 1.
  EXPECT_EQ(name, "org.kde.StatusNotifierItem-" + std::to_string(server.Pid()) + "-1");
  EXPECT_EQ(Count(server.Err(), "system tray not available"), 0u) << server.Err();
  // Started by the login autostart entry with a tray host: no window at start.
  EXPECT_EQ(Count(server.Err(), kStandInWindow), 0u) << server.Err();

  auto props = host.GetAll(name);
  ASSERT_TRUE(props) << props.error().Text();
  std::string title;
  ASSERT_TRUE(props->at("Title").Store(title));
  EXPECT_EQ(title, "Zorvik Server");

  // Activating the icon and "Open Configuration" both ask for the main window.
  auto menu = host.GetLayout(name);
  ASSERT_TRUE(menu) << menu.error().Text();
  // The test relies on the menu order: the first child asks for the main window and the third
  // quits.
  ASSERT_EQ(menu->children.size(), 3u);
  ASSERT_TRUE(host.Activate(name));
  ASSERT_TRUE(server.WaitForErr(kStandInWindow, 1)) << server.Err();
  ASSERT_TRUE(host.Event(name, menu->children[0].id));
  ASSERT_TRUE(server.WaitForErr(kStandInWindow, 2)) << server.Err();

  ASSERT_TRUE(host.Event(name, menu->children[2].id));
  // Exit status 0 shows the quit menu item ended the process normally.
  EXPECT_EQ(server.Wait(), 0) << server.Err();
  const std::string err = server.Err();
  std::string missing;
  EXPECT_TRUE(InOrder(err, {"msg=\"quit requested\"", "msg=\"shutting down\"", "msg=\"server stopped listening\"",
                            "msg=\"shutdown complete\""},
                      &missing))
      << "missing or out of order: " << missing << "\n"
      << err;
  // Still two: quitting asks for no window.
  EXPECT_EQ(Count(err, kStandInWindow), 2u) << err;
  EXPECT_EQ(Count(err, "tray icon ended"), 0u) << err;
}

TEST(TrayExecutableTest, WithoutATrayHostItRunsInWindowedMode) {
  // No TrayHostStandin runs on this bus, so no StatusNotifierWatcher is there.
  DbusDaemon bus;
  TempDir home;
  SeedConfig(home.path());
  Server server(home.path(), bus.UnixAddress(), {"-autostart"});
  ASSERT_TRUE(server.WaitForErr("msg=\"Zorvik Server ready\"")) << server.Err();
  std::string missing;
  EXPECT_TRUE(InOrder(server.Err(),
                      {"msg=\"systray: no StatusNotifierWatcher found (no tray host)\"",
                       "msg=\"system tray not available, running in windowed mode\"", kStandInWindow},
                      &missing))
      << "missing or out of order: " << missing << "\n"
      << server.Err();
  ::kill(server.Pid(), SIGTERM);
  // The SIGTERM above should end it with status 0 and a complete shutdown.
  EXPECT_EQ(server.Wait(), 0) << server.Err();
  EXPECT_NE(server.Err().find("msg=\"shutdown complete\""), std::string::npos) << server.Err();
}

}  // namespace
}  // namespace zorvik::app
