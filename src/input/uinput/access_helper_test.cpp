// "--setup-input-access": the argument table over a fake environment, the invoking user from
// PKEXEC_UID, and the real executable run as root in a private mount namespace.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <optional>

#include "src/base/env.h"
#include "src/base/text.h"
#include "src/input/uinput/access_internal.h"
#include "src/input/uinput/access_testing.h"

namespace zorvik::input::uinput::access::test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Checks the privileged sub-command three ways: HelperScript's mapping from an argument list and a
// scripted HelperEnv to a script or an invalid-arguments error, PkexecUser's reading of
// PKEXEC_UID, and the built server binary run with --setup-input-access inside the fixture's
// Sandbox. The table test counts calls into the env's invoker and device_group lambdas, so it
// fixes which host facts each argument list consults as well as its output. The executable tests
// compare the files copied out of /etc and the recorded tool calls with each case, and every
// refusal must leave both empty.
TEST(AccessHelperTest, ArgumentTable) {
  struct Case {
    Args args;
    std::string dev_group;
    std::string want;  // the script, or the error text
    // Expected value of device_reads > 0: whether HelperScript read the device group before
    // deciding.
    bool reads_device;
    // Expected value of invoker_calls > 0; in the table only accepted udev-group and group cases
    // ask, so a refusal, acl or uaccess never looks up the invoker.
    bool asks_invoker;
  };
  // Every refusal in the table carries this prefix before its detail.
  const std::string kInvalid = "invalid arguments: ";
  // Shape errors (no mode, extra or repeated words, a group starting with a dash or holding a
  // blank or semicolon) come back as a bracketed quoted echo and read nothing, while unknown
  // modes, missing groups and group mismatches are decided after the device read; acl with root is
  // refused even when the device group is root.
  std::vector<Case> cases = {
      {{}, "root", kInvalid + "no mode", false, false},
      {{"uaccess"}, "root", UaccessScript(false), false, false},
      {{"uaccess", "load-module"}, "root", UaccessScript(true), false, false},
      {{"uaccess", "extra"}, "root", kInvalid + R"(["uaccess" "extra"])", false, false},
      {{"uaccess", "load-module", "load-module"},
       "root",
       kInvalid + R"(["uaccess" "load-module" "load-module"])",
       false,
       false},
      {{"udev-group", "input", "load-module"}, "root", SetupScript("input", "bob", true), true, true},
      {{"udev-group", "input"}, "root", SetupScript("input", "bob", false), true, true},
      {{"udev-group", "load-module"}, "root", kInvalid + R"(["udev-group" "load-module"])", false, false},
      {{"udev-group"}, "root", kInvalid + R"(["udev-group"])", false, false},
      {{"udev-group", "input", "video"},
       "root",
       kInvalid + R"(["udev-group" "input" "video"])",
       false,
       false},
      {{"udev-group", "input"}, "input", kInvalid + "/dev/uinput belongs to input already", true, false},
      {{"udev-group", "nosuch"}, "root", kInvalid + "no group nosuch", true, false},
      {{"udev-group", "-input"}, "root", kInvalid + R"(["udev-group" "-input"])", false, false},
      {{"udev-group", "in put;"}, "root", kInvalid + R"(["udev-group" "in put;"])", false, false},
      {{"group", "input"}, "root", kInvalid + "input is not the group of /dev/uinput (root)", true, false},
      {{"group", "input"}, "video", kInvalid + "input is not the group of /dev/uinput (video)", true, false},
      {{"group", "input"}, "input", GroupScript("input", "bob"), true, true},
      {{"group", "input", "load-module"},
       "input",
       kInvalid + R"(["group" "input" "load-module"])",
       false,
       false},
      {{"acl", "input"}, "input", AclScript("input"), true, false},
      {{"acl", "root"}, "root", kInvalid + "root is not the group of /dev/uinput (root)", true, false},
      {{"bogus", "input"}, "input", kInvalid + R"(unknown mode "bogus")", true, false},
  };
  // Each administrator group is refused for udev-group after the device read but before the
  // invoker is asked.
  for (const char* admin : {"root", "wheel", "sudo", "admin", "adm", "shadow", "disk", "kmem", "docker",
                            "lxd", "libvirt", "systemd-journal"}) {
    cases.push_back(
        {{"udev-group", admin}, "root", kInvalid + admin + " is an administrator group", true, false});
  }
  // Fresh counters per case; both lambdas capture them and c by reference, so they see only this
  // case.
  for (const auto& c : cases) {
    int device_reads = 0, invoker_calls = 0;
    // One fixed invoker name for every case, matching the user in the expected SetupScript and
    // GroupScript texts.
    HelperEnv env{.invoker = [&]() -> Result<std::string> {
                    ++invoker_calls;
                    return std::string("bob");
                  },
                  .device_group = [&]() -> Result<std::string> {
                    ++device_reads;
                    return c.dev_group;
                  },
                  .group_exists = [](const std::string& g) { return g != "nosuch"; }};
    auto r = HelperScript(c.args, env);
    const std::string label = fmt::format("{}", fmt::join(c.args, " "));
    // A success is compared as its script, a failure as its error text, against the single want
    // column.
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << label;
    if (!r) {
      // Every refusal in the table is of the invalid-arguments kind, unlike the environment
      // failures checked below.
      EXPECT_TRUE(r.error().Is(kErrInvalidArgs)) << label;
    }
    EXPECT_EQ(device_reads > 0, c.reads_device) << label;
    EXPECT_EQ(invoker_calls > 0, c.asks_invoker) << label;
  }

  // The environment's own failures come back unchanged.
  HelperEnv failing{
      .invoker = [] { return Result<std::string>(Fail("PKEXEC_UID is \"\": run this through pkexec")); },
      .device_group = [] { return Result<std::string>(std::string("input")); },
      .group_exists = [](const std::string&) { return true; }};
  // A group case whose device group matches reaches the invoker, so the invoker's error is the
  // result, with no invalid-arguments prefix.
  EXPECT_EQ(HelperScript(Args{"group", "input"}, failing).error().Text(),
            "PKEXEC_UID is \"\": run this through pkexec");
  // The device read now fails; acl never asks the invoker, so this error is the one returned.
  failing.device_group = [] {
    return Result<std::string>(Fail(Error::FromErrno(ENOENT, "stat /dev/uinput")));
  };
  auto r = HelperScript(Args{"acl", "input"}, failing);
  EXPECT_EQ(r.error().Text(), "stat /dev/uinput: no such file or directory");
  // A failed stat keeps its own kind and is not reported as invalid arguments.
  EXPECT_FALSE(r.error().Is(kErrInvalidArgs));
}

