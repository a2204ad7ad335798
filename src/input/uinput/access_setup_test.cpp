// The /dev/uinput fixes: script and manual-command texts byte for byte, what each fix hands to
// the elevation, group-name checks before anything runs, and the wait for access.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "src/base/text.h"
#include "src/input/uinput/access_internal.h"
#include "src/input/uinput/access_testing.h"

namespace zorvik::input::uinput::access::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The texts below are written out by hand from the documented steps.
const std::string kRuleStep =
    R"(printf '%s\n' 'KERNEL=="uinput", GROUP="input", MODE="0660")"
    "\n"
    R"(KERNEL=="uinput", TEST=="/usr/bin/setfacl", RUN+="/usr/bin/setfacl -m g:input:rw /dev/$name"' > /etc/udev/rules.d/99-zorvik.rules)";
// Tests the fix scripts and manual commands as exact strings, then drives each public fix through
// a Recorder that captures every elevate::Op and answers with a chosen status, checking args,
// script, error passing and the group-name check made before anything runs. WaitForAccess is run
// in a child process as user 65534, which reports its result and descriptor counts on one line,
// against a node whose mode the test changes. kRuleStep and kReloadTrigger are shared pieces of
// the expected scripts.
const std::string kReloadTrigger =
    "udevadm control --reload-rules && udevadm trigger --subsystem-match=misc --sysname-match=uinput";

TEST(AccessScriptTest, ScriptsByteForByte) {
  EXPECT_EQ(
      UdevRule("input"),
      "KERNEL==\"uinput\", GROUP=\"input\", MODE=\"0660\"\n"
      "KERNEL==\"uinput\", TEST==\"/usr/bin/setfacl\", RUN+=\"/usr/bin/setfacl -m g:input:rw /dev/$name\"");
  EXPECT_EQ(SetupScript("input", "bob", false),
            kRuleStep + " && " + kReloadTrigger + " && usermod -aG 'input' 'bob'");
  EXPECT_EQ(
      SetupScript("input", "bob", true),
      "modprobe uinput && mkdir -p /etc/modules-load.d && echo uinput > /etc/modules-load.d/zorvik.conf && " +
          kRuleStep + " && " + kReloadTrigger + " && usermod -aG 'input' 'bob'");
  // A single quote in the user becomes '\'' inside the single-quoted word.
  EXPECT_EQ(GroupScript("input", "o'brien"), R"(usermod -aG 'input' 'o'\''brien')");
  EXPECT_EQ(AclScript("input"),
            kRuleStep + " && " + kReloadTrigger + " && setfacl -m g:input:rw /dev/uinput");
  const std::string uaccess_rule =
      R"(mkdir -p /etc/udev/rules.d && printf '%s\n' 'KERNEL=="uinput", TAG+="uaccess", OPTIONS+="static_node=uinput"' > /etc/udev/rules.d/70-zorvik-uinput.rules && udevadm control --reload-rules)";
  const std::string trigger_settle =
      "udevadm trigger --subsystem-match=misc --sysname-match=uinput && udevadm settle";
  EXPECT_EQ(UaccessScript(false), uaccess_rule + " && " + trigger_settle);
  // load-module slots modprobe between the reload and the trigger.
  EXPECT_EQ(UaccessScript(true), uaccess_rule + " && modprobe uinput && " + trigger_settle);
}

TEST(AccessScriptTest, ManualCommands) {
  EXPECT_EQ(
      ManualUaccessCommand(false),
      R"(sudo sh -c 'mkdir -p /etc/udev/rules.d && printf '\''%s\n'\'' '\''KERNEL=="uinput", TAG+="uaccess", OPTIONS+="static_node=uinput"'\'' > /etc/udev/rules.d/70-zorvik-uinput.rules && udevadm control --reload-rules && udevadm trigger --subsystem-match=misc --sysname-match=uinput && udevadm settle')");
  EXPECT_EQ(ManualUaccessCommand(true), elevate::ManualCommand(UaccessScript(true)));

  // A quote in the user name: escaped once in the script, once more in the command.
  auto manual = ManualSetupCommandFor("input", "o'brien", false);
  ASSERT_TRUE(manual);
  // ManualCommand wraps the script as sudo sh -c '...', so every quote already in the script
  // becomes '\'' once more.
  EXPECT_TRUE(manual->starts_with(R"(sudo sh -c 'printf '\''%s\n'\'' '\''KERNEL=="uinput", GROUP="input")"))
      << *manual;
  // The user's quote goes from ' in the name to '\'' in the script to '\''\'\'''\'' in the
  // command.
  EXPECT_TRUE(manual->ends_with(R"( && usermod -aG '\''input'\'' '\''o'\''\'\'''\''brien'\''')")) << *manual;

  // These cases depend on the user running the test, so they compare against scripts built from
  // the same lookup.
  auto user = CurrentUserName();
  ASSERT_TRUE(user);
  EXPECT_EQ(ManualSetupCommand("input", true).value(),
            elevate::ManualCommand(SetupScript("input", *user, true)));
  EXPECT_EQ(ManualGroupCommand("input").value(), elevate::ManualCommand(GroupScript("input", *user)));
  EXPECT_EQ(ManualAclCommand("input").value(), elevate::ManualCommand(AclScript("input")));
}

