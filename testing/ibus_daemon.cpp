/*
 * Runs a private ibus-daemon for input-method tests and talks to it with gdbus. Start needs a
 * private session bus; it points HOME, XDG_CONFIG_HOME and the session bus at test paths through
 * ScopedEnv, unsets the ibus and display variables, launches the daemon, then polls first for its
 * address file and then for its name on the session bus. The other methods call the daemon's IBus
 * interface at its own address, start a client process and read what it commits from a file in the
 * temp dir. The destructor stops the client and kills the daemon's process group.
 */
#include "testing/ibus_daemon.h"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "src/base/env.h"

namespace zorvik::input::ibus::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Restores newest first, so a variable set twice ends with the value it had before the first Set.
ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      env::Set(it->first, *it->second);
    } else {
      env::Unset(it->first);
    }
  }
}

void ScopedEnv::Set(const std::string& name, std::optional<std::string> value) {
  // Saves the old value, nullopt when unset, before changing it.
  saved_.emplace_back(name, env::Lookup(name));
  if (value) {
    env::Set(name, *value);
  } else {
    env::Unset(name);
  }
}

zorvik::testing::ChildResult Run(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  zorvik::testing::ChildOptions o;
  o.argv = std::move(argv);
  o.timeout = timeout;
  return zorvik::testing::RunChild(o);
}

std::unique_ptr<TestDaemon> TestDaemon::Start(std::string* error) {
  std::unique_ptr<TestDaemon> d(new TestDaemon());
  if (!d->bus_.Running()) {
    *error = "no private session bus";
    return nullptr;
  }
  const fs::path& tmp = d->tmp_.path();
  d->env_.Set("HOME", (tmp / "home").string());
  d->env_.Set("XDG_CONFIG_HOME", (tmp / "config").string());
  d->env_.Set("IBUS_ADDRESS", std::nullopt);
  d->env_.Set("DISPLAY", std::nullopt);
  d->env_.Set("WAYLAND_DISPLAY", std::nullopt);
  d->env_.Set("DBUS_SESSION_BUS_ADDRESS", d->bus_.UnixAddress());
  fs::create_directories(tmp / "home");
  // The launcher exits once the daemon has forked; its exit code and stderr are all that is
  // checked here.
  auto started = Run({"ibus-daemon", "--daemonize", "--panel=disable", "--config=disable", "--xim=false",
                      "--address=unix:path=" + (tmp / "ibus-socket").string()},
                     20000ms);
  if (started.exit_code != 0) {
    *error = "ibus-daemon did not start: " + started.err;
    return nullptr;
  }
  // The daemon writes its address file once it listens.
  fs::path dir = tmp / "config" / "ibus" / "bus";
  // Up to 200 tries 50 ms apart, about 10 s; a file counts only once it gives both an address and
  // a pid, else the address is cleared and the loop retries.
  for (int i = 0; i < 200 && d->address_.empty(); ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::ifstream in(e.path());
      std::string line;
      while (std::getline(in, line)) {
        // 13 is the length of "IBUS_ADDRESS=", and 16 below that of "IBUS_DAEMON_PID=".
        if (line.starts_with("IBUS_ADDRESS=")) d->address_ = line.substr(13);
        if (line.starts_with("IBUS_DAEMON_PID=")) d->pid_ = std::stoi(line.substr(16));
      }
    }
    if (d->address_.empty() || d->pid_ <= 0) {
      d->address_.clear();
      std::this_thread::sleep_for(50ms);
    }
  }
  if (d->address_.empty()) {
    *error = "ibus-daemon wrote no address file";
    return nullptr;
  }
  // The address file only says the daemon listens on its own socket; its name on the session bus,
  // which is how programs find out an input method runs, is taken on a connection made apart from
  // that and may come later.
  bool named = false;
  std::string answer;
  for (int i = 0; i < 200 && !named; ++i) {
    auto r = Run({"gdbus", "call", "-a", d->bus_.UnixAddress(), "-d", "org.freedesktop.DBus", "-o",
                  "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.IBus"},
                 10000ms);
    answer = r.out + r.err;
    // gdbus prints "(true,)" once the name has an owner; anything else, errors included, means
    // retry.
    named = answer.starts_with("(true,)");
    if (!named) std::this_thread::sleep_for(50ms);
  }
  if (!named) {
    *error = "ibus-daemon took no name on the session bus: " + answer;
    return nullptr;
  }
  return d;
}

TestDaemon::~TestDaemon() {
  // The client goes first, while the daemon it talks to still runs.
  client_.reset();
  if (pid_ > 0) {
    // Daemonised, it leads its own process group together with the engines it started.
    ::kill(-pid_, SIGCONT);
    ::kill(-pid_, SIGTERM);
    // SIGCONT first lets stopped members act on SIGTERM; whatever remains after 100 ms is killed.
    std::this_thread::sleep_for(100ms);
    ::kill(-pid_, SIGKILL);
  }
}

std::string TestDaemon::Gdbus(const std::string& method, std::vector<std::string> args) const {
  std::vector<std::string> argv = {"gdbus", "call",
                                   "-a",    address_,
                                   "-d",    "org.freedesktop.IBus",
                                   "-o",    "/org/freedesktop/IBus",
                                   "-m",    "org.freedesktop.IBus." + method};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = Run(argv, 10000ms);
  // Output and errors are joined, so a failed call comes back as its error text.
  return r.out + r.err;
}

std::string TestDaemon::GlobalEngine() const {
  std::string out = Gdbus("GetGlobalEngine");
  // (<('IBusEngineDesc', @a{sv} {}, 'xkb:us::eng', ...)>,)
  size_t first = out.find("'IBusEngineDesc'");
  if (first == std::string::npos) return out;
  size_t q1 = out.find('\'', out.find("{}", first) + 2);
  size_t q2 = out.find('\'', q1 + 1);
  return out.substr(q1 + 1, q2 - q1 - 1);
}

bool TestDaemon::SelectKeyboardEngine() const {
  // The exit status of the switch is not trusted; the engine read back is.
  Gdbus("SetGlobalEngine", {"xkb:us::eng"});
  return GlobalEngine() == "xkb:us::eng";
}

bool TestDaemon::StartClient(std::string* error) {
  std::string line;
  // The client gets the daemon's address and the file it writes commits to, and must print a line
  // starting "ready ".
  client_ = zorvik::testing::BackgroundProcess::Start(
      {.argv = {IBUS_TEST_CLIENT, address_, (tmp_.path() / "committed.txt").string()},
       .env = {},
       .unset_env = {},
       .ready_timeout = 15000ms},
      &line, error);
  if (client_ == nullptr) return false;
  if (!line.starts_with("ready ")) {
    *error = "client said: " + line;
    return false;
  }
  return true;
}

std::string TestDaemon::Committed() const {
  std::ifstream in(tmp_.path() / "committed.txt");
  // A missing file reads as "".
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string TestDaemon::WaitCommitted(size_t lines) const {
  // Up to 100 tries 50 ms apart, about 5 s; on timeout the contents are returned anyway for the
  // caller to check.
  for (int i = 0; i < 100; ++i) {
    std::string s = Committed();
    if (static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) >= lines) return s;
    std::this_thread::sleep_for(50ms);
  }
  return Committed();
}

}  // namespace zorvik::input::ibus::testing
