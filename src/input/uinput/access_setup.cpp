// The /dev/uinput fixes: shell scripts run as root through pkexec, and the same scripts as
// commands to paste by hand.
#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "src/base/text.h"
#include "src/input/uinput/access_internal.h"

namespace zorvik::input::uinput {
namespace {

using access::CurrentUserName;

// Steps joined so that each runs only when every one before it succeeded.
std::string JoinSteps(const std::vector<std::string>& steps) {
  // Builds the root shell scripts for the four /dev/uinput fixes, wraps them as elevate::Op values
  // whose args name the --setup-input-access mode, and either runs them through env.run or
  // elevate::Run or turns them into pasteable commands with elevate::ManualCommand. Each script is
  // a chain of steps joined by &&, so a failing step stops the rest. The public fixes check the
  // group name with IsValidGroupName before building a script, and the ones that add a user to a
  // group look up the current user first. SetupUaccess then waits briefly for write access on the
  // node.
  std::string out;
  for (const auto& s : steps) {
    // Separator only between steps: {"a","b"} gives "a && b", one step stands alone, and an empty
    // list gives an empty string.
    if (!out.empty()) out += " && ";
    out += s;
  }
  return out;
}

constexpr std::string_view kReload = "udevadm control --reload-rules";
constexpr std::string_view kTrigger = "udevadm trigger --subsystem-match=misc --sysname-match=uinput";

std::string WriteRuleStep(std::string_view group) {
  // The rule is single-quoted whole for printf, so it relies on the group holding no single quote,
  // which IsValidGroupName ensures for checked names; the '%s\n' format adds the last line break
  // UdevRule leaves off.
  return fmt::format("printf '%s\\n' '{}' > {}", access::UdevRule(group), access::kRulePath);
}

Error InvalidGroup(std::string_view group) { return Error("invalid group name: " + Quote(group)); }

Result<std::string> CheckedUser(std::string_view group) {
  // The name check comes before the user lookup, so an invalid group fails with the same text
  // whether or not a user could be found.
  if (!IsValidGroupName(group)) return Fail(InvalidGroup(group));
  auto user = CurrentUserName();
  if (!user) return Fail(Wrap("get current user", std::move(user).error()));
  return user;
}

Status RunOp(const elevate::Op& op, const AccessEnv& env) {
  // A non-empty env.run replaces elevate::Run; only the status is kept and the output is dropped.
  return env.run ? env.run(op).status : elevate::Run(op, env.elevate).status;
}

}  // namespace

bool IsValidGroupName(std::string_view name) {
  // Accepts 1 to 32 chars of ASCII letters, digits, underscore and dash; every byte of a UTF-8
  // letter falls outside these ranges and fails.
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace access {

std::string UdevRule(std::string_view group) {
  return fmt::format(
      "KERNEL==\"uinput\", GROUP=\"{0}\", MODE=\"0660\"\n"
      "KERNEL==\"uinput\", TEST==\"/usr/bin/setfacl\", RUN+=\"/usr/bin/setfacl -m g:{0}:rw /dev/$name\"",
      group);
}

std::string SetupScript(std::string_view group, std::string_view user, bool load_module) {
  std::vector<std::string> steps;
  // With load_module, modprobe and the boot-time modules-load file come before the rule.
  if (load_module) {
    steps.emplace_back("modprobe uinput");
    steps.emplace_back("mkdir -p /etc/modules-load.d");
    steps.push_back(fmt::format("echo uinput > {}", kModulesLoadPath));
  }
  steps.push_back(WriteRuleStep(group));
  steps.emplace_back(kReload);
  steps.emplace_back(kTrigger);
  // The last step is GroupScript itself, so here the user and group are shell-quoted, unlike in
  // the rule.
  steps.push_back(GroupScript(group, user));
  return JoinSteps(steps);
}

std::string GroupScript(std::string_view group, std::string_view user) {
  return fmt::format("usermod -aG {} {}", elevate::ShellQuote(group), elevate::ShellQuote(user));
}

std::string AclScript(std::string_view group) {
  // setfacl gets the group unquoted, relying on the caller's name check.
  return JoinSteps({WriteRuleStep(group), std::string(kReload), std::string(kTrigger),
                    fmt::format("setfacl -m g:{}:rw /dev/uinput", group)});
}

std::string UaccessScript(bool load_module) {
  std::vector<std::string> steps = {
      "mkdir -p /etc/udev/rules.d",
      fmt::format(
          "printf '%s\\n' 'KERNEL==\"uinput\", TAG+=\"uaccess\", OPTIONS+=\"static_node=uinput\"' > {}",
          kUaccessRulePath),
      std::string(kReload)};
  // modprobe follows the rule reload here, the reverse of SetupScript's order.
  if (load_module) steps.emplace_back("modprobe uinput");
  steps.emplace_back(kTrigger);
  steps.emplace_back("udevadm settle");
  return JoinSteps(steps);
}

elevate::Op SetupOp(std::string_view group, std::string_view user, bool load_module) {
  // The args are what the privileged sub-command parses, and HelperScript rebuilds this same
  // script from them.
  elevate::Op op{{"--setup-input-access", "udev-group", std::string(group)},
                 SetupScript(group, user, load_module)};
  // load-module goes last, the only position the helper accepts.
  if (load_module) op.args.emplace_back("load-module");
  return op;
}

elevate::Op GroupOp(std::string_view group, std::string_view user) {
  return {{"--setup-input-access", "group", std::string(group)}, GroupScript(group, user)};
}

elevate::Op AclOp(std::string_view group) {
  return {{"--setup-input-access", "acl", std::string(group)}, AclScript(group)};
}

elevate::Op UaccessOp(bool load_module) {
  elevate::Op op{{"--setup-input-access", "uaccess"}, UaccessScript(load_module)};
  if (load_module) op.args.emplace_back("load-module");
  return op;
}

bool WaitForAccess(const std::string& path, Duration limit) {
  // Already writable: no watch is created at all.
  if (::access(path.c_str(), W_OK) == 0) return true;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path, so the current directory is watched.
  if (dir.empty()) dir = ".";
  // IN_ATTRIB covers mode, owner and ACL changes on an existing node; IN_CREATE and IN_MOVED_TO
  // cover the node appearing.
  if (inotify_add_watch(fd, dir.c_str(), IN_ATTRIB | IN_CREATE | IN_MOVED_TO) < 0) {
    close(fd);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool granted = true;
  // Any event in the directory wakes the poll, not only one for this path, so access is checked
  // again after each wake.
  while (::access(path.c_str(), W_OK) != 0) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) {
      granted = false;
      break;
    }
    struct pollfd p {
      fd, POLLIN, 0
    };
    // The +1 rounds the truncated milliseconds up so poll does not wake just before the deadline
    // and spin with a zero wait; 2.4 ms left becomes 2, then 3.
    int timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    int n = poll(&p, 1, timeout);
    if (n < 0) {
      // A signal interrupted the wait; the loop retries with the time left.
      if (errno == EINTR) continue;
      granted = false;
      break;
    }
    if (n > 0) {
      char buf[4096];
      // Drains every queued event (the non-blocking read fails once the queue is empty) so the
      // next poll blocks again.
      while (read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  close(fd);
  return granted;
}

}  // namespace access

Status SetupUdevRuleAndGroup(std::string_view group, bool load_module, const AccessEnv& env) {
  ZORVIK_TRY_ASSIGN(auto user, CheckedUser(group));
  return RunOp(access::SetupOp(group, user, load_module), env);
}

Status AddUserToGroup(std::string_view group, const AccessEnv& env) {
  ZORVIK_TRY_ASSIGN(auto user, CheckedUser(group));
  return RunOp(access::GroupOp(group, user), env);
}

Status FixAclConflict(std::string_view group, const AccessEnv& env) {
  if (!IsValidGroupName(group)) return Fail(InvalidGroup(group));
  return RunOp(access::AclOp(group), env);
}

Status SetupUaccess(bool load_module, const AccessEnv& env) {
  // A failed run returns its error at once, without waiting.
  ZORVIK_TRY(RunOp(access::UaccessOp(load_module), env));
  // Whether access arrived shows in the caller's next attempt to create the devices.
  access::WaitForAccess(env.node, std::chrono::seconds(3));
  return {};
}

Result<std::string> ManualSetupCommand(std::string_view group, bool load_module) {
  ZORVIK_TRY_ASSIGN(auto user, CheckedUser(group));
  return elevate::ManualCommand(access::SetupScript(group, user, load_module));
}

Result<std::string> ManualSetupCommandFor(std::string_view group, std::string_view user, bool load_module) {
  // The user is given rather than looked up, so only the group needs checking.
  if (!IsValidGroupName(group)) return Fail(InvalidGroup(group));
  return elevate::ManualCommand(access::SetupScript(group, user, load_module));
}

Result<std::string> ManualGroupCommand(std::string_view group) {
  ZORVIK_TRY_ASSIGN(auto user, CheckedUser(group));
  return elevate::ManualCommand(access::GroupScript(group, user));
}

Result<std::string> ManualAclCommand(std::string_view group) {
  if (!IsValidGroupName(group)) return Fail(InvalidGroup(group));
  return elevate::ManualCommand(access::AclScript(group));
}

std::string ManualUaccessCommand(bool load_module) {
  return elevate::ManualCommand(access::UaccessScript(load_module));
}

}  // namespace zorvik::input::uinput
