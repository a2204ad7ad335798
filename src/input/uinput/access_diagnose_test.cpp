// The /dev/uinput diagnosis: the decision logic over a fake probe, the parsers, and both real
// probes against a node of chosen group, mode and access list, read as user 65534.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "src/base/env.h"
#include "src/input/uinput/access_internal.h"
#include "src/input/uinput/access_testing.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvik::input::uinput::access::test {
namespace {

namespace fs = std::filesystem;

class FakeProbe : public Probe {
 public:
  Result<uint32_t> gid = 4242;
  Result<std::string> name = std::string("input");
  bool modules_present = true;
  bool seat = false;
  Result<bool> in_group = true;
  Result<std::vector<uint32_t>> active = std::vector<uint32_t>{4242};
  std::vector<std::string> ran;

  Result<std::vector<uint32_t>> ActiveGids() override { return Note("activeGIDs"), active; }
  bool ActiveLocalSeat() override { return Note("activeLocalSeat"), seat; }
  Result<uint32_t> DeviceGid(const std::string& path) override { return Note("deviceGID " + path), gid; }
  Result<std::string> GroupName(uint32_t id) override { return Note(fmt::format("groupName {}", id)), name; }
  bool KernelModulesPresent() override { return Note("kernelModulesPresent"), modules_present; }
  Result<bool> UserInGroup(const std::string& group) override {
    return Note("userInGroup " + group), in_group;
  }

