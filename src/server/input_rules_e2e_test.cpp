// The input rules end to end: the device simulator drives the server over loopback DTLS on the
// shared UDP port.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "src/server/input_rules_testing.h"
#include "src/server/server.h"
#include "testing/device_sim/device_sim.h"
#include "testing/log_capture.h"
#include "testing/paired_sim.h"
#include "testing/recording_backend.h"

namespace zorvik::server {
namespace {

using namespace std::chrono_literals;
using device_sim::DeviceSim;
using Strings = std::vector<std::string>;
namespace wire = device_sim::wire;

// Fixture for the real server listening on loopback, with a recording back-end. Make starts the
// server; Connected pairs a new simulated device, runs the key exchange, the handshake and
// VERSION, and consumes the reply.
struct InputE2eTest : ::testing::Test {
  zorvik::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg = test::MakeConfig(dir, {}, 3);
  zorvik::testing::RecordingBackend backend;
  std::unique_ptr<Server> server;
  // Bumped from the server's disconnect callback and polled by the test thread through WaitFor.
  std::atomic<int> disconnected = 0;

  void Make(Options options = {}) {
    EventCallbacks ev;
    ev.OnDeviceDisconnected = [this](std::string_view) { ++disconnected; };
    server = Server::New(*cfg, &backend, nullptr, nullptr, ev, options);
    ASSERT_TRUE(server->StartListening(0));
  }
  void TearDown() override {
    // Guarded because a test may fail before Make has built the server.
    if (server) server->StopListening();
  }
  std::unique_ptr<DeviceSim> Connected() {
    auto sim = zorvik::testing::PairNewSim(*cfg, server->Port(), "127.0.9.1");
    if (!sim) return nullptr;
    EXPECT_TRUE(sim->KeyExchange());
    auto hs = sim->Handshake();
    EXPECT_TRUE(hs) << hs.error().Text();
    EXPECT_TRUE(sim->Send(wire::Version()));
    // The reply is read here so that a test's next Receive gets the answer to its own message,
    // e.g. the PONG in the shortcut test.
    EXPECT_TRUE(sim->Receive(5s).has_value());  // SERVER_CAPS
    return sim;
  }
  Strings Calls() {
    Strings out;
    for (const auto& c : backend.Calls()) {
      std::string t = c.op;
      // Formats a call as op, a space, then the arguments joined by commas: op "KeyPress" with
      // args {30, 1} becomes "KeyPress 30,1".
      for (size_t i = 0; i < c.args.size(); ++i) t += (i == 0 ? " " : ",") + std::to_string(c.args[i]);
      out.push_back(t);
    }
    return out;
  }
};

TEST_F(InputE2eTest, TipLiftLandsWhereTheTipLastTouched) {
  Make();
  auto sim = Connected();
  ASSERT_TRUE(sim);
  ASSERT_TRUE(sim->Send(test::PenMsg(3, 100, 100, 800)));
  ASSERT_TRUE(sim->Send(test::PenMsg(3, 200, 200, 900)));
  // The flags-1 sample reports 300,300, yet the back-end gets it at 200,200 with pressure 0: the
  // last point of the flags-3 samples.
  ASSERT_TRUE(sim->Send(test::PenMsg(1, 300, 300)));
  ASSERT_TRUE(backend.WaitCalls(3));
  EXPECT_EQ(Calls(), (Strings{"PenInput 3,100,100,800,0,0,0", "PenInput 3,200,200,900,0,0,0",
                              "PenInput 1,200,200,0,0,0,0"}));
}

TEST_F(InputE2eTest, HeldKeysAndButtonAreReleasedAtIdleTimeout) {
  Options options;
  // With no traffic after the three presses, the server drops the session once 400 ms have passed.
  options.idle_timeout = 400ms;
  Make(options);
  auto sim = Connected();
  ASSERT_TRUE(sim);
  ASSERT_TRUE(sim->Send(test::Key(30, 1)));
  ASSERT_TRUE(sim->Send(test::Key(48, 1)));
  ASSERT_TRUE(sim->Send(test::BtnMsg(1, 1)));
  ASSERT_TRUE(backend.WaitCalls(3));
  ASSERT_TRUE(test::WaitFor([&] { return disconnected.load() == 1; }));
  // Keys are released newest first (48 before 30), and the button after the keys.
  EXPECT_EQ(Calls(), (Strings{"KeyPress 30,1", "KeyPress 48,1", "MouseButton 1,1", "KeyPress 48,0",
                              "KeyPress 30,0", "MouseButton 1,0"}));
  EXPECT_EQ(server->SessionCount(), 0u);
}

TEST_F(InputE2eTest, DisconnectDuringAShortcutWaitEndsThePlayerAtOnce) {
  Make();
  auto sim = Connected();
  ASSERT_TRUE(sim);
  // Only the chord before the 5000 step plays at once; the chord after it must never reach the
  // back-end.
  ASSERT_TRUE(sim->Send(test::ShortcutMsg({{1, 29}, {3, 0}, {4, 5000}, {1, 30}})));
  ASSERT_TRUE(sim->Send(test::Ping(5)));
  ASSERT_TRUE(sim->Receive(5s).has_value());  // PONG: the SHORTCUT was handled before it
  EXPECT_EQ(Calls(), (Strings{"KeyPress 29,1", "KeyPress 29,0"}));  // the first chord, at once
  auto start = std::chrono::steady_clock::now();
  sim->CloseDtls(true);
  ASSERT_TRUE(test::WaitFor([&] { return disconnected.load() == 1; }));
  server->StopListening();  // returns once the player has ended
  // Finishing well under the 5000 step shows the wait was cut short, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Gives any late step time to land before the last check.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Calls(), (Strings{"KeyPress 29,1", "KeyPress 29,0"}));
}

}  // namespace
}  // namespace zorvik::server
