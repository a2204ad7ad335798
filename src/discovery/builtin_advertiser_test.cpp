// The built-in advertiser's schedule over fake seams and a manual clock: Advertise's errors,
// the confirmer's checks and re-publishes, following network changes, and Stop at any point.
#include "src/discovery/builtin_advertiser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>

#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/wait_for.h"

namespace zorvik::discovery {
namespace {

using namespace std::chrono_literals;

// Builds a network-kind address with its prefix length, 24 unless given; the parse result is
// dereferenced unchecked, so callers pass only valid literals.
net::InterfaceAddr IfAddr(const char* ip, int prefix = 24) {
  return {net::InterfaceAddr::Kind::kNetwork, *net::IpAddr::Parse(ip), prefix};
}

// Counts a shutdown at most once per responder, so `shutdowns` tells how many distinct responders
// were shut down, however often Shutdown is called on each.
class FakeResponder final : public mdns::Responder {
 public:
  explicit FakeResponder(std::atomic<int>* shutdowns) : shutdowns_(shutdowns) {}
  void Shutdown() override {
    if (!done_) ++*shutdowns_;
    done_ = true;
  }

 private:
  std::atomic<int>* shutdowns_;
  bool done_ = false;
};

// Hands the advertiser the queue shared with Fakes, so a test's TryPush on `changes` reaches the
// watcher thread; Close closes that shared queue.
class FakeWatcher final : public NetWatcher {
 public:
  explicit FakeWatcher(std::shared_ptr<NetChanges> q) : q_(std::move(q)) {}
  std::shared_ptr<NetChanges> Events() override { return q_; }
  void Close() override { q_->Close(); }

 private:
  std::shared_ptr<NetChanges> q_;
};

// The fake host and responder library every test drives.
struct Fakes {
  // Every seam sleeps on this clock, so sleepers wake only when a test advances it.
  testing::ManualClock clock;
  // Guards the plain fields that the seams read on the advertiser's threads while the test thread
  // writes them; the atomic counters are read without it.
  std::mutex mu;
  // One wired interface, eth0 with index 2, that is up, multicast-capable and not loopback, with
  // one routable IPv4 address.
  std::vector<net::Interface> ifaces = {{"eth0", 2, true, true, false}};
  std::map<std::string, std::vector<net::InterfaceAddr>> addrs = {{"eth0", {IfAddr("192.168.5.10")}}};
  std::vector<std::string> registered;  // "<instance> <port> <names>" per register call
  std::deque<std::optional<Error>> register_script;  // next outcomes; empty: success
  std::atomic<int> shutdowns = 0;
  std::deque<bool> verify_script;  // next results; empty: false
  bool verify_blocks = false;      // wait for the limit instead
  std::atomic<int> verifies = 0;
  // Tests wait for this count to grow as the sign that the watcher made its attempt, because each
  // attempt lists the interfaces again.
  std::atomic<int> listings = 0;  // calls of the interface list: one per choice
  std::optional<Error> last_verify_end;
  bool can_carry = true;
  bool watcher_fails = false;
  std::shared_ptr<NetChanges> changes = std::make_shared<NetChanges>(1);

  // Replaces only eth0's addresses, under the lock because the watcher thread may be reading them.
  void SetAddrs(std::vector<net::InterfaceAddr> a) {
    std::lock_guard lock(mu);
    addrs["eth0"] = std::move(a);
  }
  // A network change, then the settle time; returns once the watcher has made its attempt.
  void ChangeAndSettle() {
    changes->TryPush({});
    ASSERT_TRUE(clock.WaitForSleepers(1));
    const int listed = listings;
    clock.Advance(1s);
    ASSERT_TRUE(testing::WaitFor([&] { return listings > listed; }));
  }
  std::vector<std::string> Registered() {
    std::lock_guard lock(mu);
    return registered;
  }

