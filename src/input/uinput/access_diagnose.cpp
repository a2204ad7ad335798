// The /dev/uinput diagnosis: read-only facts about the node, the module, the user's groups and
// seat, from this system or (inside a Flatpak sandbox) from the host.
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/base/text.h"
#include "src/elevate/process.h"
#include "src/input/uinput/access_internal.h"
#include "src/logging/log.h"

namespace zorvik::input::uinput::access {
namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kBlanks, i);
    if (i == std::string_view::npos) break;
    size_t end = s.find_first_of(kBlanks, i);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

// The group database entry for a gid or a name, through the reentrant calls.
template <class Lookup>
std::optional<struct group> FindGroup(Lookup lookup, std::vector<char>& buf) {
  buf.resize(16384);
  struct group gr {};
  struct group* found = nullptr;
  while (true) {
    int rc = lookup(&gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return gr;
  }
}

Result<std::string> GroupNameOf(uint32_t gid) {
  std::vector<char> buf;
  auto gr = FindGroup(
      [gid](struct group* g, char* b, size_t n, struct group** r) { return getgrgid_r(gid, g, b, n, r); },
      buf);
  if (!gr) return Fail(fmt::format("group: unknown groupid {}", gid));
  return std::string(gr->gr_name);
}

Result<uint32_t> GroupIdOf(const std::string& name) {
  std::vector<char> buf;
  auto gr = FindGroup([&name](struct group* g, char* b, size_t n,
                              struct group** r) { return getgrnam_r(name.c_str(), g, b, n, r); },
                      buf);
  if (!gr) return Fail(fmt::format("group: unknown group {}", name));
  return static_cast<uint32_t>(gr->gr_gid);
}

struct UserEntry {
  std::string name;
  gid_t gid;
};

Result<UserEntry> UserById(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (true) {
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return Fail(fmt::format("user: unknown userid {}", uid));
    return UserEntry{pw.pw_name, pw.pw_gid};
  }
}

// The group ids the database gives the user (the primary one included).
std::vector<uint32_t> DatabaseGroups(const UserEntry& user) {
  int n = 64;
  std::vector<gid_t> gids(n);
  while (getgrouplist(user.name.c_str(), user.gid, gids.data(), &n) < 0) gids.resize(n);
  return {gids.begin(), gids.begin() + n};
}

Result<std::string> RunLoginctl(const std::vector<std::string>& args) {
  elevate::ProcessOptions opts;
  opts.argv = {"loginctl"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  auto res = elevate::RunProcess(opts);
  if (!res) return Fail(Wrap("loginctl", std::move(res).error()));
  if (auto st = res->Check(); !st) return Fail(Wrap("loginctl", std::move(st).error()));
  return std::move(res->output);
}

class NativeProbeImpl : public Probe {
 public:
  explicit NativeProbeImpl(const AccessEnv& env) : env_(env) {}

  Result<std::vector<uint32_t>> ActiveGids() override {
    int n = getgroups(0, nullptr);
    if (n < 0) return FailErrno(errno, "getgroups");
    std::vector<gid_t> gids(n);
    n = getgroups(n, gids.data());
    if (n < 0) return FailErrno(errno, "getgroups");
    return std::vector<uint32_t>(gids.begin(), gids.begin() + n);
  }

  bool ActiveLocalSeat() override { return LoginctlLocalSeat(RunLoginctl, getuid()); }

  Result<uint32_t> DeviceGid(const std::string& path) override {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return FailErrno(errno, "stat " + path);
    return static_cast<uint32_t>(st.st_gid);
  }

  Result<std::string> GroupName(uint32_t gid) override { return GroupNameOf(gid); }

  bool KernelModulesPresent() override {
    std::string release = KernelRelease();
    if (release.empty()) return true;
    return ModuleDirPresent(env_.module_roots, release);
  }

  Result<bool> UserInGroup(const std::string& group) override {
    ZORVIK_TRY_ASSIGN(auto user, UserById(getuid()));
    auto gids = DatabaseGroups(user);
    ZORVIK_TRY_ASSIGN(uint32_t gid, GroupIdOf(group));
    return std::find(gids.begin(), gids.end(), gid) != gids.end();
  }

 private:
  AccessEnv env_;
};

class HostProbeImpl : public Probe {
 public:
  explicit HostProbeImpl(const AccessEnv& env) : env_(env) {}

  Result<std::vector<uint32_t>> ActiveGids() override {
    auto out = Host("id", {"-G"});
    if (!out) return Fail(Wrap("host id -G", std::move(out).error()));
    return ParseGids(*out);
  }

  bool ActiveLocalSeat() override {
    return LoginctlLocalSeat([this](const std::vector<std::string>& args) { return Host("loginctl", args); },
                             getuid());
  }

  Result<uint32_t> DeviceGid(const std::string& path) override {
    auto out = Host("stat", {"-c", "%g", path});
    if (!out) return Fail(Wrap("host stat " + path, std::move(out).error()));
    return ParseGid(*out);
  }

  Result<std::string> GroupName(uint32_t gid) override {
    auto out = Host("getent", {"group", std::to_string(gid)});
    if (!out) return Fail(Wrap(fmt::format("host getent group {}", gid), std::move(out).error()));
    return ParseGetentGroupName(*out);
  }

  bool KernelModulesPresent() override {
    std::string release = KernelRelease();
    if (release.empty()) return true;
    auto out =
        Host("sh", {"-c",
                    "for d in /lib/modules/\"$1\" /usr/lib/modules/\"$1\"; do [ -d \"$d\" ] && echo present; "
                    "done; true",
                    "sh", release});
    if (!out) {
      log::Warn("cannot read the host module directory from the Flatpak sandbox", {{"error", out.error()}});
      return true;
    }
    return out->find("present") != std::string::npos;
  }

  Result<bool> UserInGroup(const std::string& group) override {
    ZORVIK_TRY_ASSIGN(auto user, CurrentUserName());
    auto out = Host("id", {"-nG", user});
    if (!out) return Fail(Wrap("host id -nG " + user, std::move(out).error()));
    for (auto word : Fields(*out)) {
      if (word == group) return true;
    }
    return false;
  }

 private:
  Result<std::string> Host(std::string_view name, const std::vector<std::string>& args) {
    return elevate::HostOutput(name, args, env_.elevate);
  }

  AccessEnv env_;
};

}  // namespace

std::unique_ptr<Probe> NativeProbe(const AccessEnv& env) { return std::make_unique<NativeProbeImpl>(env); }
std::unique_ptr<Probe> HostProbe(const AccessEnv& env) { return std::make_unique<HostProbeImpl>(env); }
std::unique_ptr<Probe> CurrentProbe(const AccessEnv& env) {
  return elevate::Sandboxed(env.elevate) ? HostProbe(env) : NativeProbe(env);
}

bool ModuleLoaded(const AccessEnv& env) {
  return env.module_loaded ? env.module_loaded() : IsUinputModuleLoaded(env.proc_misc);
}

Result<PermissionDiagnosis> Diagnose(Probe& probe, const AccessEnv& env) {
  ZORVIK_TRY_ASSIGN(uint32_t gid, probe.DeviceGid(env.node));
  auto name = probe.GroupName(gid);
  if (!name) return Fail(Wrap(fmt::format("lookup gid {}", gid), std::move(name).error()));
  const bool loaded = ModuleLoaded(env);

  PermissionDiagnosis d;
  d.device_group = *name;
  d.needs_udev_rule = *name == "root";
  d.needs_module_load = !loaded;
  d.kernel_update_pending = !loaded && !probe.KernelModulesPresent();
  d.local_seat = probe.ActiveLocalSeat();
  if (!d.needs_udev_rule) {
    auto in = probe.UserInGroup(*name);
    if (!in) return Fail(Wrap("check group membership", std::move(in).error()));
    d.user_in_group = *in;
    if (d.user_in_group) {
      auto active = probe.ActiveGids();
      if (!active) return Fail(Wrap("check active groups", std::move(active).error()));
      d.group_active = std::find(active->begin(), active->end(), gid) != active->end();
      // access(2) checks with the real user and group ids, as the wizard's user has them.
      if (d.group_active && ::access(env.node.c_str(), W_OK) != 0) d.has_acl_conflict = true;
    }
  }
  return d;
}

bool IsUinputModuleLoaded(const std::string& proc_misc) {
  std::ifstream in(proc_misc);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    auto f = Fields(line);
    if (f.size() == 2 && f[1] == "uinput") return true;
  }
  return false;
}

