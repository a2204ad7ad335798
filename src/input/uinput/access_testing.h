// Test fixtures of the /dev/uinput access code.
//
// Tests run as root, which passes every access check, and the machine has no /dev/uinput, no
// udev and no session manager. So the access code runs for real inside private mount namespaces
// (unshare -m): tmpfs and overlays stand over the system places it reads and writes, a copy of
// /etc/group with test groups is bind-mounted over the real one, and the permission cases run
// as user 65534 under setpriv. Stand-in programs (udevadm, modprobe, usermod, setfacl, pkexec,
// loginctl, flatpak-spawn) come first on PATH and record their argument lists.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace zorvik::input::uinput::access::test {

// Test groups added to the copy of /etc/group: user 65534 ("nobody") is a member of kGroupIn
// only.
inline constexpr unsigned kGidIn = 4242;     // "zvkin"
inline constexpr unsigned kGidOther = 4243;  // "zvkother"

// A scratch tree every namespace run of one test shares: <root>/bin with the stand-ins,
// <root>/group (the copy of /etc/group), <root>/calls (one line per stand-in call:
// "<name> <args...>"), <root>/loginctl (what the loginctl stand-in answers: the file "sessions"
// for show-user, "session-<id>" for show-session; a missing file is a failure).
class Sandbox {
 public:
  Sandbox();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path bin() const { return root() / "bin"; }
  // The stand-in calls recorded so far, in order.
  std::vector<std::string> Calls() const;
  void ClearCalls() const;
  // The environment every stand-in needs, PATH included (stand-ins first, then the system's).
  std::map<std::string, std::string> Env() const;
  // Sessions the loginctl stand-in reports: id -> show-session output. Empty map: show-user fails.
  void SetSessions(const std::map<std::string, std::string>& sessions) const;

  // Runs `command` in a private mount namespace after `setup` (sh, with "set -eu"; it sees
  // $ZT = root()) and then `after` (which may copy results out; the command's status is kept).
  // Before anything is mounted the script makes sure it is not in this process's namespace.
  zorvik::testing::ChildResult RunIsolated(const std::string& setup, const std::vector<std::string>& command,
                                           const std::string& after = "",
                                           std::map<std::string, std::string> env = {}) const;

 private:
  zorvik::testing::TempDir dir_;
};

// Mount steps for RunIsolated: the copy of /etc/group over the real one.
std::string MountGroupCopy();
// An overlay over /etc (writes land in a tmpfs), tmpfs over /etc/udev (with rules.d) and
// /etc/modules-load.d, and a tmpfs /dev holding /dev/null and a regular file uinput of group
// `gid`.
std::string MountSystemPlaces(unsigned gid);

// The test binary run again as a child in one of the modes below (argv for RunIsolated).
// "diagnose": DiagnosePermissions with ZORVIK_ACCESS_NODE, ZORVIK_ACCESS_MARKER (sandbox marker)
// and ZORVIK_ACCESS_LOADED ("1": module loaded); prints "RESULT <FormatDiagnosis>" or
// "ERROR <text>". "wait": WaitForAccess on ZORVIK_ACCESS_NODE for ZORVIK_ACCESS_LIMIT_MS;
// prints "RESULT <true|false> <open descriptors before> <after>".
std::vector<std::string> SelfCommand();
// The RESULT (or ERROR) line of a child's output, without the word.
std::string ChildResultLine(const zorvik::testing::ChildResult& r);

// setpriv as user and group 65534 with exactly these supplementary groups.
std::vector<std::string> AsUser65534(const std::vector<unsigned>& groups, std::vector<std::string> argv);

}  // namespace zorvik::input::uinput::access::test
