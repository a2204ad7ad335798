// The Sway back-end against a scripted i3-IPC stand-in on a real Unix socket, with recording
// package tools first on PATH.
#include "src/window/sway_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/base/env.h"
#include "src/window/package_tools_testing.h"
#include "src/window/watch_testing.h"
#include "testing/compositor_ipc.h"
#include "testing/counting_alloc.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::window {
namespace {

using namespace std::chrono_literals;
using testing::SwayIpcStandIn;

class SwayTest : public ::testing::Test {
 protected:
  // A generous request limit where the limit is not under test: a loaded machine is slow.
  std::unique_ptr<Backend> Open(Duration limit = 30s, Duration tool_limit = kVersionToolTimeLimit) {
    SwayOptions o;
    o.socket_path = sway_.Path().string();
    o.request_limit = limit;
    o.tools.time_limit = tool_limit;
    auto b = OpenSway(o);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? std::move(*b) : nullptr;
  }
  // A tree reply's header promising `length` bytes.
  static std::string Header(uint32_t length) {
    std::string h("i3-ipc", 6);
    h.append(reinterpret_cast<const char*>(&length), 4);
    h.append("\x04\0\0\0", 4);
    return h;
  }
  static std::string Event(const std::string& change, const std::string& app_id, const std::string& name) {
    return R"({"change":")" + change + R"(","container":{"app_id":")" + app_id + R"(","name":")" + name + R"("}})";
  }

  PackageToolStandIns tools_;
  testing::TempDir dir_;
  SwayIpcStandIn sway_{dir_ / "sway-ipc.sock"};
};

TEST_F(SwayTest, RequestsAreTheProtocolsExactBytes) {
  sway_.SetTree(R"({"nodes":[{"focused":true,"app_id":"foot","name":"~"}]})");
  auto b = Open();
  ASSERT_TRUE(b->ActiveWindow());
  // The header in host byte order (little-endian here): length 0, type 4.
  const std::string get_tree("i3-ipc\0\0\0\0\x04\0\0\0", 14);
  ASSERT_EQ(sway_.Requests(), std::vector<std::string>{get_tree});

  WatchRun run(*b);
  ASSERT_TRUE(run.Next());
  // Subscribe (type 2) with the 10 bytes ["window"], then its own tree request.
  const std::string subscribe = std::string("i3-ipc\x0a\0\0\0\x02\0\0\0", 14) + R"(["window"])";
  EXPECT_EQ(sway_.Requests(), (std::vector<std::string>{get_tree, subscribe, get_tree}));
}

TEST_F(SwayTest, FindsTheFocusedWindowInTheTree) {
  struct Case {
    std::string name;
    std::string tree;
    Info want;
  };
  const Case cases[] = {
      {"a Wayland window by its app id", R"({"nodes":[{"nodes":[{"focused":true,"app_id":"foot","name":"~"}]}]})",
       {"~", "foot", "", 0}},
      {"an X11 client: its class, app_id null",
       R"({"nodes":[{"focused":true,"app_id":null,"name":"GIMP","window_properties":{"class":"Gimp","instance":"gimp","title":"t"}}]})",
       {"GIMP", "Gimp", "", 0}},
      {"a focused empty workspace", R"({"nodes":[{"type":"workspace","focused":true,"name":"1","nodes":[]}]})", {}},
      {"a focused workspace is no window; nothing focused below it",
       R"({"nodes":[{"focused":true,"name":"1","nodes":[{"focused":false,"app_id":"foot","name":"~"}]}]})", {}},
      {"a floating window",
       R"({"nodes":[{"nodes":[{"focused":false,"app_id":"a"}],"floating_nodes":[{"focused":true,"app_id":"pavucontrol","name":"Volume"}]}]})",
       {"Volume", "pavucontrol", "", 0}},
      {"nodes are searched before floating nodes, depth first",
       R"({"nodes":[{"floating_nodes":[{"focused":true,"app_id":"floating"}],"nodes":[{"nodes":[{"focused":true,"app_id":"deep","name":"d"}]}]}]})",
       {"d", "deep", "", 0}},
      {"a parent before its children",
       R"({"focused":true,"app_id":"parent","name":"p","nodes":[{"focused":true,"app_id":"child"}]})",
       {"p", "parent", "", 0}},
      {"earlier siblings first",
       R"({"nodes":[{"focused":true,"app_id":"one","name":"1"},{"focused":true,"app_id":"two","name":"2"}]})",
       {"1", "one", "", 0}},
      {"keys of another type read as empty",
       R"({"nodes":[{"focused":"true","app_id":"x"},{"focused":true,"app_id":"y","name":5,"nodes":{"a":1},"window_properties":[1]}]})",
       {"", "y", "", 0}},
      {"a tree that is a list", R"([{"focused":true,"app_id":"x"}])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sway_.SetTree(c.tree);
    auto b = Open();
    auto info = b->ActiveWindow();
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(*info, c.want);
  }
}

TEST_F(SwayTest, ATreeNestedDeeperThanAnyStackIsNoDanger) {
  constexpr int kDepth = 200000;
  std::string tree;
  for (int i = 0; i < kDepth; ++i) tree += R"({"nodes":[)";
  tree += R"({"focused":true,"app_id":"deep","name":"bottom"})";
  for (int i = 0; i < kDepth; ++i) tree += "]}";
  sway_.SetTree(tree);
  auto info = Open()->ActiveWindow();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->app_id, "deep");
}

TEST_F(SwayTest, RepliesAreReadUpToTheLimitAndBrokenOnesFail) {
  // Exactly the limit is read: a tree padded with blanks to 16 MiB.
  std::string tree = R"({"nodes":[{"focused":true,"app_id":"big","name":"x"}]})";
  tree.resize(kMaxSwayPayload, ' ');
  sway_.SetTreeReplyRaw(SwayIpcStandIn::Message(SwayIpcStandIn::kGetTree, tree));
  auto b = Open();
  auto big = b->ActiveWindow();
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->app_id, "big");