std::string KernelRelease() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return std::string(u.release, strnlen(u.release, sizeof(u.release)));
}

bool ModuleDirPresent(std::span<const std::string> roots, std::string_view release) {
  if (release.empty()) return true;
  for (const auto& root : roots) {
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::path(root) / release, ec)) return true;
  }
  return false;
}

bool LoginctlLocalSeat(const LoginctlRunner& run, uid_t uid) {
  auto sessions = run({"show-user", std::to_string(uid), "--property=Sessions", "--value"});
  if (!sessions) return false;
  for (auto id : Fields(*sessions)) {
    auto out =
        run({"show-session", std::string(id), "--property=Seat", "--property=Remote", "--property=Active"});
    if (out && LocalSeatSession(*out)) return true;
  }
  return false;
}

bool LocalSeatSession(std::string_view output) {
  std::string seat, active, remote;
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = TrimSpace(output.substr(pos, end - pos));
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Seat") seat = value;
    if (key == "Active") active = value;
    if (key == "Remote") remote = value;
  }
  return !seat.empty() && remote == "no" && active == "yes";
}

Result<uint32_t> ParseGid(std::string_view text) {
  std::string_view t = TrimSpace(text);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (t.empty() || ec == std::errc::invalid_argument || end != t.data() + t.size()) {
    return Fail(WrapAs(fmt::format("parse gid {}: parsing {}: invalid syntax", Quote(text), Quote(t)),
                       Error(fmt::format("parsing {}: invalid syntax", Quote(t)))));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(WrapAs(fmt::format("parse gid {}: parsing {}: value out of range", Quote(text), Quote(t)),
                       Error(fmt::format("parsing {}: value out of range", Quote(t)))));
  }
  return v;
}