TEST(AccessHelperTest, PkexecUser) {
  // Saved so the loop may overwrite PKEXEC_UID and the end of the test can restore it.
  const auto old = env::Lookup("PKEXEC_UID");
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  // Unset, empty, non-digits, a leading blank, a minus sign and eleven digits all give the pkexec
  // hint; ten digits still parse, even above 32 bits, and then fail at the user lookup, while 0
  // and 65534 resolve to root and nobody.
  const Case cases[] = {
      {std::nullopt, R"(PKEXEC_UID is "": run this through pkexec)"},
      {"", R"(PKEXEC_UID is "": run this through pkexec)"},
      {"abc", R"(PKEXEC_UID is "abc": run this through pkexec)"},
      {" 0", R"(PKEXEC_UID is " 0": run this through pkexec)"},
      {"-1", R"(PKEXEC_UID is "-1": run this through pkexec)"},
      {"12345678901", R"(PKEXEC_UID is "12345678901": run this through pkexec)"},
      {"0", "root"},
      {"65534", "nobody"},
      {"4000000000", "look up user 4000000000: user: unknown userid 4000000000"},
      {"9999999999", "look up user 9999999999: user: unknown userid 9999999999"},
  };
  for (const auto& c : cases) {
    // An empty optional unsets the variable rather than setting it to "".
    c.value ? env::Set("PKEXEC_UID", *c.value) : env::Unset("PKEXEC_UID");
    auto r = PkexecUser();
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << c.value.value_or("(unset)");
  }
  // Restores the saved value, or unsets it when there was none.
  old ? env::Set("PKEXEC_UID", *old) : env::Unset("PKEXEC_UID");
}

