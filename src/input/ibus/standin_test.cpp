// The engine's daemon calls against a stand-in IBus daemon on a private dbus-daemon: answers the
// real daemon does not give on demand (an engine it keeps, a description of another shape, a
// reply body where none belongs, a refused registration).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>

#include "ostrand/conn.h"
#include "ostrand/traits.h"
#include "src/base/env.h"
#include "src/input/ibus/ibus.h"
#include "testing/dbus_daemon.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvik::input::ibus {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::LogCapture;

ostrand::Value Desc(const std::string& name) {
  return ostrand::Value(ostrand::MakeVariant(
      std::tuple<std::string, std::map<std::string, ostrand::Any>, std::string>{"IBusEngineDesc", {}, name}));
}

// Answers the daemon's methods from scripted replies.
class StandIn final : public ostrand::MethodCallHandler {
 public:
  void HandleCall(ostrand::Conn& conn, const ostrand::Message& call) override {
    const std::string* s = call.headers.String(ostrand::HeaderField::kSender);
    const std::string* m = call.headers.String(ostrand::HeaderField::kMember);
    std::string sender = s ? *s : "";
    std::string member = m ? *m : "";
    std::lock_guard lock(mu);
    if (member == "RegisterComponent") {
      if (refuse_register) {
        conn.SendError(ostrand::NewError("org.freedesktop.DBus.Error.Failed", {ostrand::Value("no room")}),
                       sender, call.Serial());
      } else {
        conn.SendReply(sender, call.Serial(), {});
      }
      return;
    }
    if (member == "GetGlobalEngine") {
      ostrand::Value reply = globals.size() > 1 ? globals.front() : globals.back();
      if (globals.size() > 1) globals.pop_front();
      conn.SendReply(sender, call.Serial(), {reply});
      return;
    }
    if (member == "SetGlobalEngine") {
      sets.push_back(std::chrono::steady_clock::now());
      conn.SendReply(sender, call.Serial(), set_reply);
      return;
    }
    conn.SendError(ostrand::NewError("org.freedesktop.DBus.Error.UnknownMethod", {ostrand::Value(member)}),
                   sender, call.Serial());
  }

  std::mutex mu;
  bool refuse_register = false;
  std::deque<ostrand::Value> globals;  // replies in turn; the last one repeats
  std::vector<ostrand::Value> set_reply;
  std::vector<std::chrono::steady_clock::time_point> sets;
};

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Running());
    saved_ = env::Lookup("IBUS_ADDRESS");
    env::Set("IBUS_ADDRESS", bus_.UnixAddress());
    auto conn = ostrand::Connect(bus_.UnixAddress(), {ostrand::WithHandler(standin_)});
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    conn_ = *conn;
    ASSERT_EQ(conn_->RequestName("org.freedesktop.IBus", ostrand::kNameFlagDoNotQueue),
              ostrand::kRequestNameReplyPrimaryOwner);
  }
  void TearDown() override {
    if (conn_) (void)conn_->Close();
    if (saved_) {
      env::Set("IBUS_ADDRESS", *saved_);
    } else {
      env::Unset("IBUS_ADDRESS");
    }
  }
  void Globals(std::initializer_list<ostrand::Value> values) {
    std::lock_guard lock(standin_->mu);
    standin_->globals = values;
  }

  zorvik::testing::DbusDaemon bus_{zorvik::testing::DbusDaemon::Options{.tcp = false}};
  std::shared_ptr<StandIn> standin_ = std::make_shared<StandIn>();
  std::shared_ptr<ostrand::Conn> conn_;
  std::optional<std::string> saved_;
};