Result<std::vector<uint32_t>> ParseGids(std::string_view text) {
  std::vector<uint32_t> out;
  for (auto word : Fields(text)) out.push_back(ZORVIK_TRY(ParseGid(word)));
  return out;
}

Result<std::string> ParseGetentGroupName(std::string_view text) {
  std::string_view t = TrimSpace(text);
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Fail(fmt::format("unexpected getent group output: {}", Quote(text)));
  }
  return std::string(t.substr(0, colon));
}

Result<std::string> CurrentUserName() {
  ZORVIK_TRY_ASSIGN(auto user, UserById(getuid()));
  return std::move(user.name);
}

}  // namespace zorvik::input::uinput::access

namespace zorvik::input::uinput {

Result<PermissionDiagnosis> DiagnosePermissions(const AccessEnv& env) {
  auto probe = access::CurrentProbe(env);
  auto d = access::Diagnose(*probe, env);
  if (d || !elevate::Sandboxed(env.elevate)) return d;
  log::Warn("cannot read host uinput state from the Flatpak sandbox, assuming a fresh setup",
            {{"error", d.error()}});
  PermissionDiagnosis fresh;
  fresh.device_group = "root";
  fresh.needs_udev_rule = true;
  fresh.needs_module_load = !access::ModuleLoaded(env);
  fresh.local_seat = access::LoginctlLocalSeat(
      [&env](const std::vector<std::string>& args) {
        return elevate::HostOutput("loginctl", args, env.elevate);
      },
      getuid());
  return fresh;
}

}  // namespace zorvik::input::uinput