// Records every Op handed to env.run and answers with the status in answer, a success until a test
// sets a failure.
struct Recorder {
  std::vector<elevate::Op> ops;
  Status answer;
  // The default node does not exist; the uaccess fixes then wait their full three seconds, unless
  // the run fails first.
  AccessEnv Env(std::string node = "/nonexistent/uinput") {
    AccessEnv env;
    env.node = std::move(node);
    env.run = [this](const elevate::Op& op) {
      ops.push_back(op);
      return elevate::RunOutcome{"output that is dropped", answer};
    };
    return env;
  }
};

TEST(AccessFixTest, EachFixHandsRunItsArgsAndScript) {
  auto user = CurrentUserName();
  ASSERT_TRUE(user);
  testing::TempDir tmp;
  // An existing empty node the test's user can write, so the uaccess cases return without waiting.
  const std::string node = (tmp / "uinput").string();
  testing::WriteFile(node, "");
  struct Case {
    const char* name;
    std::function<Status(const AccessEnv&)> fix;
    std::vector<std::string> args;
    std::string script;
  };
  const Case cases[] = {
      {"udev-group",
       [](const AccessEnv& e) { return SetupUdevRuleAndGroup("input", false, e); },
       {"--setup-input-access", "udev-group", "input"},
       SetupScript("input", *user, false)},
      {"udev-group, load module",
       [](const AccessEnv& e) { return SetupUdevRuleAndGroup("input", true, e); },
       {"--setup-input-access", "udev-group", "input", "load-module"},
       SetupScript("input", *user, true)},
      {"group",
       [](const AccessEnv& e) { return AddUserToGroup("input", e); },
       {"--setup-input-access", "group", "input"},
       GroupScript("input", *user)},
      {"acl",
       [](const AccessEnv& e) { return FixAclConflict("input", e); },
       {"--setup-input-access", "acl", "input"},
       AclScript("input")},
      {"uaccess",
       [](const AccessEnv& e) { return SetupUaccess(false, e); },
       {"--setup-input-access", "uaccess"},
       UaccessScript(false)},
      {"uaccess, load module",
       [](const AccessEnv& e) { return SetupUaccess(true, e); },
       {"--setup-input-access", "uaccess", "load-module"},
       UaccessScript(true)},
  };
  for (const auto& c : cases) {
    Recorder rec;
    EXPECT_TRUE(c.fix(rec.Env(node))) << c.name;
    ASSERT_EQ(rec.ops.size(), 1u) << c.name;
    EXPECT_EQ(rec.ops[0].args, c.args) << c.name;
    EXPECT_EQ(rec.ops[0].script, c.script) << c.name;

    // The elevation's error comes back as it is; an unavailable elevation stays recognisable.
    rec.answer = Fail(elevate::MakeUnavailable(std::string(elevate::kReasonNoAgent)));
    auto st = c.fix(rec.Env(node));
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(elevate::kUnavailable)) << c.name;
    // A plain failure must come back with its text unchanged, line break included.
    rec.answer = Fail("pkexec: exit status 126\nNot authorized");
    EXPECT_EQ(c.fix(rec.Env(node)).error().Text(), "pkexec: exit status 126\nNot authorized") << c.name;
  }
}

TEST(AccessFixTest, InvalidGroupNamesAreRefusedBeforeAnythingRuns) {
  // 32 chars is the longest accepted name and 33 the shortest refused.
  const std::string b32(32, 'g');
  const std::string b33(33, 'g');
  for (const std::string& ok : std::vector<std::string>{"input", "A_b-9", "x", b32})
    EXPECT_TRUE(IsValidGroupName(ok)) << ok;
  for (const std::string& bad :
       std::vector<std::string>{"", b33, "in put", "in;put", "in/put", "in'put", "inpüt", "in\nput"}) {
    EXPECT_FALSE(IsValidGroupName(bad)) << bad;
    const std::string want = "invalid group name: " + Quote(bad);
    Recorder rec;
    auto env = rec.Env();
    EXPECT_EQ(SetupUdevRuleAndGroup(bad, true, env).error().Text(), want);
    EXPECT_EQ(AddUserToGroup(bad, env).error().Text(), want);
    EXPECT_EQ(FixAclConflict(bad, env).error().Text(), want);
    EXPECT_EQ(ManualSetupCommand(bad, false).error().Text(), want);
    EXPECT_EQ(ManualSetupCommandFor(bad, "bob", false).error().Text(), want);
    EXPECT_EQ(ManualGroupCommand(bad).error().Text(), want);
    EXPECT_EQ(ManualAclCommand(bad).error().Text(), want);
    // No op was recorded, so every check happened before any run.
    EXPECT_TRUE(rec.ops.empty()) << bad;
  }
}