 private:
  void Note(std::string s) { ran.push_back(std::move(s)); }
};

// The decision table runs Diagnose over a FakeProbe and checks two things per case: the formatted
// diagnosis (or the error text) and the exact order of probe calls. The call order shows which
// probes each branch skips.
TEST(AccessDiagnoseTest, DecisionTable) {
  testing::TempDir tmp;
  const std::string writable = (tmp / "uinput").string();
  testing::WriteFile(writable, "");
  const std::string missing = (tmp / "gone").string();  // the write check fails on it
  Error eacces = Error::FromErrno(EACCES, "stat /dev/uinput");

  // The set callback changes the fake's answers before Diagnose runs. The loaded flag becomes
  // env.module_loaded, and want_ran may contain "{node}", which is replaced with the case's node
  // path.
  struct Case {
    const char* name;
    std::function<void(FakeProbe&)> set;
    bool loaded;
    std::string node;
    std::string want;  // the diagnosis, or the error text
    std::vector<std::string> want_ran;
  };
  // This is the full call sequence for a non-root group when the module is loaded.
  // kernelModulesPresent is missing from it because the module-missing cases show it is asked only
  // when module_loaded returns false.
  const std::vector<std::string> base_ran = {"deviceGID {node}", "groupName 4242", "activeLocalSeat",
                                             "userInGroup input", "activeGIDs"};
  const Case cases[] = {
      {"group root: membership never probed",
       [](FakeProbe& p) {
         // With gid 0 and the name "root", Diagnose stops after activeLocalSeat and reports
         // udev=1. It never asks about membership or active groups, so in and active stay 0.
         p.gid = 0u;
         p.name = std::string("root");
         p.seat = true;
       },
       true,
       writable,
       "group=root udev=1 module=0 in=0 active=0 acl=0 kernel=0 seat=1",
       {"deviceGID {node}", "groupName 0", "activeLocalSeat"}},
      {"all set", [](FakeProbe&) {}, true, writable,
       "group=input udev=0 module=0 in=1 active=1 acl=0 kernel=0 seat=0", base_ran},
      {"active but the node refuses writing", [](FakeProbe&) {}, true, missing,
       "group=input udev=0 module=0 in=1 active=1 acl=1 kernel=0 seat=0", base_ran},
      {"in the database, session predates it",
       [](FakeProbe& p) {
         // The database membership still succeeds, but the active list lacks 4242, so active=0.
         // acl also stays 0 even though the node path is missing, unlike the case just above where
         // active=1.
         p.active = std::vector<uint32_t>{100, 4243};
       },
       true, missing, "group=input udev=0 module=0 in=1 active=0 acl=0 kernel=0 seat=0", base_ran},
      {"not a member: active groups not probed",
       [](FakeProbe& p) { p.in_group = false; },
       true,
       missing,
       "group=input udev=0 module=0 in=0 active=0 acl=0 kernel=0 seat=0",
       {"deviceGID {node}", "groupName 4242", "activeLocalSeat", "userInGroup input"}},
      {"module missing, kernel directory present",
       [](FakeProbe&) {},
       false,
       writable,
       "group=input udev=0 module=1 in=1 active=1 acl=0 kernel=0 seat=0",
       {"deviceGID {node}", "groupName 4242", "kernelModulesPresent", "activeLocalSeat", "userInGroup input",
        "activeGIDs"}},
      {"module missing, no kernel directory",
       [](FakeProbe& p) { p.modules_present = false; },
       false,
       writable,
       "group=input udev=0 module=1 in=1 active=1 acl=0 kernel=1 seat=0",
       {"deviceGID {node}", "groupName 4242", "kernelModulesPresent", "activeLocalSeat", "userInGroup input",
        "activeGIDs"}},
      {"stat failure unchanged",
       [&](FakeProbe& p) { p.gid = Fail(eacces); },
       true,
       writable,
       "stat /dev/uinput: permission denied",
       {"deviceGID {node}"}},
      {"group lookup failure",
       [](FakeProbe& p) { p.name = Fail("group: unknown groupid 4242"); },
       true,
       writable,
       "lookup gid 4242: group: unknown groupid 4242",
       {"deviceGID {node}", "groupName 4242"}},
      {"membership failure",
       [](FakeProbe& p) { p.in_group = Fail("host id -nG bob: exit status 1"); },
       true,
       writable,
       "check group membership: host id -nG bob: exit status 1",
       {"deviceGID {node}", "groupName 4242", "activeLocalSeat", "userInGroup input"}},
      {"active groups failure", [](FakeProbe& p) { p.active = Fail("host id -G: exit status 1"); }, true,
       writable, "check active groups: host id -G: exit status 1", base_ran},
  };
  // Each case gets a fresh FakeProbe, so answers and recorded calls never carry over from one case
  // to the next.
  for (const auto& c : cases) {
    FakeProbe probe;
    c.set(probe);
    AccessEnv env;
    env.node = c.node;
    // The lambda captures c by reference. Diagnose calls it during this iteration, while c is
    // still alive.
    env.module_loaded = [&] { return c.loaded; };
    auto d = Diagnose(probe, env);
    std::string got;
    // The {:d} format prints each bool as 0 or 1, which matches the expected strings.
    if (d) {
      got = fmt::format("group={} udev={:d} module={:d} in={:d} active={:d} acl={:d} kernel={:d} seat={:d}",
                        d->device_group, d->needs_udev_rule, d->needs_module_load, d->user_in_group,
                        d->group_active, d->has_acl_conflict, d->kernel_update_pending, d->local_seat);
    } else {
      got = d.error().Text();
    }
    EXPECT_EQ(got, c.want) << c.name;
    std::vector<std::string> want_ran;
    for (auto s : c.want_ran) {
      // The 6 is the length of "{node}". Only the first occurrence in each entry is replaced, and
      // every entry has at most one.
      if (auto i = s.find("{node}"); i != std::string::npos) s.replace(i, 6, c.node);
      want_ran.push_back(s);
    }
    EXPECT_EQ(probe.ran, want_ran) << c.name;
  }
  // A wrapped failure stays recognisable.
  FakeProbe probe;
  probe.name = Fail(eacces);
  AccessEnv env;
  env.node = writable;
  env.module_loaded = [] { return true; };
  auto d = Diagnose(probe, env);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Errno(), EACCES);
}

