// The input rules inside the real Server over the in-memory transport: a device torn down while
// its reading task is mid-command leaves nothing pressed and no session behind; the screen slot's
// pen steps; shortcut players end with the listening period.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "src/server/input_rules_testing.h"
#include "src/server/server.h"
#include "testing/borrowed.h"
#include "testing/log_capture.h"
#include "testing/memory_transport.h"

namespace zorvik::server {
namespace {

using namespace std::chrono_literals;
using test::BtnMsg;
using test::PenMsg;
using test::ShortcutMsg;
using zorvik::testing::MemoryDevice;
using Strings = std::vector<std::string>;

// The real clock, except that sleeps block until the test lets them go: holds a click-hold
// release (or a re-entry pause) on the reading task for as long as the test needs.
class LatchClock final : public Clock {
 public:
  SteadyTime Now() const override { return RealClock().Now(); }
  WallTime WallNow() const override { return RealClock().WallNow(); }
  Timer Schedule(SteadyTime when, std::function<void()> fn) override {
    return RealClock().Schedule(when, std::move(fn));
  }
  bool SleepUntil(SteadyTime, std::stop_token) override {
    std::unique_lock lock(mu_);
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --sleepers_;
    return true;
  }
  bool WaitSleeper() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return sleepers_ > 0; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sleepers_ = 0;
  bool open_ = false;
};

struct InputServerTest : ::testing::Test {
  zorvik::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg = test::MakeConfig(dir, {"a"});
  zorvik::testing::RecordingBackend backend;
  zorvik::testing::MemoryNetwork net;
  std::unique_ptr<Server> server;
  std::atomic<int> disconnected = 0;

