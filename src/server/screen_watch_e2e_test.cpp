// Screen watches and active-window reports end to end: device simulators over loopback DTLS
// against the server, with stand-ins for the streaming subsystem and the window back-end.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "src/protocol/messages.h"
#include "src/server/server.h"
#include "src/server/test_util.h"
#include "testing/desktop_standins.h"
#include "testing/device_sim/device_sim.h"
#include "testing/recording_backend.h"
#include "testing/recording_streamer.h"
#include "testing/wait_for.h"
#include "testing/paired_sim.h"

namespace zorvik::server {
namespace {

using namespace std::chrono_literals;
using device_sim::DeviceSim;
namespace wire = device_sim::wire;
using Bytes = std::vector<uint8_t>;

using zorvik::testing::WaitFor;

struct ScreenWatchE2e : ::testing::Test {
  zorvik::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg = test::MakeConfig(dir, {}, 3);
  zorvik::testing::RecordingBackend backend;
  zorvik::testing::RecordingStreams streams;
  zorvik::testing::CaptureWithAbilities capture;
  zorvik::testing::ScriptedWindow window;
  std::unique_ptr<Server> server;
  int sources = 0;

  void SetUp() override {
    Options options;
    options.streams = &streams;
    options.usb.disabled = true;
    server = Server::New(*cfg, &backend, nullptr, &window, {}, options);
    ASSERT_TRUE(server->StartListening(0));
  }
  void TearDown() override {
    if (server) server->StopListening();
  }
  std::unique_ptr<DeviceSim> NewSim() {
    return zorvik::testing::PairNewSim(*cfg, server->Port(), fmt::format("127.0.{}.1", ++sources));
  }
  void Connect(DeviceSim& sim) {
    ASSERT_TRUE(sim.KeyExchange());
    auto hs = sim.Handshake();
    ASSERT_TRUE(hs) << hs.error().Text();
    ASSERT_TRUE(sim.Send(wire::Version()));
    auto caps = sim.Receive(5s);
    ASSERT_TRUE(caps) << caps.error().Text();
    ASSERT_TRUE(wire::ParseServerCaps(*caps));
  }
  Bytes Next(DeviceSim& sim) {
    auto m = sim.Receive(5s);
    EXPECT_TRUE(m) << (m ? "" : m.error().Text());
    return m ? *m : Bytes{};
  }
};

TEST_F(ScreenWatchE2e, WatchAckReannouncedScreenConfigAndActiveWindowToTwoDevices) {
  auto a = NewSim();
  auto b = NewSim();
  Connect(*a);
  Connect(*b);

  // Parked before capture, acknowledged at once.
  ASSERT_TRUE(a->Send(wire::Watch(0, 2, 1, 1, 8, 6, 41)));
  EXPECT_EQ(Next(*a), protocol::EncodeWatchAck(0, 41));
  server->ReplaceScreen(&capture);
  ASSERT_TRUE(WaitFor([&] { return streams.StreamerCount() == 1; }));
  auto s = streams.Streamer(0);
  EXPECT_TRUE(s->Called("Watch 0 2 1 1 8 6"));
  s->SeeFrame();

  // The same WATCH again: the screen configuration, then the acknowledgement.
  ASSERT_TRUE(a->Send(wire::Watch(0, 2, 1, 1, 8, 6, 41)));
  EXPECT_EQ(Next(*a), s->screen_config);
  EXPECT_EQ(Next(*a), protocol::EncodeWatchAck(0, 41));

  // Pencil mode starts the watcher; a window change reaches both devices.
  ASSERT_TRUE(a->Send(wire::ModeSwitch(protocol::kModePencil)));
  ASSERT_TRUE(window.WaitState(true, 1));
  ASSERT_TRUE(window.Emit({"Drawing", "org.kde.krita", "5.2", 0}));
  Bytes active = protocol::EncodeActiveWindow("Drawing", "org.kde.krita", "5.2", "linux");
  EXPECT_EQ(Next(*a), active);
  EXPECT_EQ(Next(*b), active);

  // A device connecting now gets the remembered window right after SERVER_CAPS.
  auto c = NewSim();
  Connect(*c);
  EXPECT_EQ(Next(*c), active);

  // Stopping the listener waits for the watcher.
  server->StopListening();
  EXPECT_FALSE(window.Running());
  EXPECT_TRUE(s->Called("Stop"));
}

}  // namespace
}  // namespace zorvik::server
