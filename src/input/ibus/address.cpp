// Finding the IBus daemon's bus: IBUS_ADDRESS, or the address files the daemon writes.
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "src/base/env.h"
#include "src/input/ibus/ibus.h"

namespace zorvik::input::ibus {
namespace {

namespace fs = std::filesystem;

// Longest line ReadAddressFile accepts; a line that reaches 65536 bytes with more still to come
// fails the whole file, and AddressIn then skips that file.
constexpr size_t kMaxLine = 64 * 1024;

// Strips leading and trailing whitespace; an empty or all-whitespace view gives an empty view.
// Only whole lines are trimmed, so in "  IBUS_ADDRESS = x" the key keeps its trailing space and
// does not match.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Tries XDG_CONFIG_HOME/ibus/bus first, then HOME/.config/ibus/bus, then the password-database
// home of the real user id. With no home known it falls back to a relative .config/ibus/bus.
fs::path BusDir() {
  std::string config = env::Get(env::kXdgConfigHome);
  if (!config.empty()) return fs::path(config) / "ibus" / "bus";
  std::string home = env::Get(env::kHome);
  if (home.empty()) {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return fs::path(".config") / "ibus" / "bus";
  return fs::path(home) / ".config" / "ibus" / "bus";
}

struct AddressFile {
  std::string address;
  long pid = 0;
};

// Reads KEY=VALUE lines byte by byte and splits each at the first '='. Lines without '='
// (comments, for example) are skipped and unknown keys ignored. A later line with the same key
// overwrites an earlier one. A PID that is not entirely decimal is stored as 0, which
// DaemonRunning treats as not running.
Result<AddressFile> ReadAddressFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return FailErrno(errno, "open " + path.string());
  AddressFile f;
  std::string line;
  while (true) {
    line.clear();
    char c;
    bool got = false;
    while (in.get(c)) {
      got = true;
      if (c == '\n') break;
      if (line.size() >= kMaxLine) return Fail(path.string() + ": line too long");
      line.push_back(c);
    }
    // got stays false only at end of file, so a last line with no trailing newline is still
    // parsed.
    if (!got) break;
    std::string_view t = Trim(line);
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = t.substr(0, eq);
    std::string_view value = t.substr(eq + 1);
    if (key == "IBUS_ADDRESS") {
      f.address = std::string(value);
    } else if (key == "IBUS_DAEMON_PID") {
      long pid = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
      f.pid = (ec == std::errc() && ptr == value.data() + value.size()) ? pid : 0;
    }
  }
  // bad() separates a real read error from the eof/fail state that ending the loop always leaves.
  if (in.bad()) return Fail("read " + path.string());
  return f;
}

Result<std::string> ProcComm(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  if (!in) return FailErrno(errno, "read comm of " + std::to_string(pid));
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::string(Trim(s));
}

// A PID counts as a running daemon only when /proc/<pid>/comm, trimmed, is exactly "ibus-daemon".
// A missing process counts as exited, and so does a live one under another name.
bool DaemonRunning(long pid) {
  if (pid <= 0) return false;
  Result<std::string> comm = ProcComm(pid);
  return comm && *comm == "ibus-daemon";
}

Result<std::string> AddressIn(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return Fail(Wrap("cannot read the ibus address directory " + dir.string(),
                     Error::FromErrno(ec.value(), "open " + dir.string())));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  if (ec) {
    return Fail(Wrap("cannot read the ibus address directory " + dir.string(),
                     Error::FromErrno(ec.value(), "read " + dir.string())));
  }
  // Sorting by file name makes the pick deterministic: when files "b" and "a" both name a live
  // daemon, "a" is used.
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename() < b.path().filename();
  });
  bool stale = false;
  // Directories, unreadable files and files without an address are skipped silently. Only a file
  // with an address whose daemon is not running sets stale, and stale picks which error is
  // returned.
  for (const fs::directory_entry& e : entries) {
    std::error_code dir_ec;
    if (e.is_directory(dir_ec)) continue;
    Result<AddressFile> f = ReadAddressFile(e.path());
    if (!f || f->address.empty()) continue;
    if (DaemonRunning(f->pid)) return f->address;
    stale = true;
  }
  if (stale)
    return Fail(fmt::format("every ibus address file in {} names a daemon that has exited", dir.string()));
  return Fail(fmt::format("no ibus address file in {}", dir.string()));
}

}  // namespace

// A non-empty IBUS_ADDRESS is returned as is, with no daemon check; an empty one counts as unset
// and falls through to the address files.
Result<std::string> Address() {
  std::string addr = env::Get(env::kIbusAddress);
  if (!addr.empty()) return addr;
  return AddressIn(BusDir());
}

}  // namespace zorvik::input::ibus
