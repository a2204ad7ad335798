/*
 * Tests the entry's pieces from tables. RunPrivileged is driven with several euids and a recording
 * handler; each case checks the status, whether the handler ran and the Error record captured by
 * LogCapture. DispatchSubCommand runs one argv table against shared recording handlers, whose
 * accumulated calls are checked after the loop, and then against a failing handler. IsSetupExit is
 * checked through layers of wrapping. ParseFlags cases compare the status, the message and both
 * flags.
 */
#include "src/app/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace zorvik::app {
namespace {

using Args = std::vector<std::string>;
using zorvik::testing::LogCapture;

// Records every call; fails with `fail` when set.
struct RecordingHandler {
  // Each call's arguments are copied, because the span is only valid during the call.
  std::vector<Args> calls;
  std::optional<Error> fail;
  // The lambda captures this, so the RecordingHandler must outlive every copy of the returned
  // handler.
  PrivilegedHandler Handler() {
    return [this](std::span<const std::string> args) -> Status {
      calls.emplace_back(args.begin(), args.end());
      // When fail is set, the handler records the call first and then fails.
      if (fail) return Fail(*fail);
      return {};
    };
  }
};

TEST(RunPrivilegedTest, Table) {
  struct Case {
    const char* name;
    uid_t euid;
    std::optional<Error> fail;
    int want_status;
    bool want_called;
    const char* want_log;  // Error record, or nullptr
    const char* want_error;
  };
  const Case cases[] = {
      {"not root", 1000, std::nullopt, 1, false, "privileged subcommand refused",
       "this subcommand runs as root, through pkexec"},
      {"not root, handler would fail", 65534, Error("boom"), 1, false, "privileged subcommand refused",
       "this subcommand runs as root, through pkexec"},
      {"root, success", 0, std::nullopt, 0, true, nullptr, nullptr},
      {"root, failure", 0, Error("write rule: permission denied"), 1, true, "privileged subcommand failed",
       "write rule: permission denied"},
  };
  const Args args = {"udev-group", "input", "load-module"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Constructed inside the loop, so each case has a capture of its own.
    LogCapture logs;
    RecordingHandler h{{}, c.fail};
    // Case two runs with euid 65534 and a failing handler: the refusal comes first, so the
    // handler's failure never shows.
    EXPECT_EQ(RunPrivileged(h.Handler(), args, c.euid), c.want_status);
    if (c.want_called) {
      ASSERT_EQ(h.calls.size(), 1u);
      EXPECT_EQ(h.calls[0], args);
    } else {
      EXPECT_TRUE(h.calls.empty());
    }
    // A successful root run writes no records at all.
    if (c.want_log == nullptr) {
      EXPECT_TRUE(logs.Records().empty()) << logs.Dump();
      continue;
    }
    auto rec = logs.Find(c.want_log);
    ASSERT_TRUE(rec) << logs.Dump();
    EXPECT_EQ(rec->level, log::Level::kError);
    EXPECT_EQ(rec->Attr("error"), c.want_error);
    // Only the failure record carries args, joined by ListText into "[udev-group input
    // load-module]".
    if (std::string(c.want_log) == "privileged subcommand failed") {
      EXPECT_EQ(rec->Attr("args"), "[udev-group input load-module]");
    }
  }
}

TEST(DispatchSubCommandTest, Table) {
  // These handlers are shared by every case. Their calls build up over the loop and are checked
  // once after it.
  RecordingHandler setup, firewall;
  int removals = 0;
  SubCommands cmds;
  cmds.privileged["--setup-input-access"] = setup.Handler();
  cmds.privileged["--open-firewall-ports"] = firewall.Handler();
  cmds.remove_firewall_rules = [&] { removals++; };
  struct Case {
    Args argv;
    uid_t euid;
    std::optional<int> want;
  };
  const Case cases[] = {
      {{"zorvik-server"}, 1000, std::nullopt},
      {{"zorvik-server", "-v"}, 0, std::nullopt},
      {{"zorvik-server", "-setup-input-access"}, 0, std::nullopt},
      {{"zorvik-server", "--setup-input-access=uaccess"}, 0, std::nullopt},
      {{"zorvik-server", "--remove-firewall-rules", "ignored"}, 1000, 0},
      {{"zorvik-server", "--setup-input-access", "uaccess"}, 1000, 1},
      {{"zorvik-server", "--setup-input-access", "uaccess", "load-module"}, 0, 0},
      {{"zorvik-server", "--open-firewall-ports", "ufw", "4444"}, 0, 0},
  };
  // The last argument labels a failing case.
  for (const auto& c : cases) EXPECT_EQ(DispatchSubCommand(cmds, c.argv, c.euid), c.want) << c.argv.back();
  // Only one case names --remove-firewall-rules, and it counts even though that case runs with
  // euid 1000.
  EXPECT_EQ(removals, 1);
  // The euid-1000 setup case was refused, so only the root case's arguments after the sub-command
  // name were recorded.
  EXPECT_EQ(setup.calls, (std::vector<Args>{{"uaccess", "load-module"}}));
  EXPECT_EQ(firewall.calls, (std::vector<Args>{{"ufw", "4444"}}));

  // A handler that fails: status 1, and the log says why.
  LogCapture logs;
  // This second table has a handler that always fails, to check the status and the logged reason.
  SubCommands failing;
  failing.privileged["--setup-input-access"] = [](std::span<const std::string>) -> Status {
    return Fail("udevadm: not found");
  };
  EXPECT_EQ(DispatchSubCommand(failing, Args{"zorvik-server", "--setup-input-access", "uaccess"}, 0), 1);
  auto rec = logs.Find("privileged subcommand failed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attr("error"), "udevadm: not found");
}

TEST(IsSetupExitTest, FindsTheThreeThroughWrapping) {
  EXPECT_TRUE(IsSetupExit(Error(kErrSetupNeedsRestart)));
  EXPECT_TRUE(IsSetupExit(Error(kErrSetupCancelled)));
  // "%w: %s" with the manual command, then wrapped once more.
  Error manual = WrapKind(kErrSetupManual, "input setup must be completed by hand: sudo sh -c '...'",
                          Error(kErrSetupManual));
  // Wrap around a WrapKind error still matches, because IsSetupExit looks through every layer.
  EXPECT_TRUE(IsSetupExit(Wrap("input backend", manual)));
  EXPECT_TRUE(IsSetupExit(Wrap("uinput setup", Wrap("wizard", Error(kErrSetupNeedsRestart)))));
  // Matching is by ErrorKind value, so an Error with the same text but no kind is not a set-up
  // exit.
  EXPECT_FALSE(IsSetupExit(Error("input setup cancelled by the user")));  // same text, not the value
  EXPECT_FALSE(IsSetupExit(Wrap("uinput setup window", Error("no display"))));
}

TEST(ParseFlagsTest, Table) {
  const std::string usage =
      "Usage of zorvik-server:\n"
      "  -autostart\n"
      "    \tstarted by the login autostart entry: stay in the tray\n"
      "  -v\tenable debug logging\n";
  struct Case {
    Args args;
    std::optional<Flags> want;
    int want_status;
    std::string want_message;
  };
  // For example, {"-autostart=true", "-v=false"} sets autostart to true and explicitly sets
  // verbose to false.
  const Case cases[] = {
      {{}, Flags{false, false}, 0, ""},
      {{"-v"}, Flags{true, false}, 0, ""},
      {{"--v", "--autostart"}, Flags{true, true}, 0, ""},
      {{"-autostart=true", "-v=false"}, Flags{false, true}, 0, ""},
      {{"-v=1", "-autostart=F"}, Flags{true, false}, 0, ""},
      {{"-v", "rest", "-bogus"}, Flags{true, false}, 0, ""},
      {{"--", "-bogus"}, Flags{false, false}, 0, ""},
      {{"-", "-bogus"}, Flags{false, false}, 0, ""},
      {{"-bogus"}, std::nullopt, 2, "flag provided but not defined: -bogus\n" + usage},
      {{"-setup-input-access"},
       std::nullopt,
       2,
       "flag provided but not defined: -setup-input-access\n" + usage},
      {{"--setup-input-access=uaccess"},
       std::nullopt,
       2,
       "flag provided but not defined: -setup-input-access\n" + usage},
      {{"-v", "--open-firewall-ports"},
       std::nullopt,
       2,
       "flag provided but not defined: -open-firewall-ports\n" + usage},
      {{"---v"}, std::nullopt, 2, "bad flag syntax: ---v\n" + usage},
      {{"-=v"}, std::nullopt, 2, "bad flag syntax: -=v\n" + usage},
      {{"-v=maybe"}, std::nullopt, 2, "invalid boolean value \"maybe\" for -v: parse error\n" + usage},
      {{"-autostart="}, std::nullopt, 2, "invalid boolean value \"\" for -autostart: parse error\n" + usage},
      {{"-h"}, std::nullopt, 0, usage},
      {{"--help"}, std::nullopt, 0, usage},
      {{"-v", "-help=x"}, std::nullopt, 0, usage},
  };
  for (const auto& c : cases) {
    // argv[0] is the program name, which is why the expected usage begins "Usage of
    // zorvik-server:".
    Args argv = {"zorvik-server"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    FlagOutcome got = ParseFlags(argv);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(got.exit_status, c.want_status);
    EXPECT_EQ(got.message, c.want_message);
    // This is an ASSERT, so the flag comparisons below never dereference an empty optional.
    ASSERT_EQ(got.flags.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(got.flags->verbose, c.want->verbose);
      EXPECT_EQ(got.flags->autostart, c.want->autostart);
    }
  }
}

}  // namespace
}  // namespace zorvik::app
