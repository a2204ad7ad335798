// Send against a stand-in notification service (python3-dbus) on a private bus.
#include "src/notify/notify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "ostrand/conn.h"
#include "src/base/env.h"
#include "testing/bus_service.h"
#include "testing/dbus_daemon.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::notify {
namespace {

using testing::BusService;
using testing::DbusDaemon;
using testing::LogCapture;

class NotifyTest : public ::testing::Test {
 protected:
  // Each test gets its own session-type daemon listening only on a Unix socket, so nothing reaches
  // the desktop's own bus.
  NotifyTest() : bus_(DbusDaemon::Options{.tcp = false, .type = "session", .limits = {}}) {}

  void SetUp() override {
    ASSERT_TRUE(bus_.Running());
    // Send finds the bus through DBUS_SESSION_BUS_ADDRESS, so the variable is pointed at the
    // private daemon; the old value is kept for TearDown.
    old_bus_ = env::Lookup("DBUS_SESSION_BUS_ADDRESS");
    env::Set("DBUS_SESSION_BUS_ADDRESS", bus_.UnixAddress());
    // This connection only counts the bus's clients, and its own name is in every count, so
    // comparisons against a count taken later cancel it out.
    auto conn = ostrand::Connect(bus_.UnixAddress());
    ASSERT_TRUE(conn) << conn.error().Text();
    watcher_ = *conn;
  }
  void TearDown() override {
    if (watcher_) (void)watcher_->Close();
    // Restores the variable exactly, unsetting it when it was absent before.
    old_bus_ ? env::Set("DBUS_SESSION_BUS_ADDRESS", *old_bus_) : env::Unset("DBUS_SESSION_BUS_ADDRESS");
  }

  void StartService(const std::string& mode) {
    // The service script is told where to write the calls it receives (Record()) and, through
    // `mode`, how to answer them.
    service_ = std::make_unique<BusService>(bus_, "notifications.py",
                                            std::vector<std::string>{Record().string(), "--mode", mode});
    ASSERT_TRUE(service_->Running());
  }
  std::filesystem::path Record() const { return dir_ / "calls.jsonl"; }
  // An absent file means no call has arrived yet, read as empty.
  std::string Calls() const { return std::filesystem::exists(Record()) ? testing::ReadFile(Record()) : ""; }

  // The connections on the bus now (their unique names).
  size_t Connections() {
    std::vector<std::string> names;
    auto st = watcher_->BusObject().Call("org.freedesktop.DBus.ListNames", 0)->Store(names);
    EXPECT_TRUE(st) << st.error().Text();
    // Only names starting with ':' are unique connection names; well-known names such as the
    // service's own are not counted.
    return static_cast<size_t>(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with(':'); }));
  }
  // Send left no connection behind: the bus's name list is back to what it was.
  void ExpectNoConnectionLeft(size_t before) {
    // Polled, because the bus may still list a closed connection for a moment after Close returns.
    EXPECT_TRUE(testing::WaitFor([&] { return Connections() == before; })) << Connections() << " vs " << before;
  }

  DbusDaemon bus_;
  testing::TempDir dir_;
  std::optional<std::string> old_bus_;
  std::shared_ptr<ostrand::Conn> watcher_;
  std::unique_ptr<BusService> service_;
};

TEST_F(NotifyTest, TheCallCarriesTheArgumentsAndSignature) {
  StartService("ok");
  // Counted after the service joined, so only Send's own connection can change the count.
  const size_t before = Connections();
  LogCapture logs;
  // The body carries quotes, a newline and a two-byte UTF-8 character, so the recorded JSON shows
  // they arrive unchanged.
  Send("Zorvik could not type that", "Some characters, such as \"emoji\" \xC3\xBC,\ncannot be typed.");
  // Signature susssasa{sv}i is Notify's eight arguments in order: name, replaces-id 0, icon,
  // summary, body, empty actions, empty hints, 8000 ms expiry.
  EXPECT_EQ(Calls(),
            "{\"signature\": \"susssasa{sv}i\", \"args\": [\"Zorvik\", 0, \"input-keyboard\", "
            "\"Zorvik could not type that\", \"Some characters, such as \\\"emoji\\\" \\u00fc,\\ncannot be typed.\", "
            "[], {}, 8000]}\n");
  auto shown = logs.Find("notify: shown");
  ASSERT_TRUE(shown) << logs.Dump();
  EXPECT_EQ(shown->level, log::Level::kDebug);
  EXPECT_EQ(shown->Attr("summary"), "Zorvik could not type that");
  ExpectNoConnectionLeft(before);
}

TEST_F(NotifyTest, WithoutABusOnlyADebugRecord) {
  // No socket exists at this path, so connecting fails and the error text names the path.
  env::Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
  LogCapture logs;
  Send("summary", "body");
  auto rec = logs.Find("notify: no session bus");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->level, log::Level::kDebug);
  EXPECT_NE(rec->Attr("error")->find("no-bus"), std::string::npos) << *rec->Attr("error");
  EXPECT_EQ(logs.Count("notify: shown"), 0u);
}

TEST_F(NotifyTest, AnErrorReplyIsADebugRecord) {
  StartService("error");
  const size_t before = Connections();
  LogCapture logs;
  Send("summary", "body");
  // The call reached the service; the failure comes from its error reply.
  EXPECT_NE(Calls(), "");
  auto rec = logs.Find("notify: cannot show a notification");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->level, log::Level::kDebug);
  EXPECT_EQ(rec->Attr("error"), "the stand-in refuses");
  EXPECT_EQ(logs.Count("notify: shown"), 0u);
  ExpectNoConnectionLeft(before);
}

// A service that keeps its name but never answers holds the caller 10 s, not forever.
TEST_F(NotifyTest, AServiceThatNeverAnswersCountsAsFailedAfterTenSeconds) {
  // The default seam's limit is the header's 10 s.
  EXPECT_EQ(Seams{}.reply_limit, std::chrono::seconds(10));
  StartService("silent");
  const size_t before = Connections();
  testing::ManualClock clock;
  Seams seams;
  seams.clock = &clock;
  LogCapture logs;
  std::atomic<bool> done = false;
  std::jthread sender([&] {
    SendWith(seams, "summary", "body");
    done = true;
  });
  // Waiting until the call is recorded makes sure SendWith already holds its deadline context
  // before the clock moves.
  ASSERT_TRUE(testing::WaitFor([&] { return !Calls().empty(); }));
  // One millisecond short of the limit Send must still wait; the sleep gives an early expiry time
  // to show.
  clock.Advance(kReplyLimit - std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done) << "gave up before the limit";
  // The last millisecond reaches the deadline exactly, and the call ends with the context's error.
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testing::WaitFor([&] { return done.load(); }));
  auto rec = logs.Find("notify: cannot show a notification");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->Attr("error"), "context deadline exceeded");
  ExpectNoConnectionLeft(before);
}

}  // namespace
}  // namespace zorvik::notify