// The installed program as pkexec runs it: root, in a namespace where /etc, /dev and the tools
// are stand-ins.
class SetupInputAccessExeTest : public ::testing::Test {
 protected:
  struct Outcome {
    testing::ChildResult run;
    // Keys are bare file names, since the copy flattens rules.d and modules-load.d into one out
    // directory.
    std::map<std::string, std::string> files;  // path under /etc -> content
  };

  // Each run starts from an empty out directory and a cleared call log, so files and Calls reflect
  // this run only; node_gid is passed to MountSystemPlaces and sets the group the program sees on
  // the device node.
  Outcome Run(unsigned node_gid, const Args& args, std::map<std::string, std::string> env) {
    fs::remove_all(sb_.root() / "out");
    fs::create_directories(sb_.root() / "out");
    sb_.ClearCalls();
    Args command = {ZORVIK_SERVER_BINARY, "--setup-input-access"};
    command.insert(command.end(), args.begin(), args.end());
    Outcome o;
    o.run = sb_.RunIsolated(
        MountSystemPlaces(node_gid), command,
        "cp -a /etc/udev/rules.d/. /etc/modules-load.d/. \"$ZT/out/\" 2>/dev/null || true", std::move(env));
    for (const auto& e : fs::directory_iterator(sb_.root() / "out")) {
      o.files[e.path().filename().string()] = testing::ReadFile(e.path());
    }
    return o;
  }

  Sandbox sb_;
};

// The rule file as the program writes it: UdevRule's two lines plus the final line break added by
// printf's '%s\n' format.
const std::string kRule =
    "KERNEL==\"uinput\", GROUP=\"zvkin\", MODE=\"0660\"\n"
    "KERNEL==\"uinput\", TEST==\"/usr/bin/setfacl\", RUN+=\"/usr/bin/setfacl -m g:zvkin:rw /dev/$name\"\n";
const std::string kReload = "udevadm control --reload-rules";
const std::string kTrigger = "udevadm trigger --subsystem-match=misc --sysname-match=uinput";

