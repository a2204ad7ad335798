/*
 * Tests elevation against fake pkexec and flatpak-spawn shell scripts on a PATH that holds only a
 * temporary bin directory. Every Paths entry points into the temporary directory, so sandbox,
 * policy and running-executable states are set by creating or removing files. The fakes log their
 * arguments, so tests can check exact command lines, and environment variables choose the fakes'
 * exit status, output and refusal of host commands. Table tests cover OpArgv, UsePolicy and
 * ShellQuote, and the rest follow each branch of Run, HostOutput and Available.
 */
#include "src/elevate/elevate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/base/env.h"
#include "testing/temp_dir.h"

namespace zorvik::elevate {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Stand-ins for pkexec and flatpak-spawn, first (and only) on PATH. Each records its arguments,
// one per line, in <tmp>/<name>.args. pkexec fails with FAKE_PKEXEC_STATUS and prints
// FAKE_PKEXEC_OUT when the first is set, and otherwise runs its arguments as the "root" command.
// flatpak-spawn refuses (like a sandbox without host access) when FAKE_HOST_DENY is set, and
// otherwise runs the host command here.
class ElevateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH is saved so TearDown can restore it; the fake variables are unset in both places so no
    // test inherits another's settings.
    old_path_ = env::Lookup("PATH");
    fs::create_directories(bin());
    paths_.sandbox_marker = tmp_ / "flatpak-info";
    paths_.installed_program = tmp_ / "usr/bin/zorvik-server";
    paths_.policy = tmp_ / "policy/com.vantrel.Zorvik.policy";
    paths_.running_executable = tmp_ / "running";
    // The installed program has to exist, so links to it resolve and copy_file has a source.
    testing::WriteFile(paths_.installed_program, "#!/bin/sh\n");
    // Ordinary tools the scripts run, without anything else of the system's PATH.
    for (const char* tool : {"sh", "true", "cat"})
      fs::create_symlink(fs::path("/usr/bin") / tool, bin() / tool);
    // Only the temporary bin is searched, so a tool not placed there counts as missing.
    env::Set("PATH", bin().string());
    for (const char* v : {"FAKE_PKEXEC_STATUS", "FAKE_PKEXEC_OUT", "FAKE_HOST_DENY"}) env::Unset(v);
  }
  void TearDown() override {
    if (old_path_) env::Set("PATH", *old_path_);
    for (const char* v : {"FAKE_PKEXEC_STATUS", "FAKE_PKEXEC_OUT", "FAKE_HOST_DENY"}) env::Unset(v);
  }

  fs::path bin() const { return tmp_ / "bin"; }

  void Script(const std::string& name, const std::string& body) {
    fs::path p = bin() / name;
    // The log is appended to rather than rewritten, so repeated calls pile up and a test can read
    // the last call's arguments with back().
    testing::WriteFile(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                              (tmp_ / (name + ".args")).string() + "\n" + body);
    ::chmod(p.c_str(), 0755);
  }
  void FakePkexec() {
    // With FAKE_PKEXEC_STATUS set, even to 0, the fake prints FAKE_PKEXEC_OUT and exits without
    // running anything; otherwise it execs its arguments, so `sh -c script` really runs.
    Script("pkexec",
           "if [ -n \"$FAKE_PKEXEC_STATUS\" ]; then printf '%s\\n' \"$FAKE_PKEXEC_OUT\"; exit "
           "\"$FAKE_PKEXEC_STATUS\"; fi\nexec \"$@\"\n");
  }
  void FakeFlatpakSpawn() {
    // The fake insists on `--host` as its first argument and exits with 2 without it.
    Script("flatpak-spawn",
           "[ \"$1\" = --host ] || exit 2\nshift\n"
           "if [ -n \"$FAKE_HOST_DENY\" ]; then echo 'Portal call failed: not allowed' >&2; exit 1; fi\n"
           "exec \"$@\"\n");
  }
  void Sandbox() { testing::WriteFile(paths_.sandbox_marker, "[Application]\n"); }
  void Policy() { testing::WriteFile(paths_.policy, "<policyconfig/>\n"); }

  // Splits the log on newlines; a missing log gives an empty list, and a last line without a
  // newline is dropped.
  Argv Recorded(const std::string& name) {
    Argv lines;
    fs::path p = tmp_ / (name + ".args");
    if (!fs::exists(p)) return lines;
    std::string all = testing::ReadFile(p), line;
    for (char c : all) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }

  // Checks the kind, the full prefixed text and the payload's bare reason.
  static void ExpectUnavailable(const Status& st, std::string_view reason) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kUnavailable));
    EXPECT_EQ(st.error().Text(), "privilege elevation unavailable: " + std::string(reason));
    const auto* payload = st.error().As<Unavailable>();
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->reason, reason);
  }

  testing::TempDir tmp_;
  Paths paths_;
  std::optional<std::string> old_path_;
};

