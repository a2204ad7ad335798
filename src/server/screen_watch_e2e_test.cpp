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
#include "src/streamer/tile_streamer.h"
#include "testing/device_sim/tile_decoder.h"
#include "testing/synthetic_capture.h"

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
    auto kx = sim.KeyExchange();
    ASSERT_TRUE(kx) << kx.error().Text();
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

// The real stream factory: a WATCH brings SCREEN_CONFIG, tiles and frame ends that paint the
// screen on the device, and a change on screen reaches it.
TEST_F(ScreenWatchE2e, TheRealFactoryStreamsTheScreen) {
  server->StopListening();
  auto factory = streamer::NewStreamFactory();
  zorvik::testing::SyntheticCapture screen(700, 500);
  screen.Paint({0, 0, 700, 500}, 0xFF405060u);
  screen.Paint({200, 150, 90, 60}, 0xFF000000u);
  Options options;
  options.streams = factory.get();
  options.usb.disabled = true;
  server = Server::New(*cfg, &backend, nullptr, &window, {}, options);
  ASSERT_TRUE(server->StartListening(0));
  server->ReplaceScreen(&screen);
  auto a = NewSim();
  Connect(*a);
  ASSERT_TRUE(a->Send(wire::Watch(0, 0, 0, 0, 6, 4, 1)));
  EXPECT_EQ(Next(*a), protocol::EncodeWatchAck(0, 1));

  device_sim::TileDecoder dec;
  // Takes tile messages until `frames` frame ends came.
  auto receive = [&](size_t frames) {
    size_t ends = 0;
    while (ends < frames) {
      Bytes m = Next(*a);
      if (m.empty()) return false;
      if (m[0] != protocol::kOpcodeScreenConfig && m[0] != protocol::kOpcodeScreenTile &&
          m[0] != protocol::kOpcodeFrameEnd) {
        continue;
      }
      auto r = dec.Receive(m);
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      ends += dec.TakeFrameEnds().size();
    }
    return true;
  };
  ASSERT_TRUE(receive(1));
  ASSERT_TRUE(dec.Config().has_value());
  EXPECT_EQ(dec.Config()->width, 700);
  EXPECT_EQ(dec.Config()->height, 500);
  EXPECT_EQ(dec.CanvasAt(0).bgra, screen.Pixels());

  screen.Paint({650, 450, 50, 50}, 0xFFFFFFFFu);
  ASSERT_TRUE(receive(1));
  EXPECT_EQ(dec.CanvasAt(0).bgra, screen.Pixels());

  // A DTLS reconnect keeps no tile cache: after the new WATCH every tile comes again. The device
  // reconnects from the same socket, with records of the old session possibly still arriving.
  a->CloseDtls(true);
  ASSERT_TRUE(WaitFor([&] { return server->SessionCount() == 0; }));
  Connect(*a);
  dec.ConnectionChanged();
  dec.TakeDecoded();
  ASSERT_TRUE(a->Send(wire::Watch(0, 0, 0, 0, 6, 4, 2)));
  ASSERT_TRUE(receive(1));
  EXPECT_EQ(dec.TakeDecoded().size(), 24u);
  EXPECT_EQ(dec.CanvasAt(0).bgra, screen.Pixels());
  server->StopListening();
}

}  // namespace
}  // namespace zorvik::server