// ParseGid trims surrounding whitespace and accepts the full uint32 range. It rejects empty input,
// signs, trailing junk, 4294967296 (one past the maximum) and two numbers. Every failure starts
// with parse gid "<input>": .
TEST(AccessDiagnoseTest, Parsers) {
  EXPECT_EQ(ParseGid(" 4242\n").value(), 4242u);
  EXPECT_EQ(ParseGid("4294967295").value(), 4294967295u);
  for (const char* bad : {"", "abc", "-1", "12x", "4294967296", "1 2"}) {
    auto r = ParseGid(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with(fmt::format("parse gid \"{}\": ", bad))) << r.error().Text();
  }
  // ParseGids splits on runs of whitespace, so the double space yields no empty token. Empty input
  // gives an empty list, and the first bad token decides the error.
  EXPECT_EQ(ParseGids("4 24  1000\n").value(), (std::vector<uint32_t>{4, 24, 1000}));
  EXPECT_EQ(ParseGids("").value(), std::vector<uint32_t>{});
  EXPECT_EQ(ParseGids("4 x 5").error().Text(), "parse gid \"x\": parsing \"x\": invalid syntax");

  // The group name is the text before the first colon, after leading whitespace is dropped. Input
  // with no colon, or an empty name before the colon, is refused with the raw output quoted.
  EXPECT_EQ(ParseGetentGroupName("input:x:104:bob\n").value(), "input");
  EXPECT_EQ(ParseGetentGroupName("  input:").value(), "input");
  EXPECT_EQ(ParseGetentGroupName("input").error().Text(), "unexpected getent group output: \"input\"");
  EXPECT_EQ(ParseGetentGroupName(":x:1:").error().Text(), "unexpected getent group output: \":x:1:\"");
}

// LocalSeatSession reads loginctl's key=value output. It is true only for a non-empty Seat,
// Remote=no and Active=yes, and a key repeated later overrides the earlier value.
TEST(AccessDiagnoseTest, LocalSeatSession) {
  struct Case {
    const char* out;
    bool want;
  };
  const Case cases[] = {
      {"Seat=seat0\nRemote=no\nActive=yes\n", true},
      {"  Seat=seat0  \n Remote=no\nActive=yes", true},
      {"Seat=\nRemote=no\nActive=yes\n", false},
      {"Seat=seat0\nRemote=yes\nActive=yes\n", false},
      {"Seat=seat0\nRemote=no\nActive=no\n", false},
      {"Seat=seat0\nRemote=no\nActive=yes\nActive=no\n", false},  // the later line wins
      {"seat=seat0\nRemote=no\nActive=yes\n", false},             // keys are case-sensitive
      {"Seat seat0\nSeat=seat0\nRemote=no\nActive=yes", true},    // lines without '=' skipped
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalSeatSession(c.out), c.want) << c.out;
}

TEST(AccessDiagnoseTest, LoginctlLocalSeat) {
  std::vector<std::vector<std::string>> calls;
  std::map<std::string, Result<std::string>> answers;
  auto run = [&](const std::vector<std::string>& args) -> Result<std::string> {
    calls.push_back(args);
    auto key = args[0] == "show-user" ? std::string("user") : args[1];
    if (auto it = answers.find(key); it != answers.end()) return it->second;
    return Fail("exit status 1");
  };
  // Two sessions, only the second local and active.
  answers = {{"user", std::string("3 7\n")},
             {"3", std::string("Seat=\nRemote=no\nActive=yes\n")},
             {"7", std::string("Seat=seat0\nRemote=no\nActive=yes\n")}};
  EXPECT_TRUE(LoginctlLocalSeat(run, 1000));
  // Three calls are made: one show-user, then show-session for 3 and for 7. Session 3 is rejected
  // for its empty Seat.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"show-user", "1000", "--property=Sessions", "--value"}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"show-session", "7", "--property=Seat", "--property=Remote",
                                                "--property=Active"}));
  // A failing session is skipped; none left: false.
  answers = {{"user", std::string("3 7")}, {"3", std::string("Seat=seat0\nRemote=no\nActive=yes")}};
  // Session 3 is made to fail and session 7 has no answer, so both are skipped and no local seat
  // remains.
  answers["3"] = Fail("exit status 1");
  EXPECT_FALSE(LoginctlLocalSeat(run, 1000));
  // With no answers at all, show-user itself fails, which also gives false rather than an error.
  answers = {};
  EXPECT_FALSE(LoginctlLocalSeat(run, 1000));
}

