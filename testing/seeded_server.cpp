/*
 * Seeds a test's HOME with a server configuration and paired simulated devices, and drives a
 * device simulator through key exchange, handshake and VERSION. ServerProcess starts the server
 * binary with a rebuilt environment and its own runtime directory. It sends the child's output and
 * error to files under the home and starts an Xvfb display when the test names none. Tests poll
 * the error file, and the child is reaped with non-blocking waitpid. UserAtMainWindow waits for
 * the server's log lines before it opens an X connection.
 */
#include "testing/seeded_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "src/base/env.h"
#include "testing/child_process.h"
#include "testing/regex.h"
#include "testing/udp_ports.h"
#include "testing/wait_for.h"

namespace zorvik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  // The search resumes one past each hit, so overlapping hits count: "aaa" holds "aa" twice.
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1))
    n++;
  return n;
}

}  // namespace

// The first Load must leave server.json on disk, because the file is read back and rewritten next.
// The second Load checks that the manager sees the rewritten port.
std::unique_ptr<config::Manager> SeedConfig(const fs::path& dir, const std::string& hostname, int port) {
  fs::create_directories(dir);
  const config::LoadOptions opts{dir / "server.json",
                                 [hostname] { return std::optional<std::string>(hostname); }};
  EXPECT_TRUE(config::Load(opts).has_value());
  // Port 0 picks a UDP port that is free now; any other port is written as given.
  if (port == 0) port = FreeUdpPort();
  std::string json = ReadFile(dir / "server.json");
  // Replaces every "port": N entry and allows spaces after the colon.
  json = RegexReplace(json, R"("port": *\d+)", "\"port\": " + std::to_string(port));
  WriteFile(dir / "server.json", json);
  auto again = config::Load(opts);
  EXPECT_TRUE(again.has_value());
  if (!again) return nullptr;
  EXPECT_EQ((*again)->Get().port, port);
  return std::move(*again);
}

::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& pieces) {
  size_t pos = 0;
  for (const auto& piece : pieces) {
    const size_t at = text.find(piece, pos);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "missing or out of order: " << piece << "\n" << text;
    }
    // The search resumes past the end of each found piece, so pieces cannot overlap. For example,
    // {"a","a"} fails on "ab".
    pos = at + piece.size();
  }
  return ::testing::AssertionSuccess();
}

SeededHome::SeededHome() : SeededHome(Options{}) {}

SeededHome::SeededHome(const Options& options) {
  // When unseeded, nothing is written, port_ stays 0, server_key_ stays zero, and options.paired
  // is ignored.
  if (!options.seeded) return;
  auto cfg = SeedConfig(ConfigDir(), "host", options.port);
  if (!cfg) return;
  port_ = static_cast<int>(cfg->Get().port);
  auto key = config::DecodeDeviceKey(cfg->ServerPublicKey());
  EXPECT_TRUE(key);
  if (key) server_key_ = *key;
  // Pairing comes last because Pair loads the server.json written above.
  for (const std::string& name : options.paired) Pair(name);
}

std::unique_ptr<config::Manager> SeededHome::Config() const {
  // Loads from disk on every call, so it reflects whatever has been written to server.json by
  // then.
  auto m = config::Load(
      config::LoadOptions{ConfigDir() / "server.json", [] { return std::optional<std::string>("host"); }});
  EXPECT_TRUE(m) << m.error().Text();
  return m ? std::move(*m) : nullptr;
}

config::Config SeededHome::Stored() const {
  auto m = Config();
  return m ? m->Get() : config::Config{};
}

const device_sim::PairedDevice& SeededHome::Pair(const std::string& name) {
  auto dev = device_sim::NewDevice();
  EXPECT_TRUE(dev) << dev.error().Text();
  // A failed device creation still pushes a default device, which keeps Device(i) in step with the
  // order of the names.
  devices_.push_back(dev ? *dev : device_sim::PairedDevice{});
  if (!dev) return devices_.back();
  config::Device rec;
  rec.device_id = dev->id;
  rec.name = name;
  rec.public_key = dev->PublicKeyText();
  auto cfg = Config();
  if (cfg) {
    EXPECT_TRUE(cfg->AddDevice(rec));
  }
  return devices_.back();
}

std::unique_ptr<device_sim::DeviceSim> SeededHome::Connect(const device_sim::PairedDevice& dev,
                                                           const std::string& source) const {
  auto sim =
      device_sim::DeviceSim::Create(dev, server_key_, {"127.0.0.1", static_cast<uint16_t>(port_), source});
  EXPECT_TRUE(sim) << sim.error().Text();
  if (!sim) return nullptr;
  // Each step runs only if the one before succeeded. On the first failure the simulator is dropped
  // and null is returned, after the test failure is recorded.
  auto kex = (*sim)->KeyExchange();
  EXPECT_TRUE(kex) << (kex ? "" : kex.error().Text());
  if (!kex) return nullptr;
  auto hs = (*sim)->Handshake();
  EXPECT_TRUE(hs) << (hs ? "" : hs.error().Text());
  if (!hs) return nullptr;
  // Any reply within 5 s counts as the answer; its content is not checked.
  const bool version =
      (*sim)->Send(device_sim::wire::Version()).has_value() && (*sim)->Receive(5s).has_value();
  EXPECT_TRUE(version) << "no answer to VERSION";
  return version ? std::move(*sim) : nullptr;
}