TEST_F(SetupInputAccessExeTest, AcceptedModesWriteTheFilesAndRunTheSteps) {
  struct Case {
    unsigned node_gid;
    Args args;
    bool with_invoker;
    std::map<std::string, std::string> files;
    std::vector<std::string> calls;
  };
  // The order of calls shows each script's order: udev-group runs modprobe before the reload,
  // uaccess after it. The group mode writes no files, and the calls recorded are those of
  // modprobe, udevadm, usermod and setfacl.
  const Case cases[] = {
      {0,
       {"udev-group", "zvkin", "load-module"},
       true,
       {{"99-zorvik.rules", kRule}, {"zorvik.conf", "uinput\n"}},
       {"modprobe uinput", kReload, kTrigger, "usermod -aG zvkin nobody"}},
      {0,
       {"udev-group", "zvkin"},
       true,
       {{"99-zorvik.rules", kRule}},
       {kReload, kTrigger, "usermod -aG zvkin nobody"}},
      {kGidIn, {"group", "zvkin"}, true, {}, {"usermod -aG zvkin nobody"}},
      {kGidIn,
       {"acl", "zvkin"},
       false,
       {{"99-zorvik.rules", kRule}},
       {kReload, kTrigger, "setfacl -m g:zvkin:rw /dev/uinput"}},
      {0,
       {"uaccess", "load-module"},
       false,
       {{"70-zorvik-uinput.rules",
         "KERNEL==\"uinput\", TAG+=\"uaccess\", OPTIONS+=\"static_node=uinput\"\n"}},
       {kReload, "modprobe uinput", kTrigger, "udevadm settle"}},
      {0,
       {"uaccess"},
       false,
       {{"70-zorvik-uinput.rules",
         "KERNEL==\"uinput\", TAG+=\"uaccess\", OPTIONS+=\"static_node=uinput\"\n"}},
       {kReload, kTrigger, "udevadm settle"}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    // Only cases that add a user get PKEXEC_UID; 65534 resolves to nobody, the user in the usermod
    // call.
    if (c.with_invoker) env["PKEXEC_UID"] = "65534";
    auto o = Run(c.node_gid, c.args, env);
    const std::string label = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(o.run.exit_code, 0) << label << "\n" << o.run.err;
    EXPECT_EQ(o.files, c.files) << label;
    EXPECT_EQ(sb_.Calls(), c.calls) << label;
  }
}

TEST_F(SetupInputAccessExeTest, RefusalsExitOneAndRunNothing) {
  struct Case {
    unsigned node_gid;
    Args args;
    std::string text;
  };
  // "invalid arguments: [" matches the start of any bracketed echo, which is enough to show the
  // shape check fired; no case passes PKEXEC_UID, so the group case that passes every other check
  // ends at the pkexec hint.
  const Case cases[] = {
      {0, {}, "invalid arguments: no mode"},
      {0, {"udev-group", "wheel"}, "invalid arguments: wheel is an administrator group"},
      {kGidIn, {"udev-group", "zvkin"}, "invalid arguments: /dev/uinput belongs to zvkin already"},
      {0, {"udev-group", "zvkgone"}, "invalid arguments: no group zvkgone"},
      {0, {"group", "zvkin"}, "invalid arguments: zvkin is not the group of /dev/uinput (root)"},
      {kGidIn, {"group", "zvkin", "load-module"}, "invalid arguments: ["},
      {0, {"udev-group", "zvkin;touch /etc/owned"}, "invalid arguments: ["},
      {kGidIn, {"group", "zvkin"}, "run this through pkexec"},  // no PKEXEC_UID
  };
  for (const auto& c : cases) {
    auto o = Run(c.node_gid, c.args, {});
    const std::string label = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(o.run.exit_code, 1) << label << "\n" << o.run.err;
    // Every refusal also prints this generic failure line next to its own text.
    EXPECT_NE(o.run.err.find("privileged subcommand failed"), std::string::npos) << label << "\n"
                                                                                 << o.run.err;
    EXPECT_NE(o.run.err.find(c.text), std::string::npos) << label << "\n" << o.run.err;
    // Nothing written and no tool run: each refusal is decided before the script starts.
    EXPECT_TRUE(o.files.empty()) << label;
    EXPECT_TRUE(sb_.Calls().empty()) << label;
  }
}

TEST_F(SetupInputAccessExeTest, AFailingStepStopsTheScriptAndExitsOne) {
  // With udevadm made to fail, the && chain stops at the first udevadm step, the reload.
  auto o = Run(0, {"udev-group", "zvkin"}, {{"PKEXEC_UID", "65534"}, {"ZORVIK_STANDIN_FAIL", "udevadm"}});
  EXPECT_EQ(o.run.exit_code, 1) << o.run.err;
  // The rule written before the failing step stays.
  EXPECT_EQ(o.files, (std::map<std::string, std::string>{{"99-zorvik.rules", kRule}}));
  // Trigger and usermod are never reached, so only the reload is recorded.
  EXPECT_EQ(sb_.Calls(), std::vector<std::string>{kReload});
}

}  // namespace
}  // namespace zorvik::input::uinput::access::test