TEST(AccessDiagnoseTest, ModuleLoadedAndModuleDirectories) {
  testing::TempDir tmp;
  struct Case {
    const char* misc;
    bool want;
  };
  // A matching /proc/misc-style line needs exactly two fields, the second being exactly "uinput".
  // Extra fields, a prefixed name or a bare name do not count.
  const Case cases[] = {
      {"234 btrfs-control\n223 uinput\n", true},
      {"   223 uinput", true},
      {"223 uinput extra\n", false},
      {"1 2 uinput\n", false},
      {"223 uinputx\n", false},
      {"uinput\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    testing::WriteFile(tmp / "misc", c.misc);
    EXPECT_EQ(IsUinputModuleLoaded((tmp / "misc").string()), c.want) << c.misc;
  }
  EXPECT_FALSE(IsUinputModuleLoaded((tmp / "no-such-file").string()));
  EXPECT_FALSE(KernelRelease().empty());

  const std::vector<std::string> roots = {(tmp / "lib").string(), (tmp / "usr-lib").string()};
  // An empty release counts as present even though neither root exists yet.
  EXPECT_TRUE(ModuleDirPresent(roots, ""));
  EXPECT_FALSE(ModuleDirPresent(roots, "6.1.0-9"));
  fs::create_directories(tmp / "usr-lib" / "6.1.0-9");
  EXPECT_TRUE(ModuleDirPresent(roots, "6.1.0-9"));
  testing::WriteFile(tmp / "lib" / "6.2.0", "");  // a file is no module directory
  EXPECT_FALSE(ModuleDirPresent(roots, "6.2.0"));
  fs::create_directories(tmp / "lib" / "6.3.0");
  EXPECT_TRUE(ModuleDirPresent(roots, "6.3.0"));
  // The native probe looks only when the module is missing, and under its roots.
  AccessEnv env;
  env.module_roots = roots;
  // The native probe checks the running kernel's release under env.module_roots. It reports
  // present only once that release's directory exists under one of the roots.
  EXPECT_FALSE(NativeProbe(env)->KernelModulesPresent());
  fs::create_directories(tmp / "lib" / KernelRelease());
  EXPECT_TRUE(NativeProbe(env)->KernelModulesPresent());
}

// ScopedEnvVar sets a variable for one scope, then restores its previous value, or unsets it if it
// had none, so later tests see the original environment.
class ScopedEnvVar {
 public:
  ScopedEnvVar(std::string name, const std::string& value)
      : name_(std::move(name)), old_(env::Lookup(name_)) {
    env::Set(name_, value);
  }
  ~ScopedEnvVar() { old_ ? env::Set(name_, *old_) : env::Unset(name_); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// With no sandbox marker file the native probe is used, and the stat failure comes back with its
// text and ENOENT untouched.
TEST(AccessDiagnoseTest, DiagnosePermissionsNativeStatErrorUnchanged) {
  testing::TempDir tmp;
  AccessEnv env;
  env.node = (tmp / "uinput").string();
  env.elevate.sandbox_marker = (tmp / "flatpak-info").string();
  auto d = DiagnosePermissions(env);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "stat " + env.node + ": no such file or directory");
  EXPECT_EQ(d.error().Errno(), ENOENT);
}

TEST(AccessDiagnoseTest, DiagnosePermissionsSandboxFallsBackToAFreshSetup) {
  Sandbox sb;
  sb.SetSessions({{"c2", "Seat=seat0\nRemote=no\nActive=yes\n"}});
  std::map<std::string, std::string> vars = sb.Env();
  ScopedEnvVar path("PATH", vars["PATH"]);
  ScopedEnvVar calls("ZORVIK_STANDIN_CALLS", vars["ZORVIK_STANDIN_CALLS"]);
  ScopedEnvVar dir("ZORVIK_LOGINCTL_DIR", vars["ZORVIK_LOGINCTL_DIR"]);
  testing::WriteFile(sb.root() / "flatpak-info", "");

  AccessEnv env;
  env.node = (sb.root() / "no-uinput").string();  // the host's stat fails
  env.elevate.sandbox_marker = (sb.root() / "flatpak-info").string();
  env.module_loaded = [] { return false; };
  testing::LogCapture logs;
  auto d = DiagnosePermissions(env);
  ASSERT_TRUE(d) << d.error().Text();
  PermissionDiagnosis want;
  want.device_group = "root";
  want.needs_udev_rule = true;
  want.needs_module_load = true;
  want.local_seat = true;
  EXPECT_EQ(*d, want);
  auto rec = logs.Find("cannot read host uinput state from the Flatpak sandbox, assuming a fresh setup");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->level, log::Level::kWarn);
  EXPECT_EQ(rec->Attr("error"), "host stat " + env.node + ": stat: exit status 1");
  auto made = sb.Calls();
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(made[0], "flatpak-spawn --host stat -c %g " + env.node);
  // The seat came from the host's loginctl.
  EXPECT_NE(std::find(made.begin(), made.end(),
                      fmt::format("flatpak-spawn --host loginctl show-user {} "
                                  "--property=Sessions --value",
                                  getuid())),
            made.end());
}

TEST(AccessDiagnoseTest, HostModuleDirectory) {
  Sandbox sb;
  std::map<std::string, std::string> vars = sb.Env();
  ScopedEnvVar path("PATH", vars["PATH"]);
  ScopedEnvVar calls("ZORVIK_STANDIN_CALLS", vars["ZORVIK_STANDIN_CALLS"]);
  testing::WriteFile(sb.root() / "flatpak-info", "");
  AccessEnv env;
  env.elevate.sandbox_marker = (sb.root() / "flatpak-info").string();
  const std::string release = KernelRelease();
  std::error_code ec;
  // The expectation comes from this machine's own module directories, so the test holds whether or
  // not they exist.
  const bool here =
      fs::is_directory("/lib/modules/" + release, ec) || fs::is_directory("/usr/lib/modules/" + release, ec);
  testing::LogCapture logs;
  EXPECT_EQ(HostProbe(env)->KernelModulesPresent(), here);
  ASSERT_EQ(sb.Calls().size(), 1u);
  // The release is passed as $1 after the "sh" that fills $0, so it never becomes part of the
  // script text. The trailing true makes the script exit 0 when neither directory exists.
  EXPECT_EQ(sb.Calls()[0],
            "flatpak-spawn --host sh -c for d in /lib/modules/\"$1\" /usr/lib/modules/\"$1\"; do [ -d "
            "\"$d\" ] && echo present; done; true sh " +
                release);
  EXPECT_EQ(logs.Count("cannot read the host module directory from the Flatpak sandbox"), 0u);
  // The host cannot be asked: counted as present, with a Warn.
  ScopedEnvVar fail("ZORVIK_STANDIN_FAIL", "flatpak-spawn");
  EXPECT_TRUE(HostProbe(env)->KernelModulesPresent());
  auto rec = logs.Find("cannot read the host module directory from the Flatpak sandbox");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->level, log::Level::kWarn);
  EXPECT_EQ(rec->Attr("error"), "sh: exit status 3");
}

