// The Hyprland back-end against scripted request and event sockets in a temp runtime directory,
// with recording package tools first on PATH.
#include "src/window/hyprland_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/base/env.h"
#include "src/window/package_tools_testing.h"
#include "src/window/watch_testing.h"
#include "testing/child_process.h"
#include "testing/compositor_ipc.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::window {
namespace {

using namespace std::chrono_literals;
using Reply = testing::HyprlandStandIn::Reply;

class HyprlandTest : public ::testing::Test {
 protected:
  // A generous request limit where the limit is not under test: a loaded machine is slow.
  std::unique_ptr<Backend> Open(Duration limit = 30s, Duration tool_limit = kVersionToolTimeLimit) {
    HyprlandOptions o;
    o.runtime_dir = runtime_.path().string();
    o.instance_signature = kSignature;
    o.request_limit = limit;
    o.tools.time_limit = tool_limit;
    auto b = OpenHyprland(o);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? std::move(*b) : nullptr;
  }
  // The requests made; Open's probe connects and sends nothing, which is no request.
  std::vector<std::string> Made() const {
    std::vector<std::string> made;
    for (auto& r : hypr_.Requests()) {
      if (!r.empty()) made.push_back(r);
    }
    return made;
  }
  size_t Asked() const { return Made().size(); }

  static constexpr const char* kSignature = "v0.41_1718000000_abcdef";
  PackageToolStandIns tools_;
  testing::TempDir runtime_;
  testing::HyprlandStandIn hypr_{runtime_.path(), kSignature};
};

TEST_F(HyprlandTest, AsksForTheActiveWindowAndReadsItsFields) {
  hypr_.SetReply(R"({"address":"0x1","class":"foot","title":"~","initialClass":"x","initialTitle":"y","pid":0})");
  auto b = Open();
  EXPECT_EQ(b->ActiveWindow(), (Info{"~", "foot", "", 0}));
  EXPECT_EQ(Made(), std::vector<std::string>{"j/activewindow"});

  struct Case {
    std::string name;
    std::string reply;
    Info want;
  };
  const Case cases[] = {
      {"an empty class: the initial class", R"({"class":"","initialClass":"foot","title":"t"})", {"t", "foot", "", 0}},
      {"no class at all: the initial class", R"({"initialClass":"foot"})", {"", "foot", "", 0}},
      {"fields of another type read as empty", R"({"class":7,"initialClass":"foot","title":null,"pid":"12"})",
       {"", "foot", "", 0}},
      {"no active window", "{}", {}},
      {"a reply that is a list", "[1,2]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hypr_.SetReply(c.reply);
    auto info = b->ActiveWindow();
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(*info, c.want);
  }
  hypr_.SetReply("ok");
  auto bad = b->ActiveWindow();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "window/hyprland: reply is not JSON");
}

TEST_F(HyprlandTest, VersionsComeFromTheProcessesExecutableOrTheId) {
  struct Child {
    testing::BackgroundChild c = testing::StartBackground({"/usr/bin/sleep", "60"}, {"PATH=/usr/bin:/bin"});
    ~Child() {
      testing::KillAndReap(c.pid);
      if (c.out >= 0) close(c.out);
    }
  } sleeper;
  const testing::BackgroundChild& child = sleeper.c;
  ASSERT_GT(child.pid, 0);
  // Until it has run exec, the child's executable is this test's.
  ASSERT_TRUE(testing::WaitFor([&] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(child.pid) + "/exe", ec) == "/usr/bin/sleep";
  }));
  tools_.Answer("dpkg-query-S", "coreutils: /usr/bin/sleep\n");
  tools_.Answer("dpkg-query-W", "9.1-1\n");
  tools_.Answer("flatpak", "1.18\n");
  auto b = Open();

  // A live pid: its executable's package.
  hypr_.SetReply(R"({"class":"sleeper","title":"s","pid":)" + std::to_string(child.pid) + "}");
  EXPECT_EQ(b->ActiveWindow(), (Info{"s", "sleeper", "9.1-1", 0}));
  EXPECT_EQ(tools_.Calls(), (std::vector<std::string>{"dpkg-query -S /usr/bin/sleep",
                                                      "dpkg-query -W -f ${Version} coreutils"}));
  // Cached under the class: no more lookups for it, whatever the pid.
  hypr_.SetReply(R"({"class":"sleeper","title":"s","pid":0})");
  EXPECT_EQ(b->ActiveWindow(), (Info{"s", "sleeper", "9.1-1", 0}));
  EXPECT_TRUE(tools_.Calls().empty());

  // pid 0, negative, or of no process: the id route.
  const std::pair<std::string, std::string> routes[] = {{"foot", "0"}, {"kitty", "-4"}, {"alacritty", "2147483647"}};
  for (const auto& [app, pid] : routes) {
    hypr_.SetReply(R"({"class":")" + app + R"(","pid":)" + pid + "}");
    EXPECT_EQ(b->ActiveWindow(), (Info{"", app, "1.18", 0}));
    EXPECT_EQ(tools_.Calls(), std::vector<std::string>{"flatpak info --show-version " + app});
  }
  // A class that looks like an option reaches no tool.
  hypr_.SetReply(R"({"class":"--verbose","pid":0})");
  EXPECT_EQ(b->ActiveWindow(), (Info{"", "--verbose", "", 0}));
  EXPECT_TRUE(tools_.Calls().empty());
}