  // The lambdas capture `this`, so the Fakes must outlive the advertiser; each test declares the
  // Fakes first so it is destroyed last.
  BuiltinSeams Seams() {
    BuiltinSeams s;
    s.clock = &clock;
    s.net_interfaces = [this]() -> Result<std::vector<net::Interface>> {
      ++listings;
      std::lock_guard lock(mu);
      return ifaces;
    };
    s.iface_addrs = [this](const net::Interface& i) -> Result<std::vector<net::InterfaceAddr>> {
      std::lock_guard lock(mu);
      return addrs[i.name];
    };
    // Records every call, then consumes the next scripted outcome; an empty script or a nullopt
    // entry yields a fresh FakeResponder. For instance zorvik-abc, port 4444 on eth0 and wlan0 the
    // record is "zorvik-abc 4444 eth0,wlan0".
    s.register_service = [this](const std::string& instance, uint16_t port,
                                const std::vector<net::Interface>& chosen) -> Result<std::unique_ptr<mdns::Responder>> {
      std::lock_guard lock(mu);
      std::string names;
      for (const auto& i : chosen) names += (names.empty() ? "" : ",") + i.name;
      registered.push_back(instance + " " + std::to_string(port) + " " + names);
      if (!register_script.empty()) {
        auto next = register_script.front();
        register_script.pop_front();
        if (next) return Fail(*next);
      }
      return std::make_unique<FakeResponder>(&shutdowns);
    };
    // Takes the blocking flag and the next scripted result under the lock, then releases it before
    // any wait, so the test can still read and write the fields while a check hangs.
    s.verify_advertised = [this](const Context& limit, const std::string&, uint16_t) {
      ++verifies;
      bool result = false;
      bool block;
      {
        std::lock_guard lock(mu);
        block = verify_blocks;
        if (!verify_script.empty()) {
          result = verify_script.front();
          verify_script.pop_front();
        }
      }
      if (block) {
        // Only the end of `limit` (its deadline or a stop) ends this wait; its Err tells which one
        // happened.
        limit.WaitUntil(SteadyTime::max());
        std::lock_guard lock(mu);
        last_verify_end = limit.Err();
        return false;
      }
      return result;
    };
    // Ignores the interfaces it is given; the test decides readiness alone through `can_carry`.
    s.can_carry_mdns = [this](const std::vector<net::Interface>&) {
      std::lock_guard lock(mu);
      return can_carry;
    };
    // Fails with a fixed text when `watcher_fails` is set, else watches the shared `changes`
    // queue.
    s.new_net_watcher = [this]() -> Result<std::unique_ptr<NetWatcher>> {
      if (watcher_fails) return Fail("netlink socket: socket: Permission denied");
      return std::make_unique<FakeWatcher>(changes);
    };
    return s;
  }
};

// Each case starts from fresh Fakes. The cases without setup must fail before register_service is
// ever called.
TEST(BuiltinAdvertiser, AdvertiseErrors) {
  struct Case {
    const char* name;
    std::string id;
    uint16_t port;
    std::function<void(Fakes&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"empty id", "", 4444, nullptr, "server_id cannot be empty"},
      {"port 0", "abc", 0, nullptr, "invalid port 0: must be 1-65535"},
      {"no usable interface", "abc", 4444, [](Fakes& f) { f.ifaces[0].name = "docker0"; },
       "no suitable network interface: no suitable network interface found"},
      {"interfaces cannot be listed", "abc", 4444,
       [](Fakes& f) {
         // With no interfaces at all, the error matches the docker0 case: the interface error
         // prefixed with "no suitable network interface: ".
         f.ifaces.clear();
         f.addrs.clear();
       },
       "no suitable network interface: no suitable network interface found"},
      {"responder fails", "abc", 4444, [](Fakes& f) { f.register_script.push_back(Error("bind udp4 port 5353: busy")); },
       "failed to register mDNS service: bind udp4 port 5353: busy"},
  };
  for (const auto& c : cases) {
    Fakes f;
    if (c.setup) c.setup(f);
    BuiltinAdvertiser adv(f.Seams());
    auto st = adv.Advertise(c.id, c.port);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
    // The cases with setup are not checked here, because the "responder fails" case does reach
    // register_service.
    if (c.setup == nullptr) {
      EXPECT_TRUE(f.Registered().empty()) << c.name;
    }
  }
}

// The "zorvik-" prefix adds 7 bytes to the 57 x's: 64 bytes, one more than the real responder
// accepts.
TEST(BuiltinAdvertiser, OverLongIdFailsBeforeAnythingIsSent) {
  Fakes f;
  BuiltinSeams s = f.Seams();
  s.register_service = nullptr;  // the real responder: the name is refused before any socket opens
  BuiltinAdvertiser adv(std::move(s));
  auto st = adv.Advertise(std::string(57, 'x'), 4444);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to register mDNS service: instance name longer than 63 bytes");
}

// Two scripted true answers, so each of the two runs logs its own confirmation.
TEST(BuiltinAdvertiser, SecondAdvertiseFailsAndStopAllowsAnother) {
  testing::LogCapture logs;
  Fakes f;
  f.verify_script = {true, true};
  BuiltinAdvertiser adv(f.Seams());
  ASSERT_TRUE(adv.Advertise("abc", 4444));
  auto again = adv.Advertise("abc", 4444);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "mDNS advertising already started");
  adv.Stop();
  EXPECT_EQ(f.shutdowns, 1);
  ASSERT_TRUE(adv.Advertise("abc", 4445));
  adv.Stop();
  // A second Stop in a row changes nothing, so the shutdown count stays at 2.
  adv.Stop();
  EXPECT_EQ(f.shutdowns, 2);
  EXPECT_EQ(f.Registered(), (std::vector<std::string>{"zorvik-abc 4444 eth0", "zorvik-abc 4445 eth0"}));
  EXPECT_TRUE(testing::WaitFor([&] { return logs.Count("mDNS advertisement confirmed: it answers queries") == 2; }));
  EXPECT_EQ(logs.Find("mDNS advertisement confirmed: it answers queries")->Attr("instance"), "zorvik-abc");
}

// With an empty verify script every check fails: one check after the first publish, then one after
// each of the three back-off waits, giving four checks and four publishes. Each re-publish shuts
// down the previous responder, so three shutdowns are counted while the fourth responder is still
// up.
TEST(BuiltinAdvertiser, ConfirmerChecksFourTimesThenGivesUp) {
  testing::LogCapture logs;
  Fakes f;
  BuiltinAdvertiser adv(f.Seams());
  ASSERT_TRUE(adv.Advertise("abc", 4444));
  for (Duration wait : {Duration(250ms), Duration(1s), Duration(3s)}) {
    ASSERT_TRUE(f.clock.WaitForSleepers(1));
    // Just short of the wait nothing is published again.
    const size_t before = f.Registered().size();
    // For the first wait this advances 249 ms, one millisecond short of the 250 ms back-off.
    f.clock.Advance(wait - 1ms);
    EXPECT_EQ(f.Registered().size(), before);
    f.clock.Advance(1ms);
    ASSERT_TRUE(testing::WaitFor([&] { return f.Registered().size() == before + 1; }));
  }
  ASSERT_TRUE(testing::WaitFor([&] { return logs.Find("mDNS advertisement does not answer queries; clients cannot discover this server").has_value(); }))
      << logs.Dump();
  EXPECT_EQ(f.verifies, 4);
  EXPECT_EQ(f.Registered().size(), 4u);
  EXPECT_EQ(f.shutdowns, 3);
  const auto warns = logs.Records();
  std::vector<std::string> attempts;
  for (const auto& r : warns) {
    if (r.msg == "mDNS advertisement does not answer queries, publishing it again") attempts.push_back(*r.Attr("attempt"));
  }
  EXPECT_EQ(attempts, (std::vector<std::string>{"1", "2", "3"}));
  auto err = logs.Find("mDNS advertisement does not answer queries; clients cannot discover this server");
  EXPECT_EQ(err->level, log::Level::kError);
  // Four publishes: the first one plus the three re-publishes.
  EXPECT_EQ(err->Attr("publishes"), "4");
  EXPECT_EQ(err->Attr("instance"), "zorvik-abc");
  adv.Stop();
}

// The first check fails, the re-publish after 250 ms is checked again and answers, so two
// publishes are reported.
TEST(BuiltinAdvertiser, AnswerAfterRepublishIsReported) {
  testing::LogCapture logs;
  Fakes f;
  f.verify_script = {false, true};
  BuiltinAdvertiser adv(f.Seams());
  ASSERT_TRUE(adv.Advertise("abc", 4444));
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.clock.Advance(250ms);
  ASSERT_TRUE(testing::WaitFor(
      [&] { return logs.Find("mDNS advertisement answers queries after being published again").has_value(); }));
  EXPECT_EQ(logs.Find("mDNS advertisement answers queries after being published again")->Attr("publishes"), "2");
  EXPECT_EQ(f.Registered().size(), 2u);
  adv.Stop();
}

// The check blocks until its limit; advancing 2 s, the default verify_limit, ends it with a
// deadline error.
TEST(BuiltinAdvertiser, CheckTimesOutAtItsLimit) {
  Fakes f;
  f.verify_blocks = true;
  BuiltinAdvertiser adv(f.Seams());
  ASSERT_TRUE(adv.Advertise("abc", 4444));
  ASSERT_TRUE(testing::WaitFor([&] { return f.verifies == 1; }));
  f.clock.Advance(2s);
  ASSERT_TRUE(testing::WaitFor([&] {
    std::lock_guard lock(f.mu);
    return f.last_verify_end.has_value();
  }));
  {
    std::lock_guard lock(f.mu);
    EXPECT_TRUE(f.last_verify_end->Is(kDeadlineExceeded));
  }
  adv.Stop();
}

// Runs both with Stop during a blocked check and with Stop during a back-off wait; the 5 s bound
// is on real time, since the manual clock is never advanced.
TEST(BuiltinAdvertiser, StopEndsACheckOrAWaitPromptly) {
  for (bool mid_check : {true, false}) {
    Fakes f;
    f.verify_blocks = mid_check;
    BuiltinAdvertiser adv(f.Seams());
    ASSERT_TRUE(adv.Advertise("abc", 4444));
    if (mid_check) {
      ASSERT_TRUE(testing::WaitFor([&] { return f.verifies == 1; }));
    } else {
      ASSERT_TRUE(f.clock.WaitForSleepers(1));
    }
    const auto start = std::chrono::steady_clock::now();
    adv.Stop();  // the manual clock never moves: only the stop can end the check or the wait
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(f.Registered().size(), 1u) << mid_check;
    EXPECT_EQ(f.shutdowns, 1);
    if (mid_check) {
      std::lock_guard lock(f.mu);
      EXPECT_TRUE(f.last_verify_end && f.last_verify_end->Is(kCanceled));
    }
  }
}

// The first scripted outcome lets Advertise succeed; the second fails the re-publish that follows
// the 250 ms back-off.
TEST(BuiltinAdvertiser, FailedRepublishEndsTheAdvertisement) {
  testing::LogCapture logs;
  Fakes f;
  f.register_script = {std::nullopt, Error("bind udp4 port 5353: Address already in use")};
  BuiltinAdvertiser adv(f.Seams());
  ASSERT_TRUE(adv.Advertise("abc", 4444));
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.clock.Advance(250ms);
  ASSERT_TRUE(testing::WaitFor([&] { return logs.Find("could not publish the mDNS advertisement again").has_value(); }));
  EXPECT_EQ(logs.Find("could not publish the mDNS advertisement again")->Attr("error"),
            "bind udp4 port 5353: Address already in use");
  // The watcher leaves it alone from now on.
  f.SetAddrs({IfAddr("192.168.5.11")});
  f.ChangeAndSettle();
  adv.Stop();
  EXPECT_EQ(f.Registered().size(), 2u);
  EXPECT_EQ(logs.Count("mDNS advertisement followed a network change"), 0u);
}

// The confirmer answers at once in these, so only the watcher sleeps on the clock.
TEST(BuiltinAdvertiser, ChangesWithinTheSettleTimeMakeOneAttempt) {
  // wlan0 is present from the start, so the first publish already covers eth0 and wlan0. Three
  // more changes at 300 ms apart reach 900 ms, and only the last 100 ms completes the 1 s counted
  // from the first change.
  testing::LogCapture logs;
  Fakes f;
  f.verify_script = {true};
  f.ifaces.push_back({"wlan0", 3, true, true, false});
  f.addrs["wlan0"] = {IfAddr("10.0.0.7")};
  BuiltinAdvertiser adv(f.Seams());
  ASSERT_TRUE(adv.Advertise("abc", 4444));
  EXPECT_TRUE(f.changes->TryPush({}));
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  // The address changes after the watcher is asleep and before its timer ends, so the attempt sees
  // a new fingerprint.
  f.SetAddrs({IfAddr("192.168.5.11")});
  // More changes while the settle time runs: merged, the timer is not restarted.
  for (int i = 0; i < 3; ++i) {
    f.changes->TryPush({});
    f.clock.Advance(300ms);
    EXPECT_EQ(f.Registered().size(), 1u);
  }
  f.clock.Advance(100ms);
  ASSERT_TRUE(testing::WaitFor([&] { return logs.Find("mDNS advertisement followed a network change").has_value(); }));
  EXPECT_EQ(logs.Find("mDNS advertisement followed a network change")->Attr("interfaces"), "[eth0 wlan0]");
  EXPECT_EQ(f.Registered().size(), 2u);
  EXPECT_EQ(f.shutdowns, 1);
  // An unchanged fingerprint leaves the responder alone.
  f.ChangeAndSettle();
  adv.Stop();
  EXPECT_EQ(f.Registered().size(), 2u);
  EXPECT_EQ(logs.Count("mDNS advertisement followed a network change"), 1u);
}

// With multicast not yet usable every tick is deferred; the 8 deferred ticks match the default
// force_after, so the ninth tick publishes anyway.
TEST(BuiltinAdvertiser, UnreadyNetworkIsRetriedEverySecondAndForcedOnTheNinth) {
  testing::LogCapture logs;
  Fakes f;
  f.verify_script = {true};
  f.can_carry = false;
  BuiltinAdvertiser adv(f.Seams());
  ASSERT_TRUE(adv.Advertise("abc", 4444));
  EXPECT_TRUE(logs.Find("network cannot carry mDNS yet, advertisement will be re-published once it can"));
  // A woken sleeper counts until it runs again, so each tick waits for its interface listing.
  const int listed = f.listings;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(f.clock.WaitForSleepers(1)) << i;
    f.clock.Advance(1s);
    ASSERT_TRUE(testing::WaitFor([&] { return f.listings == listed + i + 1; })) << i;
  }
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  EXPECT_EQ(f.Registered().size(), 1u);
  f.clock.Advance(1s);
  ASSERT_TRUE(testing::WaitFor([&] { return f.Registered().size() == 2u; }));
  ASSERT_TRUE(testing::WaitFor([&] { return logs.Find("mDNS advertisement followed a network change").has_value(); }));
  adv.Stop();
}