// The script writes one line to standard output and one to standard error, so the combined output
// shows both.
const Op kOp{{"--setup-input-access", "uaccess", "load-module"}, "echo 'set up' && echo done >&2"};

TEST_F(ElevateTest, OpArgvTable) {
  struct Case {
    const char* name;
    bool policy;
    const char* running;  // "link": symlink to the installed program; "copy": a copy elsewhere; "none"
    bool sandboxed;
    Argv want;
  };
  const std::string installed = paths_.installed_program;
  const Argv script_argv = {"pkexec", "sh", "-c", kOp.script};
  const Case cases[] = {
      {"policy and installed program through a link",
       true,
       "link",
       false,
       {"pkexec", installed, "--setup-input-access", "uaccess", "load-module"}},
      {"policy, but a copy at another path", true, "copy", false, script_argv},
      {"installed program without the policy", false, "link", false, script_argv},
      {"running executable cannot be resolved", true, "none", false, script_argv},
      {"sandboxed with both files present",
       true,
       "link",
       true,
       {"flatpak-spawn", "--host", "pkexec", "sh", "-c", kOp.script}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left over from the previous case are removed so each case starts with none of them.
    fs::remove(paths_.policy);
    fs::remove(paths_.sandbox_marker);
    fs::remove(paths_.running_executable);
    if (c.policy) Policy();
    if (c.sandboxed) Sandbox();
    if (std::string(c.running) == "link") {
      fs::create_symlink(paths_.installed_program, paths_.running_executable);
    } else if (std::string(c.running) == "copy") {
      fs::copy_file(paths_.installed_program, paths_.running_executable);
    }
    EXPECT_EQ(OpArgv(kOp, paths_), c.want);
    // UsePolicy is true exactly when the second word is the installed program; in the sandboxed
    // case that word is "--host".
    EXPECT_EQ(UsePolicy(paths_), c.want[1] == installed);
  }
}

TEST_F(ElevateTest, RunSucceedsAndReturnsCombinedOutput) {
  FakePkexec();
  auto outcome = elevate::Run(kOp, paths_);
  ASSERT_TRUE(outcome.status) << outcome.status.error().Text();
  // Standard output and standard error arrive together in one string.
  EXPECT_EQ(outcome.output, "set up\ndone\n");
  EXPECT_EQ(Recorded("pkexec"), (Argv{"sh", "-c", kOp.script}));

  // Mentioning an authentication agent is no error when pkexec succeeded.
  env::Set("FAKE_PKEXEC_STATUS", "0");
  env::Set("FAKE_PKEXEC_OUT", "no Authentication Agent needed");
  outcome = elevate::Run(kOp, paths_);
  EXPECT_TRUE(outcome.status);
  // The script never ran: the output is just FAKE_PKEXEC_OUT plus the newline printf adds.
  EXPECT_EQ(outcome.output, "no Authentication Agent needed\n");
}

TEST_F(ElevateTest, RunWithoutPkexecIsUnavailable) {
  // No pkexec exists on the restricted PATH, so the start fails with not found.
  auto outcome = elevate::Run(kOp, paths_);
  ExpectUnavailable(outcome.status, kReasonNoPkexec);
  // Sandboxed without flatpak-spawn: the program to start is missing all the same.
  Sandbox();
  FakePkexec();
  // Inside the sandbox the command line starts with flatpak-spawn, which is absent, so the fake
  // pkexec is never reached.
  ExpectUnavailable(elevate::Run(kOp, paths_).status, kReasonNoPkexec);
}

TEST_F(ElevateTest, RunFailureMentioningTheAgentInAnyCaseIsUnavailable) {
  FakePkexec();
  env::Set("FAKE_PKEXEC_STATUS", "127");
  env::Set("FAKE_PKEXEC_OUT", "Error executing command as another user: No AUTHENTICATION Agent found.");
  auto outcome = elevate::Run(kOp, paths_);
  ExpectUnavailable(outcome.status, kReasonNoAgent);
  // The output is returned even though the status is an error.
  EXPECT_EQ(outcome.output, "Error executing command as another user: No AUTHENTICATION Agent found.\n");
}

TEST_F(ElevateTest, RunOtherFailureCarriesStatusAndTrimmedOutput) {
  FakePkexec();
  env::Set("FAKE_PKEXEC_STATUS", "126");
  env::Set("FAKE_PKEXEC_OUT", "  Not authorized.\n");
  auto outcome = elevate::Run(kOp, paths_);
  ASSERT_FALSE(outcome.status);
  EXPECT_FALSE(outcome.status.error().Is(kUnavailable));
  // The text is the exit error followed by the trimmed output, while outcome.output keeps the raw
  // "  Not authorized.\n" plus printf's own newline.
  EXPECT_EQ(outcome.status.error().Text(), "pkexec: exit status 126\nNot authorized.");
  EXPECT_TRUE(outcome.status.error().Is(kExitFailure));
  EXPECT_EQ(outcome.output, "  Not authorized.\n\n");
}

TEST_F(ElevateTest, SandboxedRunGoesThroughTheHost) {
  Sandbox();
  Policy();
  // Policy and link are both present, yet the sandbox forces the script form.
  fs::create_symlink(paths_.installed_program, paths_.running_executable);
  FakeFlatpakSpawn();
  FakePkexec();
  auto outcome = elevate::Run(kOp, paths_);
  ASSERT_TRUE(outcome.status) << outcome.status.error().Text();
  EXPECT_EQ(Recorded("flatpak-spawn"), (Argv{"--host", "pkexec", "sh", "-c", kOp.script}));
  // The fake flatpak-spawn removed `--host` and exec'd pkexec, which received the script form.
  EXPECT_EQ(Recorded("pkexec"), (Argv{"sh", "-c", kOp.script}));
}

TEST_F(ElevateTest, HostOutputTrimsAndWrapsFailures) {
  // Both leading and trailing white space is trimmed.
  auto out = HostOutput("sh", {"-c", "printf '  hello \\n\\n'"}, paths_);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "hello");
  auto failed = HostOutput("sh", {"-c", "exit 5"}, paths_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "sh: exit status 5");
  // gsettings is not on the restricted PATH, so the failure keeps its kNotFound kind.
  auto missing = HostOutput("gsettings", {}, paths_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));
  EXPECT_EQ(HostArgv("gsettings", {"get"}, paths_), (Argv{"gsettings", "get"}));
  // The prefix appears only once the marker file exists, since Sandboxed reads the file on every
  // call.
  Sandbox();
  EXPECT_EQ(HostArgv("gsettings", {"get"}, paths_), (Argv{"flatpak-spawn", "--host", "gsettings", "get"}));
}