// The real probes, run as user 65534 with the test groups in the group database.
struct ProbeCase {
  const char* name;
  unsigned node_gid;
  unsigned mode;
  const char* acl;  // setfacl -m argument, or nullptr
  // These are the supplementary groups user 65534 runs with. An empty list gives it no test group
  // at all.
  std::vector<unsigned> groups;
  bool loaded;
  const char* want;
};

// In the setpriv case the group is active but not in the database, so in=0 and active stays 0. In
// the access-list case the group entry allows only reading while gid 4243 gets rw, so the group is
// active yet acl=1.
const ProbeCase kProbeCases[] = {
    {"root's node",
     0,
     0600,
     nullptr,
     {kGidIn},
     true,
     "group=root udev=1 module=0 in=0 active=0 acl=0 kernel=0 seat=1"},
    {"member, active",
     kGidIn,
     0660,
     nullptr,
     {kGidIn},
     true,
     "group=zvkin udev=0 module=0 in=1 active=1 acl=0 kernel=0 seat=1"},
    {"member in the database, not active",
     kGidIn,
     0660,
     nullptr,
     {},
     true,
     "group=zvkin udev=0 module=0 in=1 active=0 acl=0 kernel=0 seat=1"},
    {"active through setpriv but no member",
     kGidOther,
     0660,
     nullptr,
     {kGidOther},
     true,
     "group=zvkother udev=0 module=0 in=0 active=0 acl=0 kernel=0 seat=1"},
    {"stale access list denies the group",
     kGidIn,
     0660,
     "g::r--,g:4243:rw",
     {kGidIn},
     true,
     "group=zvkin udev=0 module=0 in=1 active=1 acl=1 kernel=0 seat=1"},
    {"module missing, no modules for this kernel",
     kGidIn,
     0660,
     nullptr,
     {kGidIn},
     false,
     "group=zvkin udev=0 module=1 in=1 active=1 acl=0 kernel=1 seat=1"},
};

