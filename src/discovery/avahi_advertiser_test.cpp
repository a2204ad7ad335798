// The Avahi advertiser over a recording stand-in for its bus calls, the choice of advertiser,
// and the availability probe against a private system bus: no daemon, or a name owner that
// never answers.
#include "src/discovery/avahi_advertiser.h"

#include <gtest/gtest.h>

#include <deque>

#include "ostrand/conn.h"
#include "src/base/env.h"
#include "src/discovery/builtin_advertiser.h"
#include "testing/dbus_daemon.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvik::discovery {
namespace {

using namespace std::chrono_literals;

struct Recorded {
  std::vector<std::string> calls;  // "<path> <method> <signature> <args>"
  // Keyed by the member name after the last dot, e.g. "AddService", which is also the form used in
  // calls.
  std::map<std::string, Error> fail;  // method -> error
  std::optional<Error> close_error;
  int closes = 0;
};

// Records each call as one line, fails the members listed in fail, and answers EntryGroupNew with
// "/Client1/EntryGroup1" so later calls can be checked against that path.
class RecordingBus final : public AvahiBus {
 public:
  explicit RecordingBus(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  Result<std::vector<ostrand::Value>> Call(const Context& ctx, const std::string& path, const std::string& method,
                                           std::vector<ostrand::Value> args) override {
    // Every call must carry a deadline; this catches a bus call made on a context with no timeout.
    EXPECT_TRUE(ctx.Deadline().has_value()) << method;
    std::string sig, text;
    // Signature letters are concatenated and value texts are joined with spaces. With no arguments
    // both are empty, which is why lines such as "/ EntryGroupNew  " end in two spaces.
    for (const auto& a : args) {
      sig += ostrand::SignatureOf(a)->String();
      text += (text.empty() ? "" : " ") + ostrand::ValueText(a);
    }
    r_->calls.push_back(path + " " + method.substr(method.rfind('.') + 1) + " " + sig + " " + text);
    // The call is recorded before the failure check, so a failing call still shows up in calls.
    if (auto it = r_->fail.find(method.substr(method.rfind('.') + 1)); it != r_->fail.end()) return Fail(it->second);
    if (method.ends_with("EntryGroupNew")) return ostrand::MakeBody(ostrand::ObjectPath("/Client1/EntryGroup1"));
    return std::vector<ostrand::Value>{};
  }
  Status Close() override {
    ++r_->closes;
    if (r_->close_error) return Fail(*r_->close_error);
    return {};
  }

 private:
  std::shared_ptr<Recorded> r_;
};

TEST(AvahiAdvertiser, PublishesOneEntryGroupAndFreesItOnStop) {
  auto rec = std::make_shared<Recorded>();
  AvahiAdvertiser adv(std::make_unique<RecordingBus>(rec));
  for (auto [id, port, want] : {std::tuple{"", 4444, "server_id cannot be empty"},
                                std::tuple{"abc", 0, "invalid port 0: must be 1-65535"}}) {
    auto st = adv.Advertise(id, static_cast<uint16_t>(port));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), want);
  }
  EXPECT_TRUE(rec->calls.empty());  // argument errors come before any bus call

  ASSERT_TRUE(adv.Advertise("abc", 4444));
  // The second Advertise fails and makes no bus call, as the three-entry list below shows.
  auto again = adv.Advertise("abc", 4444);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "mDNS advertising already started");
  // The AddService signature iiussssqaay carries interface -1, protocol -1, flags 0, the name, the
  // type, an empty domain and host, port 4444 and an empty TXT array.
  EXPECT_EQ(rec->calls, (std::vector<std::string>{
                            "/ EntryGroupNew  ",
                            "/Client1/EntryGroup1 AddService iiussssqaay -1 -1 @u 0 \"zorvik-abc\" \"_zorvik._udp\" \"\" \"\" "
                            "@q 4444 @aay []",
                            "/Client1/EntryGroup1 Commit  ",
                        }));
  adv.Stop();
  // The second Stop adds no Free and no Close: the list grows by one entry in total, and closes
  // stays 1.
  adv.Stop();
  EXPECT_EQ(rec->calls.back(), "/Client1/EntryGroup1 Free  ");
  EXPECT_EQ(rec->calls.size(), 4u);
  EXPECT_EQ(rec->closes, 1);
}

TEST(AvahiAdvertiser, FailedStepsFreeTheGroupAndSayWhichStep) {
  struct Case {
    const char* failing;
    std::string want;
    size_t calls;
  };
  // Call counts: EntryGroupNew failing gives 1 call and no group to free; AddService failing gives
  // New, AddService, Free = 3; Commit failing gives New, AddService, Commit, Free = 4.
  const Case cases[] = {
      {"EntryGroupNew", "EntryGroupNew: org.freedesktop.Avahi.NotPermittedError", 1},
      {"AddService", "AddService: org.freedesktop.Avahi.NotPermittedError", 3},
      {"Commit", "Commit: org.freedesktop.Avahi.NotPermittedError", 4},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    auto rec = std::make_shared<Recorded>();
    rec->fail.emplace(c.failing, Error("org.freedesktop.Avahi.NotPermittedError"));
    // Free fails in every case, so the warning naming the group must appear whenever a group was
    // created.
    rec->fail.emplace("Free", Error("org.freedesktop.Avahi.BadStateError"));
    AvahiAdvertiser adv(std::make_unique<RecordingBus>(rec));
    auto st = adv.Advertise("abc", 4444);
    ASSERT_FALSE(st) << c.failing;
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(rec->calls.size(), c.calls) << c.failing;
    // More than one call means a group was created and then freed.
    if (c.calls > 1) {
      EXPECT_TRUE(rec->calls.back().starts_with("/Client1/EntryGroup1 Free")) << c.failing;
      auto w = logs.Find("Avahi entry group free failed, service may stay advertised");
      ASSERT_TRUE(w) << c.failing;
      EXPECT_EQ(w->Attr("entry_group"), "/Client1/EntryGroup1");
    }
    adv.Stop();  // not advertising: only the connection closes
    EXPECT_EQ(rec->calls.size(), c.calls) << c.failing;
    EXPECT_EQ(rec->closes, 1);
  }
}

