// "--setup-input-access": the root side of the /dev/uinput fixes. pkexec runs the installed
// program with a mode and a group; nothing of the caller's reaches the shell unchecked, and the
// node can only be handed to a group that exists and is no administrator group.
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>

#include "src/base/env.h"
#include "src/base/text.h"
#include "src/elevate/process.h"
#include "src/input/uinput/access_internal.h"

namespace zorvik::input::uinput {
namespace access {
namespace {

// These are the groups that udev-group refuses to hand /dev/uinput to. The comparison is exact and
// case-sensitive.
constexpr std::array<std::string_view, 12> kAdminGroups = {"root",   "wheel",  "sudo",    "admin",
                                                           "adm",    "shadow", "disk",    "kmem",
                                                           "docker", "lxd",    "libvirt", "systemd-journal"};

bool IsAdminGroup(std::string_view g) {
  for (auto a : kAdminGroups) {
    if (a == g) return true;
  }
  return false;
}

// ["a" "b"]: the argument list as the refusals show it.
std::string QuoteList(std::span<const std::string> args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += Quote(args[i]);
  }
  return out + "]";
}

// The message reads "<kind text>: <detail>" and wraps kErrInvalidArgs itself, so callers can match
// the kind as well as read the detail.
Error InvalidArgs(std::string detail) {
  return WrapKind(kErrInvalidArgs, fmt::format("{}: {}", kErrInvalidArgs.text, detail),
                  Error(kErrInvalidArgs));
}

// 1 to 10 decimal digits and nothing else.
bool IsUid(std::string_view s) {
  // Ten digits still allow values above the uint32 range. PkexecUser checks the range after
  // conversion.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// getgrgid_r is retried with a doubled buffer while it reports ERANGE: 16384, 32768 and so on up
// to 4194304 (1 << 22), where retrying stops. Any lookup that finds no entry gives nullopt.
std::optional<std::string> GroupNameById(gid_t gid) {
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* found = nullptr;
  while (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 22)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return std::string(gr.gr_name);
}

// This mirrors GroupNameById. A lookup error or a too-large entry counts as no such group.
bool GroupExists(const std::string& name) {
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* found = nullptr;
  while (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 22)) {
    buf.resize(buf.size() * 2);
  }
  return found != nullptr;
}

}  // namespace

// The invoking user's name is derived from PKEXEC_UID. A value that is not 1 to 10 digits is
// refused before any lookup.
Result<std::string> PkexecUser() {
  std::string value = env::Get(env::kPkexecUid);
  if (!IsUid(value)) return Fail(fmt::format("PKEXEC_UID is {}: run this through pkexec", Quote(value)));
  uint64_t id = 0;
  std::from_chars(value.data(), value.data() + value.size(), id);
  // Ten digits reach past the largest user id; such an id names nobody rather than a wrapped one.
  if (id <= std::numeric_limits<uint32_t>::max() - 1) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    while (getpwuid_r(static_cast<uid_t>(id), &pw, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
    }
    if (found != nullptr) return std::string(pw.pw_name);
  }
  // The failure text has the form "look up user N: user: unknown userid N". It wraps an inner
  // error that carries only the second half.
  return Fail(WrapAs(fmt::format("look up user {}: user: unknown userid {}", value, value),
                     Error(fmt::format("user: unknown userid {}", value))));
}

Result<std::string> UinputDeviceGroup(const std::string& node) {
  struct stat st {};
  // A failed stat keeps its errno, with "stat <node>" as context.
  if (stat(node.c_str(), &st) != 0) return FailErrno(errno, "stat " + node);
  auto name = GroupNameById(st.st_gid);
  if (!name) return Fail(fmt::format("group: unknown groupid {}", st.st_gid));
  return *name;
}

// This binds the real lookups to HelperEnv. HelperScript takes the env as a parameter, so its
// checks can be run with substituted lookups.
HelperEnv SystemHelperEnv() {
  return {
      .invoker = PkexecUser, .device_group = [] { return UinputDeviceGroup(); }, .group_exists = GroupExists};
}

// The mode is checked first. For example, {"udev-group", "input", "load-module"} sets load_module
// and leaves rest as {"input"}. For the group and acl modes a trailing load-module stays in rest
// and fails the one-argument check.
Result<std::string> HelperScript(std::span<const std::string> args, const HelperEnv& env) {
  if (args.empty()) return Fail(InvalidArgs("no mode"));
  const std::string& mode = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  bool load_module = false;
  // The args.size() > 1 test makes rest non-empty before back() is read.
  if ((mode == "uaccess" || mode == "udev-group") && args.size() > 1 && rest.back() == "load-module") {
    load_module = true;
    rest.pop_back();
  }
  if (mode == "uaccess") {
    if (!rest.empty()) return Fail(InvalidArgs(QuoteList(args)));
    return UaccessScript(load_module);
  }
  // The group must be a single valid name. A leading '-' is refused so that the name cannot be
  // read as an option.
  if (rest.size() != 1 || !IsValidGroupName(rest[0]) || rest[0].starts_with('-')) {
    return Fail(InvalidArgs(QuoteList(args)));
  }
  const std::string& group = rest[0];
  // The node's current group is read before any mode-specific check, and a failure to read it is
  // returned unchanged.
  ZORVIK_TRY_ASSIGN(std::string dev_group, env.device_group());
  if (mode == "udev-group") {
    // udev-group only moves a node that still belongs to root, and only to an existing
    // non-administrator group. The invoking user is looked up last.
    if (dev_group != "root")
      return Fail(InvalidArgs(fmt::format("/dev/uinput belongs to {} already", dev_group)));
    if (IsAdminGroup(group)) return Fail(InvalidArgs(fmt::format("{} is an administrator group", group)));
    if (!env.group_exists(group)) return Fail(InvalidArgs(fmt::format("no group {}", group)));
    ZORVIK_TRY_ASSIGN(std::string user, env.invoker());
    return SetupScript(group, user, load_module);
  }
  if (mode == "group" || mode == "acl") {
    // The group and acl modes only repair the node's current group, and never root's. Only the
    // group script needs the invoking user.
    if (group != dev_group || dev_group == "root") {
      return Fail(InvalidArgs(fmt::format("{} is not the group of /dev/uinput ({})", group, dev_group)));
    }
    if (mode == "acl") return AclScript(group);
    ZORVIK_TRY_ASSIGN(std::string user, env.invoker());
    return GroupScript(group, user);
  }
  return Fail(InvalidArgs(fmt::format("unknown mode {}", Quote(mode))));
}

}  // namespace access

// The checked script runs as sh -c with inherited output. Check turns a failed run into the
// returned Status.
Status RunHelper(std::span<const std::string> args) {
  ZORVIK_TRY_ASSIGN(std::string script, access::HelperScript(args, access::SystemHelperEnv()));
  elevate::ProcessOptions opts;
  opts.argv = {"sh", "-c", script};
  opts.output = elevate::OutputMode::kInherit;
  ZORVIK_TRY_ASSIGN(auto res, elevate::RunProcess(opts));
  return res.Check();
}

}  // namespace zorvik::input::uinput
