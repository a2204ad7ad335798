// The active window end to end on a Sway desktop: window::New picks the Sway back-end from the
// environment (SWAYSOCK naming a scripted i3-IPC stand-in), and a device simulator in pencil mode
// hears over loopback DTLS of the focus events the stand-in sends.
#include <gtest/gtest.h>

#include "src/base/env.h"
#include "src/protocol/messages.h"
#include "src/server/server.h"
#include "src/server/server_testing.h"
#include "src/window/package_tools_testing.h"
#include "src/window/watch_testing.h"
#include "src/window/window.h"
#include "testing/compositor_ipc.h"
#include "testing/device_sim/device_sim.h"
#include "testing/paired_sim.h"
#include "testing/recording_backend.h"

namespace zorvik::server {
namespace {

using namespace std::chrono_literals;
using device_sim::DeviceSim;
namespace wire = device_sim::wire;
using Bytes = std::vector<uint8_t>;

struct WindowSwayE2e : ::testing::Test {
  zorvik::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg = test::MakeConfig(dir, {}, 3);
  window::PackageToolStandIns tools;
  zorvik::testing::SwayIpcStandIn sway{dir / "sway-ipc.sock"};
  zorvik::testing::RecordingBackend backend;
  std::unique_ptr<window::Backend> window;
  std::unique_ptr<Server> server;

  void SetUp() override {
    tools.Answer("flatpak", "1.3.2\n");
    sway.SetTree(R"({"nodes":[{"nodes":[{"focused":true,"app_id":"org.inkscape.Inkscape","name":"drawing.svg"}]}]})");
    window = window::NewForSession({{std::string(env::kSwaySock), sway.Path().string()}});

    Options options;
    options.usb.disabled = true;
    server = Server::New(*cfg, &backend, nullptr, window.get(), {}, options);
    ASSERT_TRUE(server->StartListening(0));
  }
  void TearDown() override {
    if (server) server->StopListening();
    server.reset();
  }
  // Waits for the device's next ACTIVE_WINDOW message equal to `want`, skipping others.
  static bool ReceiveActive(DeviceSim& sim, const Bytes& want) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto m = sim.Receive(1s);
      if (m && *m == want) return true;
    }
    return false;
  }
};

TEST_F(WindowSwayE2e, ADeviceInPencilModeHearsOfTheCompositorsFocusEvents) {
  auto sim = zorvik::testing::PairNewSim(*cfg, server->Port(), "127.0.0.1");
  ASSERT_TRUE(sim);
  ASSERT_TRUE(sim->KeyExchange());
  auto hs = sim->Handshake();
  ASSERT_TRUE(hs) << hs.error().Text();
  ASSERT_TRUE(sim->Send(wire::Version()));
  auto caps = sim->Receive(5s);
  ASSERT_TRUE(caps && wire::ParseServerCaps(*caps));

  ASSERT_TRUE(sim->Send(wire::ModeSwitch(protocol::kModePencil)));
  ASSERT_TRUE(ReceiveActive(*sim, protocol::EncodeActiveWindow("drawing.svg", "org.inkscape.Inkscape", "1.3.2", "linux")));
  ASSERT_TRUE(sway.WaitSubscriptions(1));
  sway.SendEvent(R"({"change":"focus","container":{"app_id":"org.inkscape.Inkscape","name":"other.svg"}})");
  ASSERT_TRUE(ReceiveActive(*sim, protocol::EncodeActiveWindow("other.svg", "org.inkscape.Inkscape", "1.3.2", "linux")));
  // The version was looked up once for the application.
  EXPECT_EQ(tools.Calls(), std::vector<std::string>{"flatpak info --show-version org.inkscape.Inkscape"});
}

}  // namespace
}  // namespace zorvik::server