TEST(AvahiAdvertiser, CloseFailureIsLogged) {
  testing::LogCapture logs;
  auto rec = std::make_shared<Recorded>();
  // The close error must be logged once, even though both the explicit Stop and the destructor
  // run.
  rec->close_error = Error("dbus: connection closed by user");
  {
    AvahiAdvertiser adv(std::make_unique<RecordingBus>(rec));
    adv.Stop();
  }  // the destructor's Stop closes nothing again
  EXPECT_EQ(rec->closes, 1);
  EXPECT_EQ(logs.Count("Avahi D-Bus connection close failed"), 1u);
}

// A Discovery that only carries a name, so a test can tell which seam produced the result without
// starting anything.
struct Marker final : Discovery {
  explicit Marker(std::string n) : name(std::move(n)) {}
  Status Advertise(std::string_view, uint16_t) override { return {}; }
  void Stop() override {}
  std::string name;
};

TEST(NewLinuxDiscovery, AvahiOnlyWhenItAnswersAndConnects) {
  struct Case {
    bool answers;
    bool connects;
    std::string want;
  };
  // Both working gives avahi. Answering but failing to connect falls back to builtin. Not
  // answering falls back without calling the constructor at all.
  for (const auto& c : {Case{true, true, "avahi"}, Case{true, false, "builtin"}, Case{false, true, "builtin"}}) {
    int constructed = 0;
    LinuxDiscoverySeams s;
    s.avahi_detector = [&] { return c.answers; };
    s.avahi_constructor = [&]() -> Result<std::unique_ptr<Discovery>> {
      ++constructed;
      if (!c.connects) return Fail("connect system bus: no bus");
      return std::make_unique<Marker>("avahi");
    };
    s.builtin = [] { return std::make_unique<Marker>("builtin"); };
    auto d = NewLinuxDiscovery(std::move(s));
    // The static_cast holds because every seam in this test returns a Marker.
    EXPECT_EQ(static_cast<Marker*>(d.get())->name, c.want);
    // The constructor runs once when the detector answers and never when it does not.
    EXPECT_EQ(constructed, c.answers ? 1 : 0);
  }
}

// Points the process's system bus at `address` for the test's lifetime.
class SystemBusAddress {
 public:
  // The optional tells "unset" apart from "set to empty", so the destructor restores the variable
  // to exactly its earlier state.
  explicit SystemBusAddress(const std::string& address) : old_(env::Lookup("DBUS_SYSTEM_BUS_ADDRESS")) {
    env::Set("DBUS_SYSTEM_BUS_ADDRESS", address);
  }
  ~SystemBusAddress() {
    if (old_) {
      env::Set("DBUS_SYSTEM_BUS_ADDRESS", *old_);
    } else {
      env::Unset("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(NewLinuxDiscovery, NoDaemonGivesTheBuiltInAdvertiser) {
  testing::TempDir dir;
  // The socket path lies inside an empty temporary directory, so connecting fails at once.
  SystemBusAddress bus("unix:path=" + (dir.path() / "absent-socket").string());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(IsAvahiAvailable());
  auto d = NewLinuxDiscovery();
  EXPECT_NE(dynamic_cast<BuiltinAdvertiser*>(d.get()), nullptr);
  // Both this probe and NewLinuxDiscovery's own probe fail while connecting. Under 2 s shows that
  // neither waited out its 1-second call limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto adv = AvahiAdvertiser::New();
  ASSERT_FALSE(adv);
  // New's error keeps the "connect system bus: " prefix ahead of the connection error.
  EXPECT_TRUE(adv.error().Text().starts_with("connect system bus: ")) << adv.error().Text();
}

// Owns org.freedesktop.Avahi and never answers a call.
class Silent final : public ostrand::MethodCallHandler {
 public:
  // Never replying leaves every call to the owned name waiting until its own deadline.
  void HandleCall(ostrand::Conn&, const ostrand::Message&) override {}
};

TEST(NewLinuxDiscovery, ADaemonThatNeverAnswersGivesTheBuiltInAdvertiserAfterTheLimit) {
  testing::DbusDaemon daemon(testing::DbusDaemon::Options{.tcp = false, .type = "system"});
  ASSERT_TRUE(daemon.Running());
  auto owner = ostrand::Connect(daemon.UnixAddress(), {ostrand::WithHandler(std::make_shared<Silent>())});
  ASSERT_TRUE(owner) << owner.error().Text();
  // Owning the name routes calls to org.freedesktop.Avahi to Silent.
  auto got = (*owner)->RequestName("org.freedesktop.Avahi", 0);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(*got, ostrand::kRequestNameReplyPrimaryOwner);

  SystemBusAddress bus(daemon.UnixAddress());
  const auto start = std::chrono::steady_clock::now();
  auto d = NewLinuxDiscovery();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(dynamic_cast<BuiltinAdvertiser*>(d.get()), nullptr);
  // The probe waits out its default 1-second limit on the unanswered version request, then falls
  // back; 3 s leaves room for starting the connection and for test slowness.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  (void)(*owner)->Close();
}

}  // namespace
}  // namespace zorvik::discovery