ServerProcess::ServerProcess(const fs::path& home, std::vector<std::string> flags, const std::string& tag,
                             std::vector<std::string> extra_env, bool without_shim,
                             std::vector<std::string> wrapper)
    : out_(home / ("stdout-" + tag)), err_(home / ("stderr-" + tag)) {
  auto named = [&](const std::string& e, const std::string& name) { return e.starts_with(name + "="); };
  const auto given =
      std::ranges::find_if(extra_env, [&](const std::string& x) { return named(x, "DISPLAY"); });
  // A DISPLAY entry in extra_env wins over this process's DISPLAY. "DISPLAY=" leaves display_
  // empty but still counts as given, so no Xvfb is started.
  display_ =
      given != extra_env.end() ? given->substr(std::string("DISPLAY=").size()) : env::Get(env::kDisplay);
  if (given == extra_env.end() && display_.empty()) {
    std::string why;
    x_ = XvfbServer::Start({.width = 1024, .height = 768}, &why);
    EXPECT_TRUE(x_) << why;
    if (x_) {
      display_ = x_->display();
      // Appended so that the Xvfb display reaches the child's environment.
      extra_env.push_back("DISPLAY=" + display_);
    }
  }
  const fs::path runtime = home / ("run-" + tag);
  fs::create_directories(runtime);
  // Replacing the permissions with owner_all gives mode 0700, so the runtime directory is open to
  // its owner only.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  auto overridden = [&](const std::string& e) {
    // The name keeps its '=': "PATH=/bin" gives "PATH=", so "PATHX=..." in extra_env does not
    // count as overriding it.
    const std::string name = e.substr(0, e.find('=') + 1);
    return std::ranges::any_of(extra_env, [&](const std::string& x) { return x.starts_with(name); });
  };
  std::vector<std::string> env;
  // Dropping WAYLAND_DISPLAY keeps the child off any Wayland compositor. Variables that extra_env
  // names are dropped so that only the test's value remains.
  for (const auto& e : env::Snapshot()) {
    if (!named(e, "HOME") && !named(e, "XDG_CONFIG_HOME") && !named(e, "DBUS_SYSTEM_BUS_ADDRESS") &&
        !named(e, "WAYLAND_DISPLAY") && !named(e, "XDG_RUNTIME_DIR") &&
        !(without_shim && named(e, "LD_PRELOAD")) && !overridden(e))
      env.push_back(e);
  }
  env.push_back("HOME=" + home.string());
  // The machine's system bus (and an Avahi daemon on it) is never reached: an absent socket, unless
  // the test names one.
  if (!overridden("DBUS_SYSTEM_BUS_ADDRESS=")) {
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-system-bus").string());
  }
  if (!overridden("XDG_RUNTIME_DIR=")) env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  for (auto& e : extra_env) {
    // An entry ending in "=" only removes the inherited variable, so the name is unset in the
    // child.
    if (!e.ends_with("=")) env.push_back(std::move(e));
  }
  // The wrapper comes first, so the server binary and its flags become the wrapper's arguments.
  std::vector<std::string> argv = std::move(wrapper);
  argv.push_back(ZORVIK_SERVER_BINARY);
  argv.insert(argv.end(), flags.begin(), flags.end());
  EXPECT_EQ(
      SpawnToFiles({.argv = std::move(argv), .env = std::move(env)}, out_.string(), err_.string(), &pid_), 0);
}

ServerProcess::~ServerProcess() {
  // Only a child not yet reaped is killed; Wait then reaps it. x_ is destroyed after this body
  // runs, so Xvfb outlives the program.
  if (!exit_code_ && !signaled_) {
    ::kill(pid_, SIGKILL);
    Wait(10s);
  }
}

std::string ServerProcess::Err() const { return ReadFile(err_); }
std::string ServerProcess::Out() const { return ReadFile(out_); }

bool ServerProcess::WaitForErr(const std::string& needle, int times, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Rereads the whole error file every 10 ms until the needle occurs `times` times.
    if (Count(Err(), needle) >= static_cast<size_t>(times)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::optional<int> ServerProcess::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Once the child is reaped, later calls return the stored result without calling waitpid again.
  // A signal death leaves exit_code_ empty, so it yields nullopt just as a timeout does.
  while (!exit_code_ && !signaled_ && std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) signaled_ = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return exit_code_;
}

std::optional<int> ServerProcess::Terminate(std::chrono::milliseconds limit) {
  ::kill(pid_, SIGTERM);
  return Wait(limit);
}

std::unique_ptr<X11User> UserAt(const ServerProcess& server) {
  std::string why;
  auto user = X11User::Open(server.Display(), &why);
  EXPECT_TRUE(user) << why;
  return user;
}

std::unique_ptr<X11User> UserAtMainWindow(const ServerProcess& server, unsigned long* main) {
  *main = 0;
  // Each wait has its own 15 s limit. The window line is not awaited when the ready line never
  // comes.
  const bool shown = server.WaitForErr("Zorvik Server ready") && server.WaitForErr("window shown");
  EXPECT_TRUE(shown) << server.Err();
  if (!shown) return nullptr;
  auto user = UserAt(server);
  if (!user) return nullptr;
  *main = user->WaitForWindow("Zorvik");
  EXPECT_NE(*main, 0u) << server.Err();
  return user;
}

}  // namespace zorvik::testing