TEST_F(ElevateTest, AvailableBranches) {
  // Outside the sandbox: pkexec on the search path or not.
  ExpectUnavailable(Available(paths_), kReasonNoPkexec);
  FakePkexec();
  EXPECT_TRUE(Available(paths_));

  Sandbox();
  // Sandboxed: flatpak-spawn missing, although pkexec is here.
  ExpectUnavailable(Available(paths_), kReasonNoFlatpakSpawn);
  FakeFlatpakSpawn();
  // Host commands refused.
  env::Set("FAKE_HOST_DENY", "1");
  ExpectUnavailable(Available(paths_), kReasonHostDenied);
  env::Unset("FAKE_HOST_DENY");
  // The host has pkexec.
  EXPECT_TRUE(Available(paths_));
  // The last logged argument comes from the probe for pkexec on the host.
  EXPECT_EQ(Recorded("flatpak-spawn").back(), "command -v pkexec");
  // The host lacks pkexec.
  fs::remove(bin() / "pkexec");
  // With pkexec removed, the host's `command -v pkexec` fails and the no-pkexec reason follows.
  ExpectUnavailable(Available(paths_), kReasonNoPkexec);
}

TEST(ShellQuoteTest, QuotesAndManualCommand) {
  struct Case {
    std::string in, quoted;
  };
  // Each single quote becomes '\'' inside the outer quotes, so two quotes give ' '\'' '\'' ' run
  // together; $, double quotes and backslashes stay literal inside single quotes.
  const Case cases[] = {
      {"", "''"},
      {"usermod -aG input bob", "'usermod -aG input bob'"},
      {"it's", R"('it'\''s')"},
      {"''", R"(''\'''\''')"},
      {R"($HOME "x" \n)", R"('$HOME "x" \n')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellQuote(c.in), c.quoted) << c.in;
    EXPECT_EQ(ManualCommand(c.in), "sudo sh -c " + c.quoted) << c.in;
  }
}

}  // namespace
}  // namespace zorvik::elevate
