/*
 * Finds bus addresses and converts address values to and from their "%xx" form. SessionBusAddress
 * tries the environment, then an address remembered earlier in this process, then FromRuntimeDir,
 * and last RunDbusLaunch. Whatever the last two find is kept through Remember. The remembered
 * address and the runtime-directory override are function-local statics behind one mutex, which
 * the test hooks at the end also take. GetKey splits an entry's key-value text on commas and
 * decodes the chosen value with UnescapeBusAddressValue.
 */
#include "ostrand/address.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "ostrand/address_testing.h"
#include "src/base/env.h"
#include "src/base/file.h"
#include "src/base/mutex.h"

namespace ostrand {
namespace {

// One lock guards both Discovered and RuntimeDirOverride.
zorvik::Mutex& DiscoveryMu() {
  static zorvik::Mutex mu;
  return mu;
}
std::optional<std::string>& Discovered() {
  static std::optional<std::string> v;
  return v;
}
std::optional<std::string>& RuntimeDirOverride() {
  static std::optional<std::string> v;
  return v;
}

// These bytes are copied as they are; '%' is not among them, so a literal '%' always becomes
// "%25".
bool Keep(unsigned char c) {
  return c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*' || (c >= '0' && c <= '9') ||
         (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// -1 marks a non-hex character, which UnescapeBusAddressValue refuses.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path exists unless the file system says it does not.
bool Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Any other failure, such as EACCES, counts as existing, so FromRuntimeDir still offers that
  // path.
  return errno != ENOENT && errno != ENOTDIR;
}

// Runs dbus-launch and returns its standard output and error together.
zorvik::Result<std::string> RunDbusLaunch() {
  int p[2];
  // Both ends are close-on-exec; only the copies placed on descriptors 1 and 2 reach dbus-launch.
  if (pipe2(p, O_CLOEXEC) != 0) return zorvik::FailErrno(errno, "pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  char name[] = "dbus-launch";
  char* argv[] = {name, nullptr};
  // envp points into these strings, so envs must outlive the spawn.
  std::vector<std::string> envs = zorvik::env::Snapshot();
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "dbus-launch", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The write end is closed before reading, because while the parent holds it ReadToEnd never sees
  // end of file.
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    // posix_spawnp returns its error number instead of setting errno, hence rc.
    return zorvik::FailErrno(rc, "exec: \"dbus-launch\"");
  }
  std::string out = zorvik::file::ReadToEnd(p[0]);
  close(p[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A non-zero exit fails even when the output holds an address, e.g. an address line followed by
  // exit 3 gives "exit status 3".
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return zorvik::Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return zorvik::Fail(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  return out;
}

std::optional<std::string> FromRuntimeDir() {
  std::string dir;
  {
    // The lock covers only the read of the override; the file checks below run without it.
    zorvik::MutexLock lock(DiscoveryMu());
    dir = RuntimeDirOverride().value_or(fmt::format("/run/user/{}", getuid()));
  }
  std::string bus = dir + "/bus";
  if (Exists(bus)) return "unix:path=" + EscapeBusAddressValue(bus);
  std::string session = dir + "/dbus-session";
  if (!Exists(session)) return std::nullopt;
  std::ifstream in(session, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  constexpr std::string_view kPrefix = "DBUS_SESSION_BUS_ADDRESS=";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.erase(0, kPrefix.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void Remember(const std::string& addr) {
  zorvik::MutexLock lock(DiscoveryMu());
  Discovered() = addr;
}

}  // namespace

std::string EscapeBusAddressValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (Keep(c)) {
      out.push_back(ch);
    } else {
      // Two lowercase hex digits are written: a space becomes "%20" and byte 0xff becomes "%ff".
      out += fmt::format("%{:02x}", c);
    }
  }
  return out;
}

zorvik::Result<std::string> UnescapeBusAddressValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // This fires when fewer than two characters follow the '%': for "%2", i is 0 and 0 + 2 >= 2.
    // substr clamps, so the message quotes only what is there.
    if (i + 2 >= s.size()) {
      return zorvik::Fail(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
    }
    int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return zorvik::Fail(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
    // "%2f" gives 2*16 + 15 = 47, which is '/'; uppercase hex digits are accepted as well.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string GetKey(std::string_view kv, std::string_view key) {
  size_t start = 0;
  // The <= lets the loop examine an empty part after a final comma; start = end + 1 then passes
  // the size and ends the loop.
  while (start <= kv.size()) {
    size_t end = kv.find(',', start);
    if (end == std::string_view::npos) end = kv.size();
    std::string_view part = kv.substr(start, end - start);
    // The key must be followed directly by '=', so the part "pathx=/a" is skipped when the key is
    // "path".
    if (part.size() > key.size() && part.starts_with(key) && part[key.size()] == '=') {
      auto v = UnescapeBusAddressValue(part.substr(key.size() + 1));
      // The first matching part decides: a bad escape there gives "" without looking at later
      // parts.
      return v ? *v : std::string();
    }
    start = end + 1;
  }
  return "";
}

zorvik::Result<std::string> SessionBusAddress() {
  std::string addr = zorvik::env::Get(zorvik::env::kDbusSessionBusAddress);
  // Any other value, "autolaunch:scope=x" included, is returned verbatim.
  if (!addr.empty() && addr != "autolaunch:") return addr;
  // A remembered address beats the runtime directory, so it stays the answer after the bus file is
  // gone.
  if (auto found = DiscoveredSessionBusAddress()) return *found;
  if (auto found = FromRuntimeDir()) {
    Remember(*found);
    return *found;
  }
  auto out = RunDbusLaunch();
  if (!out) return zorvik::Fail(out.error());
  // The name runs to the first '=' and the value to the first newline, so in
  // "DBUS_SESSION_BUS_ADDRESS=unix:path=/l\n" the value keeps its own '='.
  size_t eq = out->find('=');
  size_t nl = out->find('\n');
  // Nothing is remembered on failure, so the next call runs dbus-launch again.
  if (eq == std::string::npos || nl == std::string::npos || nl < eq) {
    return zorvik::Fail("dbus: couldn't determine address of session bus");
  }
  std::string name = out->substr(0, eq);
  std::string value = out->substr(eq + 1, nl - eq - 1);
  // Only the session bus address is taken over from dbus-launch's output.
  if (name == "DBUS_SESSION_BUS_ADDRESS") Remember(value);
  return value;
}

std::string SystemBusAddress() {
  std::string addr = zorvik::env::Get(zorvik::env::kDbusSystemBusAddress);
  // An empty variable counts as unset.
  if (!addr.empty()) return addr;
  return "unix:path=/var/run/dbus/system_bus_socket";
}

std::optional<std::string> DiscoveredSessionBusAddress() {
  zorvik::MutexLock lock(DiscoveryMu());
  return Discovered();
}

void SetRuntimeDirForTesting(std::optional<std::string> dir) {
  zorvik::MutexLock lock(DiscoveryMu());
  // A nullopt here restores the default /run/user/<uid>.
  RuntimeDirOverride() = std::move(dir);
}

void ResetDiscoveredAddressForTesting() {
  zorvik::MutexLock lock(DiscoveryMu());
  // After this, the next SessionBusAddress call discovers the address afresh.
  Discovered().reset();
}

}  // namespace ostrand