TEST_F(HyprlandTest, RepliesAreReadToTheEndUpToTheCapWithinTheLimit) {
  auto b = Open();
  // Several hundred KiB in three pieces with pauses between them.
  const std::string title(300 * 1024, 't');
  const std::string whole = R"({"class":"foot","title":")" + title + R"("})";
  hypr_.SetReply(Reply{{whole.substr(0, 1000), whole.substr(1000, 200000), whole.substr(201000)}, 20ms, false});
  auto long_title = b->ActiveWindow();
  ASSERT_TRUE(long_title) << long_title.error().Text();
  EXPECT_EQ(long_title->title, title);

  // Exactly the cap parses; one byte more fails.
  std::string at_cap = R"({"class":"foot"})";
  at_cap.resize(kMaxHyprlandReply, ' ');
  hypr_.SetReply(at_cap);
  EXPECT_EQ(b->ActiveWindow(), (Info{"", "foot", "", 0}));
  hypr_.SetReply(at_cap + " ");
  auto over = b->ActiveWindow();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "window/hyprland: reply longer than 1048576 bytes");

  // A reply that stops coming fails at the limit.
  hypr_.SetReply(Reply{{R"({"class":)"}, 0ms, true});
  auto quick = Open(500ms);
  auto start = std::chrono::steady_clock::now();
  auto stalled = quick->ActiveWindow();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().Is(kDeadlineExceeded)) << stalled.error().Text();
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 20s);
}

TEST_F(HyprlandTest, WatchReadsAgainOnlyForTheRefreshLines) {
  hypr_.SetReply(R"({"class":"foot","title":"~"})");
  auto b = Open();
  WatchRun run(*b);
  EXPECT_EQ(run.Next(), (Info{"~", "foot", "", 0}));
  ASSERT_TRUE(hypr_.WaitEventListeners(1));
  ASSERT_EQ(Asked(), 1u);

  struct Step {
    std::string lines;
    std::string reply;
    Info want;
  };
  const Step steps[] = {
      {"workspace>>2\nfocusedmon>>DP-1,2\n activewindow>>x,y\nactivewindow>>firefox,Mozilla Firefox\n",
       R"({"class":"firefox","title":"Mozilla Firefox"})", {"Mozilla Firefox", "firefox", "", 0}},
      {"openwindow>>1,2,3,4\nactivewindowv2>>5588aa00\n", R"({"class":"gimp","title":"GIMP"})", {"GIMP", "gimp", "", 0}},
      {"windowtitle>>5588aa00\n", R"({"class":"gimp","title":"GIMP - image.png"})",
       {"GIMP - image.png", "gimp", "", 0}},
      // A failed reading is the empty window.
      {"activewindow>>,\n", "not json", {}},
  };
  size_t asked = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.lines);
    hypr_.SetReply(s.reply);
    hypr_.SendEvents(s.lines);
    EXPECT_EQ(run.Next(), s.want);
    EXPECT_EQ(Asked(), ++asked);  // one reading for the one refresh line
  }
  // A refresh line split across writes is one line.
  hypr_.SetReply(R"({"class":"foot","title":"~"})");
  hypr_.SendEvents("activewin");
  hypr_.SendEvents("dow>>foot,~\n");
  EXPECT_EQ(run.Next(), (Info{"~", "foot", "", 0}));
  EXPECT_EQ(Asked(), ++asked);
  // The same window again is not delivered.
  hypr_.SendEvents("activewindow>>foot,~\n");
  ASSERT_TRUE(testing::WaitFor([&] { return Asked() == asked + 1; }));
  EXPECT_FALSE(run.Next(100ms));
}