  void Make(Clock* clock = nullptr, screen::Backend* screen = nullptr) {
    Options options;
    options.transport = net.Factory();
    if (clock != nullptr) options.clock = clock;
    EventCallbacks ev;
    ev.OnDeviceDisconnected = [this](std::string_view) { ++disconnected; };
    server = Server::New(*cfg, &backend, screen ? zorvik::testing::Borrowed(*screen) : nullptr, nullptr, ev,
                         options);
    ASSERT_TRUE(server->StartListening(0));
  }
  void TearDown() override {
    if (server) server->StopListening();
  }
  std::shared_ptr<MemoryDevice> Connect() {
    auto dev = net.Connect("a");
    EXPECT_TRUE(dev->Send(test::Version()));
    EXPECT_TRUE(dev->Receive(5s).has_value());  // SERVER_CAPS
    return dev;
  }
  Strings Calls() {
    Strings out;
    for (const auto& c : backend.Calls()) {
      std::string t = c.op;
      for (size_t i = 0; i < c.args.size(); ++i) t += (i == 0 ? " " : ",") + std::to_string(c.args[i]);
      out.push_back(t);
    }
    return out;
  }
  // Disconnects on another thread while the reading task is stuck; checks that the teardown
  // waits for it, then lets it go through `unblock`.
  template <class F>
  void DisconnectWhileStuck(F&& unblock) {
    std::atomic<bool> returned = false;
    std::jthread t([&] {
      EXPECT_TRUE(server->Disconnect("a"));
      returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned.load()) << "the teardown did not wait for the command in flight";
    EXPECT_EQ(disconnected.load(), 0);
    unblock();
    t.join();
    EXPECT_EQ(disconnected.load(), 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server->SessionCount(), 0u) << "a late command re-created the session";
  }
};

// A device torn down while its reading task is inside the back-end: whatever the command
// pressed is released by the teardown after it, and nothing lands later.
TEST_F(InputServerTest, TeardownMidInjectionLeavesNothingPressed) {
  struct Case {
    std::string name;
    std::string hold;  // the back-end call the reading task is stuck in
    std::vector<uint8_t> msg;
    Strings want;  // every call, in order
  };
  const std::vector<Case> cases = {
      {"key press", "KeyPress", test::Key(30, 1), {"KeyPress 30,1", "KeyPress 30,0"}},
      {"button press", "MouseButton", BtnMsg(1, 1), {"MouseButton 1,1", "MouseButton 1,0"}},
      {"gamepad press",
       "GamepadButton",
       test::GamepadBtnMsg(5, 1),
       {"GamepadButton 5,1", "GamepadButton 5,0"}},
      {"pen touching",
       "PenInput",
       PenMsg(3, 100, 200),
       {"PenInput 3,100,200,0,0,0,0", "PenInput 0,100,200,0,0,0,0"}},
      {"shortcut chord",
       "KeyPress",
       ShortcutMsg({{1, 29}, {1, 46}}),
       {"KeyPress 29,1", "KeyPress 46,1", "KeyPress 46,0", "KeyPress 29,0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    auto dev = Connect();
    backend.Clear();
    backend.Hold(c.hold);
    ASSERT_TRUE(dev->Send(c.msg));
    ASSERT_TRUE(backend.WaitHeld());
    DisconnectWhileStuck([&] { backend.Release(); });
    EXPECT_EQ(Calls(), c.want);
    server->StopListening();
    server.reset();
    disconnected = 0;
  }
}

// A release waiting out its click hold: the teardown waits for it rather than releasing the
// button itself, and the late release does not bring the session back.
TEST_F(InputServerTest, TeardownDuringClickHoldWaitsForTheRelease) {
  LatchClock clock;
  Make(&clock);
  auto dev = Connect();
  backend.Clear();
  dev->Send(BtnMsg(1, 1));
  dev->Send(BtnMsg(1, 0));
  ASSERT_TRUE(clock.WaitSleeper());
  DisconnectWhileStuck([&] { clock.Open(); });
  EXPECT_EQ(Calls(), (Strings{"MouseButton 1,1", "MouseButton 1,0"}));

  // A new connection starts from a fresh session.
  auto again = Connect();
  again->Send(PenMsg(1, 7, 7));
  ASSERT_TRUE(backend.WaitCalls(3));
  EXPECT_EQ(server->SessionCount(), 1u);
  // The reading task of the new connection asks the clock for its deadlines: the server stops
  // before the clock, a local of this test, goes.
  server->StopListening();
  server.reset();
}

TEST_F(InputServerTest, ReplaceScreenGivesConnectedDevicesAWarpAndPinsWhenItCan) {
  test::CaptureStandIn first;  // its pin fails
  test::CaptureStandIn second;
  second.pin_error.reset();
  Make();
  auto dev = Connect();
  dev->Send(PenMsg(1, 1, 1));  // connect's warp: no capture yet, nothing moves
  ASSERT_TRUE(backend.WaitCalls(1));
  backend.Clear();

  server->ReplaceScreen(zorvik::testing::Borrowed(first));
  EXPECT_EQ(first.pins, 1);
  dev->Send(PenMsg(1, 2, 2));
  ASSERT_TRUE(backend.WaitCalls(6));
  EXPECT_EQ(Calls().front(), "MoveMouse -32767,-32767");
  EXPECT_EQ(Calls().back(), "PenInput 1,2,2,0,0,0,0");

  backend.Clear();
  server->ReplaceScreen(zorvik::testing::Borrowed(second));
  EXPECT_EQ(second.pins, 1);
  dev->Send(PenMsg(1, 3, 3));
  ASSERT_TRUE(backend.WaitCalls(1));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(Calls(), (Strings{"PenInput 1,3,3,0,0,0,0"}));  // pinned: no warp

  backend.Clear();
  server->ReplaceScreen(nullptr);
  dev->Send(PenMsg(1, 4, 4));
  ASSERT_TRUE(backend.WaitCalls(1));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(Calls(), (Strings{"PenInput 1,4,4,0,0,0,0"}));
}

// A device that goes during a long shortcut wait: the player ends at once and StopListening
// returns only after it has.
TEST_F(InputServerTest, ShortcutPlayerEndsWithTheDeviceAndThePeriod) {
  Make();
  auto dev = Connect();
  backend.Clear();
  dev->Send(ShortcutMsg({{4, 5000}, {1, 30}}));
  dev->Send(test::Ping(1));
  ASSERT_TRUE(dev->Receive(5s).has_value());  // the SHORTCUT was dispatched
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->Disconnect("a"));
  server->StopListening();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(backend.Calls().empty());
}

}  // namespace
}  // namespace zorvik::server