TEST_F(StandInTest, ReinstateGivesUpAfterThreeAttemptsWhenTheDaemonKeepsAnotherEngine) {
  Globals({Desc("xkb:us::eng"), Desc("kde-layout")});
  auto engine = Engine::Open();
  ASSERT_TRUE(engine.has_value()) << engine.error().Text();
  LogCapture logs;
  EXPECT_TRUE((*engine)->Close().has_value());
  auto rec = logs.Find("ibus: cannot put the session's input method back after unregistering");
  ASSERT_TRUE(rec.has_value()) << logs.Dump();
  EXPECT_EQ(rec->Attr("engine"), "xkb:us::eng");
  EXPECT_EQ(rec->Attr("error"), "ibus kept \"kde-layout\" rather than \"xkb:us::eng\"");
  std::lock_guard lock(standin_->mu);
  ASSERT_EQ(standin_->sets.size(), 3u);
  EXPECT_GE(standin_->sets[1] - standin_->sets[0], 140ms);
  EXPECT_GE(standin_->sets[2] - standin_->sets[1], 140ms);
}

TEST_F(StandInTest, ReinstateSucceedsWhenTheDaemonTakesTheEngine) {
  Globals({Desc("xkb:us::eng")});
  auto engine = Engine::Open();
  ASSERT_TRUE(engine.has_value()) << engine.error().Text();
  LogCapture logs;
  EXPECT_TRUE((*engine)->Close().has_value());
  EXPECT_EQ(logs.Count("ibus: put the session's input method back after unregistering"), 1u) << logs.Dump();
  std::lock_guard lock(standin_->mu);
  EXPECT_EQ(standin_->sets.size(), 1u);
}

TEST_F(StandInTest, DaemonAnswersOfTheWrongShape) {
  struct Case {
    std::string name;
    ostrand::Value global;
    std::vector<ostrand::Value> set_reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a description that is a plain text",
       ostrand::Value(ostrand::MakeVariant(std::string("xkb"))),
       {},
       "cannot read which input method is active, and switching without a way back would leave the session "
       "changed: "
       "ibus described the active engine in a shape this build cannot read: \"xkb\""},
      {"a description without a name",
       Desc(""),
       {},
       "cannot read which input method is active, and switching without a way back would leave the session "
       "changed: "
       "ibus described the active engine in a shape this build cannot read: @(sa{sv}s) [\"IBusEngineDesc\", "
       "{}, \"\"]"},
      {"a reply body where none belongs",
       Desc("xkb:us::eng"),
       {ostrand::Value(true)},
       "cannot make zorvik the active ibus engine: dbus.Store: length mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(standin_->mu);
      standin_->globals = {c.global};
      standin_->set_reply = c.set_reply;
    }
    auto engine = Engine::Open();
    ASSERT_TRUE(engine.has_value()) << engine.error().Text();
    auto committed = (*engine)->Commit("x");
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().Text(), c.want);
    (void)(*engine)->Close();
  }
}

TEST_F(StandInTest, RefusedRegistrationFailsOpen) {
  standin_->refuse_register = true;
  auto engine = Engine::Open();
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().Text(), "cannot register the Zorvik ibus component: no room");
}

TEST(OpenTest, UnreachableBus) {
  auto saved = env::Lookup("IBUS_ADDRESS");
  env::Set("IBUS_ADDRESS", "unix:path=/nonexistent/ibus");
  auto engine = Engine::Open();
  ASSERT_FALSE(engine.has_value());
  EXPECT_TRUE(engine.error().Text().starts_with("cannot connect to ibus at unix:path=/nonexistent/ibus: "))
      << engine.error().Text();
  if (saved) {
    env::Set("IBUS_ADDRESS", *saved);
  } else {
    env::Unset("IBUS_ADDRESS");
  }
}

// A bus that accepts the connection and never answers: Open gives up at the call limit instead of
// holding the text that is waiting for it.
TEST(OpenTest, SilentBusTimesOut) {
  zorvik::testing::TempDir dir;
  std::string path = (dir.path() / "silent").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto saved = env::Lookup("IBUS_ADDRESS");
  env::Set("IBUS_ADDRESS", "unix:path=" + path);
  EngineOptions o;
  o.call_limit = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto engine = Engine::Open(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().Text(), "cannot connect to ibus at unix:path=" + path +
                                       ": authentication refused: no answer within 300ms");
  EXPECT_TRUE(engine.error().Is(kTimeout));
  if (saved) {
    env::Set("IBUS_ADDRESS", *saved);
  } else {
    env::Unset("IBUS_ADDRESS");
  }
  ::close(fd);
}

}  // namespace
}  // namespace zorvik::input::ibus