// The parameter picks the path: true writes the sandbox marker so the child uses the host probe,
// false leaves the native probe.
class AccessProbeTest : public ::testing::TestWithParam<bool> {};

TEST_P(AccessProbeTest, ReadsTheNodeAndTheGroupsAsTheUser) {
  const bool host = GetParam();
  Sandbox sb;
  sb.SetSessions({{"1", "Seat=seat0\nRemote=no\nActive=yes\n"}});
  const fs::path node = sb.root() / "uinput";
  const fs::path marker = sb.root() / "flatpak-info";
  if (host) testing::WriteFile(marker, "");
  for (const auto& c : kProbeCases) {
    // The node is recreated for every case so that an access list set by an earlier case does not
    // remain.
    fs::remove(node);
    testing::WriteFile(node, "");
    ASSERT_EQ(chown(node.c_str(), 0, c.node_gid), 0);
    ASSERT_EQ(chmod(node.c_str(), c.mode), 0);
    if (c.acl != nullptr) {
      testing::ChildOptions opts;
      opts.argv = {"setfacl", "-m", c.acl, node.string()};
      auto r = testing::RunChild(opts);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    sb.ClearCalls();
    // This binary is run again as user 65534 over a mounted copy of the group database. The
    // ZORVIK_ACCESS_* variables tell the child to diagnose this node, marker and module state.
    auto r = sb.RunIsolated(MountGroupCopy(), AsUser65534(c.groups, SelfCommand()), "",
                            {{"ZORVIK_ACCESS_CHILD", "diagnose"},
                             {"ZORVIK_ACCESS_NODE", node.string()},
                             {"ZORVIK_ACCESS_MARKER", marker.string()},
                             {"ZORVIK_ACCESS_LOADED", c.loaded ? "1" : "0"}});
    EXPECT_EQ(ChildResultLine(r), c.want) << c.name << (host ? " (host)" : " (native)") << "\n" << r.err;
    auto calls = sb.Calls();
    // The host path is recognised by its first call being the host stat of the node. The native
    // path makes no such call.
    bool through_host = !calls.empty() && calls[0] == "flatpak-spawn --host stat -c %g " + node.string();
    EXPECT_EQ(through_host, host) << c.name << ": " << fmt::format("{}", fmt::join(calls, " | "));
    // Every case that reports in=1 must have reached the membership probe, which on the host asks
    // id -nG for the user's name.
    if (host && std::string_view(c.want).find("in=1") != std::string_view::npos) {
      EXPECT_NE(std::find(calls.begin(), calls.end(), "flatpak-spawn --host id -nG nobody"), calls.end())
          << c.name;
    }
  }
}

// The generated test names end in Host or Native instead of 1 or 0.
INSTANTIATE_TEST_SUITE_P(NativeAndHost, AccessProbeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Host" : "Native"; });

}  // namespace
}  // namespace zorvik::input::uinput::access::test
