// Commands sent over USB reach the real uinput back-end (under the fake_uinput shim): the whole
// road from the stand-in usbmux daemon's tunnel to the virtual devices' events.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <thread>

#include "src/input/uinput/uinput.h"
#include "src/server/server.h"
#include "src/server/server_testing.h"
#include "testing/device_sim/usb_device.h"
#include "testing/device_sim/wire.h"
#include "testing/fake_usbmuxd.h"
#include "testing/memory_transport.h"
#include "testing/uinput_events.h"

namespace zorvik::server {
namespace {

using namespace std::chrono_literals;
using input::uinput::test::Ev;
using input::uinput::test::kKeyboard;
using input::uinput::test::kMouse;
using input::uinput::test::Syn;

// Registers a paired device, builds the uinput back-end under the shim, and starts the server with
// the fake usbmux daemon, so that attaching a device yields a tunnel to the server's USB port.
TEST(UsbUinputTest, KeysAndMovesSentOverUsbReachTheVirtualDevices) {
  zorvik::testing::FakeUinput shim;
  zorvik::testing::TempDir dir;
  auto cfg = test::MakeConfig(dir, {});
  auto dev = *device_sim::NewDevice();
  config::Device record;
  record.device_id = dev.id;
  record.name = "phone";
  record.public_key = dev.PublicKeyText();
  ASSERT_TRUE(cfg->AddDevice(record));
  auto backend = input::uinput::New();
  ASSERT_TRUE(backend) << backend.error().Text();
  shim.Start();

  zorvik::testing::FakeUsbmuxd mux((dir / "usbmuxd").string());
  ASSERT_TRUE(mux.Start());
  zorvik::testing::MemoryNetwork net;
  Options o;
  o.transport = net.Factory();
  o.usb.paths = {(dir / "usbmuxd").string(), dir.path().string()};
  auto server = Server::New(*cfg, backend->get(), nullptr, nullptr, {}, o);
  ASSERT_TRUE(server->StartListening(0));
  ASSERT_TRUE(mux.WaitForSubscribers(1, 5s));

  mux.Attach(3, "udid-3");
  auto fd = mux.TakeTunnel(5s);
  ASSERT_TRUE(fd);
  // The public key is the second 32 bytes of the server key; the device checks the server's
  // handshake signature against it.
  auto key = cfg->ServerKey();
  std::array<uint8_t, 32> pub;
  std::copy(key.begin() + 32, key.end(), pub.begin());
  device_sim::UsbDevice usb(*fd, dev, pub);
  ASSERT_TRUE(usb.Handshake());
  ASSERT_TRUE(usb.Receive());  // SERVER_CAPS
  ASSERT_TRUE(usb.Send(device_sim::wire::Key(KEY_A, 1)));
  ASSERT_TRUE(usb.Send(device_sim::wire::Key(KEY_A, 0)));
  ASSERT_TRUE(usb.Send(device_sim::wire::Move(5, -3)));
  ASSERT_TRUE(usb.Send(device_sim::wire::Ping(1)));
  ASSERT_TRUE(usb.Receive());  // PONG: every command before it has been injected

  auto written = input::uinput::test::Written(shim.Calls());
  // Press and release must appear as one contiguous run, each followed by its sync, so std::search
  // is used rather than separate finds.
  const std::vector<std::string> keys = {Ev(kKeyboard, EV_KEY, KEY_A, 1), Syn(kKeyboard),
                                         Ev(kKeyboard, EV_KEY, KEY_A, 0), Syn(kKeyboard)};
  EXPECT_NE(std::search(written.begin(), written.end(), keys.begin(), keys.end()), written.end())
      << ::testing::PrintToString(written);
  // The two relative axes are only checked to be present, each on its own, without requiring an
  // order.
  EXPECT_NE(std::find(written.begin(), written.end(), Ev(kMouse, EV_REL, REL_X, 5)), written.end());
  EXPECT_NE(std::find(written.begin(), written.end(), Ev(kMouse, EV_REL, REL_Y, -3)), written.end());

  // The server is stopped and destroyed before the back-end is closed, since it was given the
  // back-end's raw pointer.
  server->StopListening();
  server.reset();
  (void)(*backend)->Close();
}

}  // namespace
}  // namespace zorvik::server
