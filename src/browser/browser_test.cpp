// Open over a table of links, with an xdg-open stand-in first on PATH that records its arguments.
#include "src/browser/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "src/base/env.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::browser {
namespace {

namespace fs = std::filesystem;

// Each test runs with PATH naming only a fresh temporary directory, so xdg-open and flatpak-spawn
// resolve to the scripts the test writes there, or to nothing at all.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = env::Lookup("PATH");
    env::Set("PATH", bin_.path().string());  // only the test's stand-ins
  }
  // Restores PATH, or removes it when it was unset before, so later tests see the process's own
  // environment.
  void TearDown() override { old_path_ ? env::Set("PATH", *old_path_) : env::Unset("PATH"); }

  // A stand-in that appends "<pid> <argument count> <arguments>" as one line and then runs `then`.
  void StandIn(const std::string& name, const std::string& then = "") {
    // The script logs $$ (its own pid), $# and $* as one line per call. The pid lets a test find
    // the process under /proc, and the count shows whether the link arrived as a single argument.
    testing::WriteFile(bin_ / name, "#!/bin/sh\necho \"$$ $# $*\" >> \"" + Record(name).string() + "\"\n" + then + "\n");
    fs::permissions(bin_ / name, fs::perms(0755));
  }
  fs::path Record(const std::string& name) const { return bin_ / (name + ".calls"); }
  std::vector<std::string> Calls(const std::string& name) const {
    std::vector<std::string> lines;
    std::ifstream in(Record(name));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The last recorded call without its pid.
  static std::string WithoutPid(const std::string& line) { return line.substr(line.find(' ') + 1); }

  testing::TempDir bin_;
  std::optional<std::string> old_path_;
};

TEST_F(BrowserTest, LinksInTheOrderOfTheChecks) {
  StandIn("xdg-open");
  struct Case {
    const char* link;
    std::string want;  // the error, or "" when xdg-open gets `normal`
    std::string normal = "";
  };
  const Case refused[] = {
      // Parsing comes first, whatever the scheme.
      {"https://exa mple.com/", "parse URL: syntax error at byte 11"},
      {"mailto:a b@example.com", "parse URL: syntax error at byte 8"},
      {"http://[::1/", "parse URL: syntax error at byte 11"},
      {"https://example.com/%zz", "parse URL: syntax error at byte 21"},
      {"https://example.com/`id`", "parse URL: syntax error at byte 20"},
      // Then the scheme: mailto parses and is refused.
      {"mailto:someone@example.com", "refusing to open \"mailto:someone@example.com\": scheme must be http or https"},
      {"file:///etc/passwd", "refusing to open \"file:///etc/passwd\": scheme must be http or https"},
      {"zorvik://pair?x=1", "refusing to open \"zorvik://pair?x=1\": scheme must be http or https"},
      {"javascript:alert(1)", "refusing to open \"javascript:alert(1)\": scheme must be http or https"},
      {"example.com/page", "refusing to open \"example.com/page\": scheme must be http or https"},
      {"", "refusing to open \"\": scheme must be http or https"},
      // Then the host.
      {"http:///path", "refusing to open \"http:///path\": no host"},
      {"https:example.com", "refusing to open \"https:example.com\": no host"},
  };
  // None of these may start xdg-open; the size check after the accepted loop proves it, since the
  // record then holds exactly one line per accepted link.
  for (const auto& c : refused) {
    auto st = Open(c.link);
    ASSERT_FALSE(st) << c.link;
    EXPECT_EQ(st.error().Text(), c.want) << c.link;
  }
  const Case accepted[] = {
      {"https://zorvik.invalid", "", "https://zorvik.invalid"},  // the vendor address, unchanged
      {"HTTPS://Example.COM/Releases?v=1.2#notes", "", "https://Example.COM/Releases?v=1.2#notes"},
      {"Http://user@host.example:8080/a%20b", "", "http://user@host.example:8080/a%20b"},
      {"http://[::1]:4444/", "", "http://[::1]:4444/"},
      {"https://example.com/$(id);'x'", "", "https://example.com/$(id);'x'"},
  };
  // xdg-open runs detached and may append its line after Open returns, so n counts accepted links
  // and the test waits for n lines before reading the last one.
  size_t n = 0;
  for (const auto& c : accepted) {
    auto st = Open(c.link);
    ASSERT_TRUE(st) << c.link << ": " << st.error().Text();
    ++n;
    ASSERT_TRUE(testing::WaitFor([&] { return Calls("xdg-open").size() == n; })) << c.link;
    // The expected line is "1 " followed by the normal form: exactly one argument, with only the
    // scheme lowered, so Example.COM keeps its case.
    EXPECT_EQ(WithoutPid(Calls("xdg-open").back()), "1 " + c.normal) << c.link;
  }
  EXPECT_EQ(Calls("xdg-open").size(), std::size(accepted)) << "a refused link ran xdg-open";
}

// Open does not wait for xdg-open, and the finished child does not stay a zombie.
TEST_F(BrowserTest, OpenReturnsBeforeXdgOpenEndsAndLeavesNoZombie) {
  const fs::path fifo = bin_ / "release";
  // The script's read blocks on this FIFO until the test writes a line, which keeps xdg-open
  // running after Open has returned.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  StandIn("xdg-open", "read line < \"" + fifo.string() + "\"");
  ASSERT_TRUE(Open("https://zorvik.invalid/help"));
  ASSERT_TRUE(testing::WaitFor([&] { return Calls("xdg-open").size() == 1; }));
  // The pid is the first field of the recorded line; its /proc entry exists until the child is
  // reaped, and it stays while the child is a zombie.
  const std::string proc = "/proc/" + Calls("xdg-open")[0].substr(0, Calls("xdg-open")[0].find(' '));
  EXPECT_TRUE(fs::exists(proc)) << "xdg-open should still be waiting";
  { std::ofstream(fifo) << "go\n"; }
  EXPECT_TRUE(testing::WaitFor([&] { return !fs::exists(proc); })) << proc << " was never reaped";
}

TEST_F(BrowserTest, InsideASandboxXdgOpenStillRunsDirectly) {
  StandIn("xdg-open");
  StandIn("flatpak-spawn");
  testing::TempDir sandbox;
  testing::WriteFile(sandbox / ".flatpak-info", "[Application]\nname=com.vantrel.Zorvik\n");
  Options opts;
  opts.paths.sandbox_marker = (sandbox / ".flatpak-info").string();
  // Confirms the marker file makes these paths count as sandboxed, so the direct xdg-open call
  // below is tested under a sandbox.
  ASSERT_TRUE(elevate::Sandboxed(opts.paths));
  ASSERT_TRUE(Open("https://zorvik.invalid", opts));
  ASSERT_TRUE(testing::WaitFor([&] { return Calls("xdg-open").size() == 1; }));
  EXPECT_EQ(WithoutPid(Calls("xdg-open")[0]), "1 https://zorvik.invalid");
  EXPECT_TRUE(Calls("flatpak-spawn").empty());
}

// With no script written, PATH names only an empty directory, so starting xdg-open fails with
// kNotFound and the message is prefixed with "xdg-open:".
TEST_F(BrowserTest, MissingXdgOpen) {
  auto st = Open("https://zorvik.invalid");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(elevate::kNotFound));
  EXPECT_EQ(st.error().Text(), "xdg-open: exec: \"xdg-open\": executable file not found in $PATH");
}

}  // namespace
}  // namespace zorvik::browser
