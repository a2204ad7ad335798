#include "src/input/uinput/access_testing.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "src/base/env.h"
#include "src/input/uinput/access_internal.h"

namespace zorvik::input::uinput::access::test {
namespace fs = std::filesystem;

namespace {

std::string OwnMountNamespace() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/ns/mnt", ec).string();
}

void WriteExecutable(const fs::path& p, const std::string& body) {
  testing::WriteFile(p, body);
  fs::permissions(p, fs::perms(0755));
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

std::string FormatDiagnosisLine(const PermissionDiagnosis& d) {
  return fmt::format("group={} udev={:d} module={:d} in={:d} active={:d} acl={:d} kernel={:d} seat={:d}",
                     d.device_group, d.needs_udev_rule, d.needs_module_load, d.user_in_group, d.group_active,
                     d.has_acl_conflict, d.kernel_update_pending, d.local_seat);
}

// The child side of SelfCommand, run before main when the test binary is started as a child.
int RunChildMode(const std::string& mode) {
  AccessEnv env;
  env.node = env::Get("ZORVIK_ACCESS_NODE");
  if (mode == "diagnose") {
    env.elevate.sandbox_marker = env::Get("ZORVIK_ACCESS_MARKER");
    bool loaded = env::Get("ZORVIK_ACCESS_LOADED") == "1";
    env.module_loaded = [loaded] { return loaded; };
    auto d = DiagnosePermissions(env);
    if (d) {
      std::printf("RESULT %s\n", FormatDiagnosisLine(*d).c_str());
    } else {
      std::printf("ERROR %s\n", d.error().Text().c_str());
    }
    return 0;
  }
  if (mode == "wait") {
    int before = OpenDescriptors();
    bool ok =
        WaitForAccess(env.node, std::chrono::milliseconds(std::stoi(env::Get("ZORVIK_ACCESS_LIMIT_MS"))));
    std::printf("RESULT %s %d %d\n", ok ? "true" : "false", before, OpenDescriptors());
    return 0;
  }
  std::fprintf(stderr, "unknown child mode %s\n", mode.c_str());
  return 2;
}

[[maybe_unused]] const bool kChildMode = [] {
  if (auto mode = env::Lookup("ZORVIK_ACCESS_CHILD")) {
    std::fflush(stdout);
    int rc = RunChildMode(*mode);
    std::fflush(stdout);
    _exit(rc);
  }
  return false;
}();

}  // namespace

Sandbox::Sandbox() {
  fs::permissions(root(), fs::perms(0755));
  fs::create_directories(bin());
  fs::create_directories(root() / "loginctl");
  testing::WriteFile(root() / "calls", "");
  fs::permissions(root() / "calls", fs::perms(0666));
  // Every stand-in records itself; one named in ZORVIK_STANDIN_FAIL fails with status 3.
  const std::string record =
      "#!/bin/sh\n"
      "n=$(basename \"$0\")\n"
      "echo \"$n $*\" >> \"$ZORVIK_STANDIN_CALLS\"\n"
      "[ \"$n\" != \"${ZORVIK_STANDIN_FAIL:-}\" ] || exit 3\n";
  for (const char* name : {"udevadm", "modprobe", "usermod", "setfacl", "pkexec"}) {
    WriteExecutable(bin() / name, record);
  }
  WriteExecutable(bin() / "loginctl", record +
                                          "d=\"$ZORVIK_LOGINCTL_DIR\"\n"
                                          "case \"$1\" in\n"
                                          "show-user) cat \"$d/sessions\" ;;\n"
                                          "show-session) cat \"$d/session-$2\" ;;\n"
                                          "*) exit 1 ;;\n"
                                          "esac\n");
  // The host is this machine: the stand-in runs the command it is given.
  WriteExecutable(bin() / "flatpak-spawn", record + "[ \"$1\" = --host ] && shift\nexec \"$@\"\n");

  std::string group = testing::ReadFile("/etc/group");
  if (!group.empty() && group.back() != '\n') group += '\n';
  group += fmt::format("zvkin:x:{}:nobody\nzvkother:x:{}:\n", kGidIn, kGidOther);
  testing::WriteFile(root() / "group", group);
  fs::permissions(root() / "group", fs::perms(0644));
}

std::vector<std::string> Sandbox::Calls() const {
  std::vector<std::string> out;
  std::istringstream in(testing::ReadFile(root() / "calls"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void Sandbox::ClearCalls() const { testing::WriteFile(root() / "calls", ""); }

std::map<std::string, std::string> Sandbox::Env() const {
  return {{"PATH", bin().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
          {"ZORVIK_STANDIN_CALLS", (root() / "calls").string()},
          {"ZORVIK_LOGINCTL_DIR", (root() / "loginctl").string()}};
}

void Sandbox::SetSessions(const std::map<std::string, std::string>& sessions) const {
  fs::remove_all(root() / "loginctl");
  fs::create_directories(root() / "loginctl");
  if (sessions.empty()) return;
  std::string ids;
  for (const auto& [id, out] : sessions) {
    ids += id + " ";
    testing::WriteFile(root() / "loginctl" / ("session-" + id), out);
  }
  testing::WriteFile(root() / "loginctl" / "sessions", ids + "\n");
}

testing::ChildResult Sandbox::RunIsolated(const std::string& setup, const std::vector<std::string>& command,
                                          const std::string& after,
                                          std::map<std::string, std::string> env) const {
  const std::string own = OwnMountNamespace();
  EXPECT_FALSE(own.empty());
  // Nothing below may run in this process's mount namespace: the check comes before the first
  // mount, and "set -e" stops the script at the first step that fails.
  const std::string script = fmt::format(
      "set -eu\n"
      "[ -n \"$ZT_PARENT_NS\" ] && [ \"$(readlink /proc/self/ns/mnt)\" != \"$ZT_PARENT_NS\" ] || "
      "{{ echo 'not in a private mount namespace' >&2; exit 97; }}\n"
      "{}\n"
      "set +e\n"
      "\"$@\"\n"
      "rc=$?\n"
      "{}\n"
      "exit $rc\n",
      setup, after);
  testing::ChildOptions opts;
  opts.argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh"};
  opts.argv.insert(opts.argv.end(), command.begin(), command.end());
  opts.env = Env();
  for (auto& [k, v] : env) opts.env[k] = v;
  opts.env["ZT"] = root().string();
  opts.env["ZT_PARENT_NS"] = own;
  auto r = testing::RunChild(opts);
  EXPECT_NE(r.exit_code, 97) << r.err;
  return r;
}

std::string MountGroupCopy() { return "mount --bind \"$ZT/group\" /etc/group"; }

std::string MountSystemPlaces(unsigned gid) {
  return fmt::format(
      "mkdir -p \"$ZT/ns\"\n"
      "mount -t tmpfs tmpfs \"$ZT/ns\"\n"
      "mkdir \"$ZT/ns/upper\" \"$ZT/ns/work\"\n"
      "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$ZT/ns/upper\",workdir=\"$ZT/ns/work\" /etc\n"
      "mkdir -p /etc/udev /etc/modules-load.d\n"
      "mount -t tmpfs tmpfs /etc/udev\n"
      "mkdir /etc/udev/rules.d\n"
      "mount -t tmpfs tmpfs /etc/modules-load.d\n"
      "{}\n"
      "touch \"$ZT/ns/null\"\n"
      "mount --bind /dev/null \"$ZT/ns/null\"\n"
      "mount -t tmpfs tmpfs /dev\n"
      "touch /dev/null\n"
      "mount --bind \"$ZT/ns/null\" /dev/null\n"
      "touch /dev/uinput\n"
      "chgrp {} /dev/uinput\n"
      "chmod 0660 /dev/uinput\n",
      MountGroupCopy(), gid);
}

std::vector<std::string> SelfCommand() {
  std::error_code ec;
  return {fs::read_symlink("/proc/self/exe", ec).string()};
}

std::string ChildResultLine(const testing::ChildResult& r) {
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("RESULT ")) return line.substr(7);
    if (line.starts_with("ERROR ")) return line;
  }
  ADD_FAILURE() << "no result from the child: status " << r.exit_code.value_or(-1) << "\n" << r.out << r.err;
  return {};
}

std::vector<std::string> AsUser65534(const std::vector<unsigned>& groups, std::vector<std::string> argv) {
  std::vector<std::string> full = {"setpriv", "--reuid=65534", "--regid=65534"};
  if (groups.empty()) {
    full.emplace_back("--clear-groups");
  } else {
    std::string list;
    for (unsigned g : groups) list += (list.empty() ? "" : ",") + std::to_string(g);
    full.push_back("--groups=" + list);
  }
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

}  // namespace zorvik::input::uinput::access::test