  struct Case {
    std::string name;
    std::string reply;
    std::string want;
  };
  const Case cases[] = {
      {"one byte past the limit", Header(kMaxSwayPayload + 1), "window/sway: payload length 16777217 exceeds 16777216"},
      {"a header alone that promises the limit", Header(kMaxSwayPayload),
       "window/sway: payload (0/16777216 bytes): EOF"},
      {"a payload cut short", Header(100) + "0123456789", "window/sway: payload (10/100 bytes): unexpected EOF"},
      {"a header cut short", std::string("i3-ipc\x01", 7), "window/sway: header (7/14 bytes): unexpected EOF"},
      {"nothing at all", "", "window/sway: header (0/14 bytes): EOF"},
      {"a payload that is not JSON", Header(5) + "{nope", "window/sway: layout tree is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sway_.SetTreeReplyRaw(c.reply);
    auto r = b->ActiveWindow();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// The payload buffer grows with the bytes that arrive: a header that promises 16 MiB and then
// ends costs no large allocation.
TEST_F(SwayTest, AHeaderAloneAllocatesNothingLarge) {
  sway_.SetTreeReplyRaw(Header(kMaxSwayPayload));
  auto b = Open();
  testing::AllocCounter count;
  auto r = b->ActiveWindow();  // reads on this thread
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "window/sway: payload (0/16777216 bytes): EOF");
  EXPECT_LT(count.Largest(), 1u << 20);
}

TEST_F(SwayTest, WatchFollowsFocusAndTitleEvents) {
  sway_.SetTree(R"({"nodes":[{"focused":true,"app_id":"foot","name":"~"}]})");
  auto b = Open();
  WatchRun run(*b);
  EXPECT_EQ(run.Next(), (Info{"~", "foot", "", 0}));
  ASSERT_TRUE(sway_.WaitSubscriptions(1));

  sway_.SendEvent(Event("focus", "firefox", "Mozilla Firefox"));
  EXPECT_EQ(run.Next(), (Info{"Mozilla Firefox", "firefox", "", 0}));
  // The same window again, a malformed event, an event of another change and one without a
  // container's worth of JSON: none of them is delivered.
  sway_.SendEvent(Event("focus", "firefox", "Mozilla Firefox"));
  sway_.SendEvent("{not json");
  sway_.SendEvent(Event("new", "other", "New window"));
  sway_.SendEvent(Event("close", "firefox", "Mozilla Firefox"));
  // A title event reports its own container, focused or not.
  sway_.SendEvent(Event("title", "foot", "vim"));
  EXPECT_EQ(run.Next(), (Info{"vim", "foot", "", 0}));
  // An X11 client's class.
  sway_.SendEvent(R"({"change":"focus","container":{"app_id":null,"name":"GIMP","window_properties":{"class":"Gimp"}}})");
  EXPECT_EQ(run.Next(), (Info{"GIMP", "Gimp", "", 0}));
  // Another message type still counts: types are not checked.
  sway_.SendEvent(Event("focus", "foot", "~"), 0x80000000);
  EXPECT_EQ(run.Next(), (Info{"~", "foot", "", 0}));

  sway_.CloseSubscribers();
  auto r = run.Wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Text(), "window/sway: read event: window/sway: header (0/14 bytes): EOF");
  EXPECT_FALSE(run.Next(0ms));
}

TEST_F(SwayTest, AFailedFirstReadingDeliversNothingAndTheWatchGoesOn) {
  sway_.SetTreeReplyRaw("garbage!");  // the first tree request fails
  auto b = Open();
  WatchRun run(*b);
  ASSERT_TRUE(sway_.WaitSubscriptions(1));
  sway_.SendEvent(Event("focus", "foot", "~"));
  EXPECT_EQ(run.Next(), (Info{"~", "foot", "", 0}));
  EXPECT_FALSE(run.Returned());
}

TEST_F(SwayTest, WatchEndsAtOnceWithItsContextAlsoDuringItsFirstTreeRequest) {
  auto b = Open(/*limit=*/60s);
  {
    WatchRun run(*b);
    ASSERT_TRUE(sway_.WaitSubscriptions(1));
    ASSERT_TRUE(testing::WaitFor([&] { return sway_.TreeRequests() == 1; }));
    EXPECT_TRUE(run.CancelEndsIt());
  }
  sway_.WithholdTreeReplies(true);
  WatchRun run(*b);
  ASSERT_TRUE(testing::WaitFor([&] { return sway_.TreeRequests() == 2; }));
  auto start = std::chrono::steady_clock::now();
  // The tree request would wait a minute; the context's end abandons it.
  EXPECT_TRUE(run.CancelEndsIt(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(SwayTest, AnUnansweredTreeRequestFailsAtTheLimitAndNeverHoldsClose) {
  sway_.WithholdTreeReplies(true);
  auto b = Open(300ms);
  // Close does not wait for the reading in progress, which fails at the limit.
  auto r = CloseDuringAReading(*b, [&] { return sway_.TreeRequests() == 1; });
  ASSERT_TRUE(r.result);
  ASSERT_FALSE(*r.result);
  EXPECT_TRUE(r.result->error().Is(kDeadlineExceeded)) << r.result->error().Text();
  auto closed = b->ActiveWindow();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "window/sway: backend closed");
  EXPECT_TRUE(b->Close());
}

TEST_F(SwayTest, VersionsComeFromTheLookupOncePerIdAndNeverForAnOptionLikeId) {
  tools_.Answer("flatpak", "46.1\n");
  sway_.SetTree(R"({"nodes":[{"focused":true,"app_id":"org.gnome.Nautilus","name":"Files"}]})");
  auto b = Open();
  EXPECT_EQ(b->ActiveWindow(), (Info{"Files", "org.gnome.Nautilus", "46.1", 0}));
  EXPECT_EQ(b->ActiveWindow(), (Info{"Files", "org.gnome.Nautilus", "46.1", 0}));
  EXPECT_EQ(tools_.Calls(), std::vector<std::string>{"flatpak info --show-version org.gnome.Nautilus"});

  // Any client picks its own app id: one that looks like an option reaches no tool, in a reading
  // or in an event.
  sway_.SetTree(R"({"nodes":[{"focused":true,"app_id":"--columns=all","name":"x"}]})");
  EXPECT_EQ(b->ActiveWindow(), (Info{"x", "--columns=all", "", 0}));
  WatchRun run(*b);
  EXPECT_TRUE(run.Next());
  ASSERT_TRUE(sway_.WaitSubscriptions(1));
  sway_.SendEvent(Event("focus", "-v", "y"));
  EXPECT_EQ(run.Next(), (Info{"y", "-v", "", 0}));
  EXPECT_TRUE(tools_.Calls().empty());
}

TEST_F(SwayTest, AHangingPackageToolHoldsNeitherAReadingNorClosePastItsLimit) {
  tools_.Hang();
  sway_.SetTree(R"({"nodes":[{"focused":true,"app_id":"org.example.Hung","name":"h"}]})");
  auto b = Open(30s, /*tool_limit=*/300ms);
  // The tool would sleep for a minute; it is killed at its limit, and Close does not wait.
  auto r = CloseDuringAToolRun(*b, tools_.Dir());
  EXPECT_LT(r.took, 20s);
  ASSERT_TRUE(r.result && *r.result);
  EXPECT_EQ(**r.result, (Info{"h", "org.example.Hung", "", 0}));
}

TEST(SwayOpenTest, SaysWhyItCannotOpen) {
  auto none = OpenSway({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "window/sway: SWAYSOCK not set");
  testing::TempDir dir;
  SwayOptions o;
  o.socket_path = (dir / "gone.sock").string();
  auto gone = OpenSway(o);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(),
            "window/sway: cannot connect to " + o.socket_path + ": dial unix " + o.socket_path +
                ": no such file or directory");
}

// The constructor table that Options::FromEnvironment fills: SWAYSOCK naming the stand-in picks
// the Sway back-end, whose reading is the stand-in's window.
TEST_F(SwayTest, NewPicksItWhenTheEnvironmentNamesTheSocket) {
  sway_.SetTree(R"({"nodes":[{"focused":true,"app_id":"foot","name":"~"}]})");
  testing::LogCapture logs;
  auto b = NewForSession({{std::string(env::kSwaySock), sway_.Path().string()}});
  EXPECT_EQ(logs.Count("window: using Sway IPC backend"), 1u) << logs.Dump();
  EXPECT_EQ(b->ActiveWindow(), (Info{"~", "foot", "", 0}));
}

}  // namespace
}  // namespace zorvik::window
