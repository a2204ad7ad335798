// Access to /dev/uinput: why the input back-end was refused, and the fixes that need
// administrator rights.
//
// Most distributions leave /dev/uinput to root. When input::uinput::New fails with
// IsPermissionError (or ENODEV), start-up runs DiagnosePermissions and the set-up wizard picks
// its step from the fields; the fixes then run through pkexec (elevate::Run), and each has a
// Manual*Command twin for systems where elevation is unavailable. The installed program runs a
// fix as root through its own sub-command "--setup-input-access", whose body is RunHelper.
//
//   ZORVIK_TRY_ASSIGN(auto diag, uinput::DiagnosePermissions());
//   if (diag.needs_udev_rule) {
//     auto st = uinput::SetupUdevRuleAndGroup("input", diag.needs_module_load);
//     if (!st && st.error().Is(elevate::kUnavailable)) show(*uinput::ManualSetupCommand(...));
//   }
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/elevate/elevate.h"

namespace zorvik::input::uinput {

// The findings about /dev/uinput; read by the set-up wizard, which passes device_group and
// needs_module_load back to the fixes.
struct PermissionDiagnosis {
  std::string device_group;            // the group that owns the node; "root" before any rule
  bool needs_udev_rule = false;        // device_group is "root"
  bool needs_module_load = false;      // uinput is not in /proc/misc
  bool user_in_group = false;          // member of device_group in the group database
  bool group_active = false;           // the node's group is among this process's groups
  bool has_acl_conflict = false;       // group active, and writing is still refused
  bool kernel_update_pending = false;  // module not loaded, no module directory for this kernel
  bool local_seat = false;             // an active, local session on a seat

  bool operator==(const PermissionDiagnosis&) const = default;
};

// The places the access code looks at and the seams tests replace. The defaults are the real
// system's.
struct AccessEnv {
  std::string node = "/dev/uinput";
  std::string proc_misc = "/proc/misc";
  std::vector<std::string> module_roots = {"/lib/modules", "/usr/lib/modules"};
  // The sandbox marker (whether host facts are read through flatpak-spawn) and what Run uses.
  elevate::Paths elevate;
  // Whether the uinput module is loaded; null: IsUinputModuleLoaded(proc_misc).
  std::function<bool()> module_loaded = nullptr;
  // Runs a privileged step; null: elevate::Run(op, elevate).
  std::function<elevate::RunOutcome(const elevate::Op&)> run = nullptr;
};

// Reads who may open the node: locally, or the host's through host commands inside a Flatpak
// sandbox. Errors: the stat error, "lookup gid %d: ...", "check group membership: ...",
// "check active groups: ...". Inside the sandbox a failure gives, with a Warn, the diagnosis of
// a fresh set-up instead. Blocking: it runs external programs.
Result<PermissionDiagnosis> DiagnosePermissions(const AccessEnv& env = {});

// 1 to 32 bytes of ASCII letters, digits, '_' and '-'.
bool IsValidGroupName(std::string_view name);

// The fixes. Each validates first (nothing runs after "invalid group name: %q" or
// "get current user: ..."), then runs its step through elevate::Run and returns its error
// (elevate::kUnavailable included); the output is dropped.
Status SetupUdevRuleAndGroup(std::string_view group, bool load_module, const AccessEnv& env = {});
Status AddUserToGroup(std::string_view group, const AccessEnv& env = {});
Status FixAclConflict(std::string_view group, const AccessEnv& env = {});
// After a successful run, waits up to 3 s for the node to become writable; the outcome of that
// wait is not reported.
Status SetupUaccess(bool load_module, const AccessEnv& env = {});

// The same steps as one command line to paste into a terminal: "sudo sh -c '<script>'".
Result<std::string> ManualSetupCommand(std::string_view group, bool load_module);
Result<std::string> ManualSetupCommandFor(std::string_view group, std::string_view user, bool load_module);
Result<std::string> ManualGroupCommand(std::string_view group);
Result<std::string> ManualAclCommand(std::string_view group);
std::string ManualUaccessCommand(bool load_module);

// The body of "zorvik-server --setup-input-access <mode> ..." in the root process started by
// pkexec: checks the arguments, the node's group and the invoking user (PKEXEC_UID), then runs
// the step's script with `sh -c`, passing its output through. Refusals run nothing.
Status RunHelper(std::span<const std::string> args);

}  // namespace zorvik::input::uinput