// One tick is deferred, readiness returns while the watcher sleeps, and the very next tick
// publishes.
TEST(BuiltinAdvertiser, ReadyAgainIsPublishedAtTheNextTick) {
  Fakes f;
  f.verify_script = {true};
  f.can_carry = false;
  BuiltinAdvertiser adv(f.Seams());
  ASSERT_TRUE(adv.Advertise("abc", 4444));
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  const int listed = f.listings;
  f.clock.Advance(1s);
  ASSERT_TRUE(testing::WaitFor([&] { return f.listings == listed + 1; }));
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  {
    std::lock_guard lock(f.mu);
    f.can_carry = true;
  }
  f.clock.Advance(1s);
  ASSERT_TRUE(testing::WaitFor([&] { return f.Registered().size() == 2u; }));
  adv.Stop();
}

// The first change leaves no interface that is up, so the choice fails and the responder stays.
// The second brings eth0 back with a new address, but the publish fails after the old responder
// was already shut down.
TEST(BuiltinAdvertiser, NetworkChangeFailuresAreLogged) {
  testing::LogCapture logs;
  Fakes f;
  f.verify_script = {true};
  BuiltinAdvertiser adv(f.Seams());
  ASSERT_TRUE(adv.Advertise("abc", 4444));
  // No interface left.
  {
    std::lock_guard lock(f.mu);
    f.ifaces[0].up = false;
  }
  f.ChangeAndSettle();
  ASSERT_TRUE(testing::WaitFor([&] {
    return logs.Find("no suitable network interface after network change, mDNS advertisement left as is").has_value();
  }));
  // The responder cannot start on the new addresses.
  {
    std::lock_guard lock(f.mu);
    f.ifaces[0].up = true;
    f.addrs["eth0"] = {IfAddr("192.168.5.12")};
    f.register_script.push_back(Error("bind udp4 port 5353: busy"));
  }
  f.ChangeAndSettle();
  ASSERT_TRUE(testing::WaitFor([&] {
    return logs.Find("mDNS re-registration after network change failed, server reachable but not discoverable").has_value();
  }));
  EXPECT_EQ(f.shutdowns, 1);  // the old one was shut down before the attempt
  adv.Stop();
}

// A failing watcher only logs a warning with its error; Advertise still succeeds.
TEST(BuiltinAdvertiser, WithoutAWatcherItStillAdvertises) {
  testing::LogCapture logs;
  Fakes f;
  f.verify_script = {true};
  f.watcher_fails = true;
  BuiltinAdvertiser adv(f.Seams());
  ASSERT_TRUE(adv.Advertise("abc", 4444));
  auto w = logs.Find("network change watcher unavailable, mDNS advertisement will not follow network changes");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Attr("error"), "netlink socket: socket: Permission denied");
  adv.Stop();
}

}  // namespace
}  // namespace zorvik::discovery
