// The pieces behind access.h, open to the tests: the probes of the diagnosis, the parsers of the
// host tools' output, the scripts, and the privileged sub-command's argument check.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/elevate/elevate.h"
#include "src/input/uinput/access.h"

namespace zorvik::input::uinput::access {

// ---- Diagnosis

// Where the facts about the host come from: this system (NativeProbe) or, inside a Flatpak
// sandbox, the host through flatpak-spawn (HostProbe).
class Probe {
 public:
  virtual ~Probe() = default;
  virtual Result<std::vector<uint32_t>> ActiveGids() = 0;
  virtual bool ActiveLocalSeat() = 0;
  virtual Result<uint32_t> DeviceGid(const std::string& path) = 0;
  virtual Result<std::string> GroupName(uint32_t gid) = 0;
  virtual bool KernelModulesPresent() = 0;
  virtual Result<bool> UserInGroup(const std::string& group) = 0;
};

std::unique_ptr<Probe> NativeProbe(const AccessEnv& env);
std::unique_ptr<Probe> HostProbe(const AccessEnv& env);
// HostProbe when the sandbox marker exists, NativeProbe otherwise.
std::unique_ptr<Probe> CurrentProbe(const AccessEnv& env);

// The decision logic over one probe.
Result<PermissionDiagnosis> Diagnose(Probe& probe, const AccessEnv& env);

bool ModuleLoaded(const AccessEnv& env);
// Some line of the file has exactly two blank-separated fields, the second "uinput".
bool IsUinputModuleLoaded(const std::string& proc_misc);
// The running kernel's release; empty when uname fails.
std::string KernelRelease();
// True for an empty release, or when some root joined with the release is a directory.
bool ModuleDirPresent(std::span<const std::string> roots, std::string_view release);

// Runs loginctl with the given arguments and returns its output.
using LoginctlRunner = std::function<Result<std::string>(const std::vector<std::string>& args)>;
// Whether a session of the user with real id `uid` is on a seat, local and active.
bool LoginctlLocalSeat(const LoginctlRunner& run, uid_t uid);
bool LocalSeatSession(std::string_view show_session_output);

Result<uint32_t> ParseGid(std::string_view text);
Result<std::vector<uint32_t>> ParseGids(std::string_view text);
Result<std::string> ParseGetentGroupName(std::string_view text);

// The login name of the process's real user: "unknown userid %d" when it has none.
Result<std::string> CurrentUserName();

// ---- Scripts and fixes

inline constexpr std::string_view kRulePath = "/etc/udev/rules.d/99-zorvik.rules";
inline constexpr std::string_view kUaccessRulePath = "/etc/udev/rules.d/70-zorvik-uinput.rules";
inline constexpr std::string_view kModulesLoadPath = "/etc/modules-load.d/zorvik.conf";

// The two lines of the group rule, joined by one line break (no break after the second).
std::string UdevRule(std::string_view group);
std::string SetupScript(std::string_view group, std::string_view user, bool load_module);
std::string GroupScript(std::string_view group, std::string_view user);
std::string AclScript(std::string_view group);
std::string UaccessScript(bool load_module);

elevate::Op SetupOp(std::string_view group, std::string_view user, bool load_module);
elevate::Op GroupOp(std::string_view group, std::string_view user);
elevate::Op AclOp(std::string_view group);
elevate::Op UaccessOp(bool load_module);

// Whether this process may write `path`, waiting up to `limit` for attribute changes,
// creations and moves in its directory to grant it.
bool WaitForAccess(const std::string& path, Duration limit);

// ---- The privileged sub-command

inline constexpr ErrorKind kErrInvalidArgs{"invalid arguments"};

struct HelperEnv {
  std::function<Result<std::string>()> invoker;       // the user who ran pkexec
  std::function<Result<std::string>()> device_group;  // the group of /dev/uinput
  std::function<bool(const std::string&)> group_exists;
};
HelperEnv SystemHelperEnv();

Result<std::string> HelperScript(std::span<const std::string> args, const HelperEnv& env);
// The login name of the user whose id polkit put into PKEXEC_UID.
Result<std::string> PkexecUser();
Result<std::string> UinputDeviceGroup(const std::string& node = "/dev/uinput");

}  // namespace zorvik::input::uinput::access