TEST_F(HyprlandTest, WatchEndsWithItsErrors) {
  hypr_.SetReply(R"({"class":"foot","title":"~"})");
  auto b = Open();
  {
    WatchRun run(*b);
    EXPECT_TRUE(run.Next());
    ASSERT_TRUE(hypr_.WaitEventListeners(1));
    // The longest line, its newline included, is still a line.
    hypr_.SetReply(R"({"class":"kitty"})");
    std::string longest = "activewindow>>kitty,";
    longest.resize(kMaxHyprlandEventLine - 1, 'x');
    hypr_.SendEvents(longest + "\n");
    EXPECT_EQ(run.Next(), (Info{"", "kitty", "", 0}));
    hypr_.SendEvents(std::string(kMaxHyprlandEventLine, 'y') + "\n");
    auto r = run.Wait();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().Text(), "window/hyprland: read event: line longer than 65536 bytes");
  }
  WatchRun run(*b);
  EXPECT_TRUE(run.Next());
  ASSERT_TRUE(hypr_.WaitEventListeners(2));
  hypr_.CloseEventListeners();
  auto r = run.Wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Text(), "window/hyprland: event socket closed");
}

TEST_F(HyprlandTest, ARefreshAfterCloseEndsTheWatchWithoutAnError) {
  hypr_.SetReply(R"({"class":"foot","title":"~"})");
  auto b = Open();
  WatchRun run(*b);
  EXPECT_TRUE(run.Next());
  ASSERT_TRUE(hypr_.WaitEventListeners(1));
  EXPECT_TRUE(b->Close());
  hypr_.SendEvents("activewindow>>foot,~\n");
  auto r = run.Wait();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error().Text();
  auto closed = b->ActiveWindow();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "window/hyprland: backend closed");
  EXPECT_TRUE(b->Close());
}

TEST_F(HyprlandTest, WatchEndsAtOnceWithItsContextAlsoDuringAReading) {
  hypr_.SetReply(R"({"class":"foot","title":"~"})");
  auto b = Open(60s);
  {
    WatchRun run(*b);
    EXPECT_TRUE(run.Next());
    EXPECT_TRUE(run.CancelEndsIt());
  }
  hypr_.SetReply(Reply{{"{"}, 0ms, true});
  WatchRun run(*b);
  ASSERT_TRUE(testing::WaitFor([&] { return Asked() == 2; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run.CancelEndsIt(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_FALSE(run.Next(0ms));  // the reading cut short is not delivered as "no window"
}

TEST_F(HyprlandTest, AHangingPackageToolHoldsNeitherAReadingNorClosePastItsLimit) {
  tools_.Hang();
  hypr_.SetReply(R"({"class":"org.example.Hung","title":"h","pid":0})");
  auto b = Open(30s, /*tool_limit=*/300ms);
  // The tool would sleep for a minute; it is killed at its limit, and Close does not wait.
  auto r = CloseDuringAToolRun(*b, tools_.Dir());
  EXPECT_LT(r.took, 20s);
  ASSERT_TRUE(r.result && *r.result);
  EXPECT_EQ(**r.result, (Info{"h", "org.example.Hung", "", 0}));
}

TEST_F(HyprlandTest, NewPicksItWhenTheEnvironmentNamesTheInstance) {
  hypr_.SetReply(R"({"class":"foot","title":"~"})");
  testing::LogCapture logs;
  auto b = NewForSession({{std::string(env::kHyprlandInstanceSignature), kSignature},
                          {std::string(env::kXdgRuntimeDir), runtime_.path().string()}});
  EXPECT_EQ(logs.Count("window: using Hyprland IPC backend"), 1u) << logs.Dump();
  EXPECT_EQ(b->ActiveWindow(), (Info{"~", "foot", "", 0}));
}

TEST(HyprlandOpenTest, SaysWhyItCannotOpen) {
  testing::TempDir runtime;
  struct Case {
    std::string runtime, signature, want;
  };
  const std::string socket = runtime.path().string() + "/hypr/gone/.socket.sock";
  const Case cases[] = {
      {runtime.path().string(), "", "window/hyprland: HYPRLAND_INSTANCE_SIGNATURE not set"},
      {"", "sig", "window/hyprland: XDG_RUNTIME_DIR not set"},
      {runtime.path().string(), "gone",
       "window/hyprland: cannot connect: dial unix " + socket + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    HyprlandOptions o;
    o.runtime_dir = c.runtime;
    o.instance_signature = c.signature;
    auto r = OpenHyprland(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace zorvik::window