TEST(AccessFixTest, SetupUaccessSucceedsWhenAccessNeverComes) {
  testing::TempDir tmp;
  Recorder rec;
  auto start = Clock::now();
  // Root may write anything that exists, so a node that never appears stands for one that
  // stays refused.
  EXPECT_TRUE(SetupUaccess(false, rec.Env((tmp / "uinput").string())));
  auto took = Clock::now() - start;
  // The lower bound is the fixed three-second wait in SetupUaccess; the upper bound leaves room
  // for scheduling.
  EXPECT_GE(took, milliseconds(3000));
  EXPECT_LT(took, milliseconds(4500));
  // A failed run returns at once, without waiting.
  rec.answer = Fail("pkexec: exit status 127\n");
  start = Clock::now();
  EXPECT_FALSE(SetupUaccess(false, rec.Env((tmp / "uinput").string())));
  // A failed run must skip the wait, so it returns well under the three seconds.
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
}

// WaitForAccess runs as user 65534, for whom the node's mode matters.
class WaitForAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(node_, "");
    // Mode 0600 on a node user 65534 does not own keeps that user from writing until a test widens
    // it to 0666.
    fs::permissions(node_, fs::perms(0600));
  }
  testing::ChildResult Wait(int limit_ms) {
    testing::ChildOptions opts;
    // Runs this test binary again as user 65534; the environment selects the child path that calls
    // WaitForAccess on the node with the limit in milliseconds.
    opts.argv = AsUser65534({}, SelfCommand());
    opts.env = {{"ZORVIK_ACCESS_CHILD", "wait"},
                {"ZORVIK_ACCESS_NODE", node_.string()},
                {"ZORVIK_ACCESS_LIMIT_MS", std::to_string(limit_ms)}};
    return testing::RunChild(opts);
  }
  // "true" or "false", checking that the call left no descriptor behind.
  std::string Outcome(const testing::ChildResult& r) {
    auto line = ChildResultLine(r);
    auto words = std::vector<std::string>{};
    // Splits on single blanks; a line like "true 4 4" gives three words and passes, while
    // differing counts show a descriptor left open.
    for (size_t i = 0, j; i < line.size(); i = j + 1) {
      j = line.find(' ', i);
      if (j == std::string::npos) j = line.size();
      words.push_back(line.substr(i, j - i));
    }
    if (words.size() != 3) return "bad line: " + line;
    EXPECT_EQ(words[1], words[2]) << "descriptors before and after";
    return words[0];
  }

  Sandbox sb_;
  fs::path node_ = sb_.root() / "uinput";
};

TEST_F(WaitForAccessTest, TrueAtOnceWhenWritable) {
  // Writable before the child starts, so the call should return at the first check.
  fs::permissions(node_, fs::perms(0666));
  auto start = Clock::now();
  EXPECT_EQ(Outcome(Wait(5000)), "true");
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
}

TEST_F(WaitForAccessTest, TrueWhenAnotherProcessGrantsAccessInTime) {
  std::thread grant([&] {
    std::this_thread::sleep_for(milliseconds(400));
    // The mode change is an IN_ATTRIB event in the watched directory, which wakes the child's
    // poll.
    fs::permissions(node_, fs::perms(0666));
  });
  auto start = Clock::now();
  auto r = Wait(10000);
  grant.join();
  EXPECT_EQ(Outcome(r), "true");
  // The grant arrives after 400 ms, so a true result cannot come sooner.
  EXPECT_GE(Clock::now() - start, milliseconds(400));
  EXPECT_LT(Clock::now() - start, milliseconds(5000));
}

TEST_F(WaitForAccessTest, FalseAfterTheLimit) {
  auto start = Clock::now();
  // The node stays 0600, so the child gives up only after the full 600 ms limit.
  EXPECT_EQ(Outcome(Wait(600)), "false");
  EXPECT_GE(Clock::now() - start, milliseconds(600));
}

}  // namespace
}  // namespace zorvik::input::uinput::access::test
