// The USB road: the handshake over a socket pair, the link's bursts and back-offs on a manual
// clock, and the whole server with the stand-in usbmux daemon and the device simulator's USB side.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "src/base/base64.h"
#include "src/protocol/messages.h"
#include "src/server/server.h"
#include "src/server/server_testing.h"
#include "src/server/task_group.h"
#include "src/server/usb_link.h"
#include "src/streamer/tile_streamer.h"
#include "testing/borrowed.h"
#include "testing/device_sim/screen_viewer.h"
#include "testing/device_sim/usb_device.h"
#include "testing/device_sim/wire.h"
#include "testing/fake_usbmuxd.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/memory_transport.h"
#include "testing/recording_backend.h"
#include "testing/synthetic_capture.h"
#include "testing/test_images.h"
#include "testing/wait_for.h"

namespace zorvik::server {
namespace {

using namespace std::chrono_literals;
using device_sim::UsbDevice;
using zorvik::testing::FakeUsbmuxd;
using zorvik::testing::LogCapture;

using zorvik::testing::WaitFor;

std::array<uint8_t, 32> PublicHalf(const config::Manager& cfg) {
  auto key = cfg.ServerKey();
  std::array<uint8_t, 32> pub;
  std::copy(key.begin() + 32, key.end(), pub.begin());
  return pub;
}

// A paired device and a configuration that knows it.
struct Paired {
  zorvik::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg;
  device_sim::PairedDevice dev;
  explicit Paired(int64_t max = 3, std::string_view key_override = {}) {
    cfg = test::MakeConfig(dir, {"dtls-only"}, max);
    dev = *device_sim::NewDevice();
    config::Device d;
    d.device_id = dev.id;
    d.name = "phone";
    d.public_key = key_override.empty() ? dev.PublicKeyText() : std::string(key_override);
    EXPECT_TRUE(cfg->AddDevice(d));
  }
};

// ---- The handshake on its own ----

struct HandshakeRun {
  std::shared_ptr<net::SocketStream> server_end;
  std::unique_ptr<UsbDevice> device;
  std::future<Result<UsbAuthed>> result;
};

HandshakeRun StartHandshake(Paired& p, Duration limit = 2s, const device_sim::PairedDevice* as = nullptr) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  HandshakeRun run;
  run.server_end = *net::SocketStream::Adopt(fds[0]);
  run.device = std::make_unique<UsbDevice>(fds[1], as ? *as : p.dev, PublicHalf(*p.cfg));
  run.result = std::async(std::launch::async,
                          [&cfg = *p.cfg, s = run.server_end, limit] {
                            // As the connection's task does: a refusal is logged once.
                            auto r = UsbHandshake(cfg, s, limit);
                            if (!r) LogUsbRefusal(r.error());
                            return r;
                          });
  return run;
}

// What the server did after a refused step: nothing more reached the device.
void ExpectRefused(HandshakeRun& run) {
  ASSERT_EQ(run.result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(run.result.get().has_value());
  (void)run.server_end->Close();  // the caller's part
  EXPECT_TRUE(run.device->ClosedByServer()) << "the server sent more after refusing";
}

TEST(UsbHandshake, AcceptsThePairedDeviceAndProvesTheServerKey) {
  Paired p;
  LogCapture logs;
  auto run = StartHandshake(p);
  ASSERT_TRUE(run.device->Handshake()) << logs.Dump();  // the device checked the server's signature
  auto authed = run.result.get();
  ASSERT_TRUE(authed.has_value());
  EXPECT_EQ(authed->device_id, p.dev.id);
  auto ok = logs.Find("USB device authenticated");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Attr("device_id"), p.dev.id);
  EXPECT_EQ(ok->Attr("transport"), "usb");
}

TEST(UsbHandshake, RefusesBadHellos) {
  struct Case {
    std::string name;
    std::vector<uint8_t> raw;  // bytes as sent
    std::string warn;
    std::string attr, value;
  };
  auto frame = [](std::vector<uint8_t> m) {
    std::vector<uint8_t> f{static_cast<uint8_t>(m.size()), static_cast<uint8_t>(m.size() >> 8)};
    f.insert(f.end(), m.begin(), m.end());
    return f;
  };
  std::vector<uint8_t> hello10 = {33, 10};
  hello10.resize(34, 7);
  const Case cases[] = {
      {"old version", frame(hello10), "USB protocol version mismatch", "got", "10"},
      {"not a hello", frame(device_sim::wire::Ping(5)), "USB expected USB_HELLO, got unexpected opcode",
       "opcode", "0x09"},
      {"short hello", frame({33, 11, 1, 2}), "USB_HELLO parse error", "", ""},
      {"zero frame", {0x00, 0x00}, "USB_HELLO read error", "error", "invalid frame size: 0"},
      {"huge frame", {0x40, 0x9C}, "USB_HELLO read error", "error", "invalid frame size: 40000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Paired p;
    LogCapture logs;
    auto run = StartHandshake(p);
    ASSERT_TRUE(run.device->SendRaw(c.raw));
    ExpectRefused(run);
    auto w = logs.Find(c.warn);
    ASSERT_TRUE(w) << logs.Dump();
    EXPECT_EQ(w->level, log::Level::kWarn);
    if (!c.attr.empty()) {
      EXPECT_EQ(w->Attr(c.attr), c.value);
    }
    if (c.name == "old version") {
      EXPECT_EQ(w->Attr("want"), "11");
    }
  }
}

TEST(UsbHandshake, RefusesDevicesThatCannotProveThemselves) {
  auto other_key = *device_sim::NewDevice();
  auto stranger = *device_sim::NewDevice();
  struct Case {
    std::string name;
    std::string key_override;  // the record's stored key
    bool as_stranger = false;
    bool other_server = false;
    bool swap = false;
    bool other_device_key = false;
    std::string warn;
  };
  const Case cases[] = {
      {"unknown device", "", true, false, false, false, "USB unknown device_id"},
      {"unusable key", "not-a-key!", false, false, false, false, "USB device has an unusable public key"},
      {"other server key", "", false, true, false, false, "USB auth signature rejected"},
      {"swapped nonces", "", false, false, true, false, "USB auth signature rejected"},
      {"other device key", "", false, false, false, true, "USB auth signature rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Paired p(3, c.key_override);
    LogCapture logs;
    auto run = StartHandshake(p, 2s, c.as_stranger ? &stranger : nullptr);
    ASSERT_TRUE(run.device->Send(run.device->Hello()));
    auto challenge = run.device->Receive();
    ASSERT_TRUE(challenge);
    ASSERT_TRUE(run.device->ReadChallenge(*challenge));
    UsbDevice::AuthOptions o;
    std::array<uint8_t, 32> wrong_pub = other_key.public_key;
    if (c.other_server) o.server_public_key = wrong_pub;
    o.swap_nonces = c.swap;
    if (c.other_device_key) o.seed = other_key.seed;
    auto auth = run.device->Auth(o);
    ASSERT_TRUE(auth);
    ASSERT_TRUE(run.device->Send(*auth));
    ExpectRefused(run);  // no USB_AUTH_OK
    auto w = logs.Find(c.warn);
    ASSERT_TRUE(w) << logs.Dump();
    EXPECT_EQ(w->Attr("device"), c.as_stranger ? stranger.id : p.dev.id);
  }
}

TEST(UsbHandshake, RefusesAnotherMessageInPlaceOfAuth) {
  Paired p;
  LogCapture logs;
  auto run = StartHandshake(p);
  ASSERT_TRUE(run.device->Send(run.device->Hello()));
  ASSERT_TRUE(run.device->Receive());
  ASSERT_TRUE(run.device->Send(device_sim::wire::Key(30, 1)));
  ExpectRefused(run);
  auto w = logs.Find("USB expected USB_AUTH, got unexpected opcode");
  ASSERT_TRUE(w) << logs.Dump();
  EXPECT_EQ(w->Attr("opcode"), "0x06");
}

TEST(UsbHandshake, SilentDeviceRunsIntoTheReadLimit) {
  Paired p;
  LogCapture logs;
  const auto t0 = std::chrono::steady_clock::now();
  auto run = StartHandshake(p, 400ms);
  ASSERT_EQ(run.result.wait_for(5s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(run.result.get().has_value());
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 3s);
  auto w = logs.Find("USB_HELLO read error");
  ASSERT_TRUE(w) << logs.Dump();
  EXPECT_NE(w->Attr("error")->find("i/o timeout"), std::string::npos);
  EXPECT_EQ(kUsbAuthTimeout, 5s);
}

TEST(UsbLinkTimings, BackoffDoublesUpToItsCap) {
  const int64_t want[] = {2, 4, 8, 16, 30, 30, 30};
  for (int n = 1; n <= 7; ++n) EXPECT_EQ(UsbBackoff(n, 2s, 30s), std::chrono::seconds(want[n - 1])) << n;
  EXPECT_EQ(UsbBackoff(200, 2s, 30s), 30s);
}

// ---- The link on a manual clock ----

// A manual clock that also tells the test when a new sleep begins and until when, so the test
// can move time to exactly that point and no further.
class SteppingClock final : public Clock {
 public:
  SteadyTime Now() const override { return inner_.Now(); }
  WallTime WallNow() const override { return inner_.WallNow(); }
  Timer Schedule(SteadyTime when, std::function<void()> fn) override {
    return inner_.Schedule(when, std::move(fn));
  }
  bool SleepUntil(SteadyTime when, std::stop_token st) override {
    {
      std::lock_guard lock(mu_);
      ++sleeps_;
      last_until_ = when;
    }
    cv_.notify_all();
    return inner_.SleepUntil(when, std::move(st));
  }
  // Waits for sleep number n (counted from 1) to begin and moves time to its end.
  bool StepSleep(int n, Duration limit = 5s) {
    SteadyTime until;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [&] { return sleeps_ >= n; })) return false;
      until = last_until_;
    }
    if (until > inner_.Now()) inner_.Advance(until - inner_.Now());
    return true;
  }
  void Advance(Duration d) { inner_.Advance(d); }

 private:
  zorvik::testing::ManualClock inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int sleeps_ = 0;
  SteadyTime last_until_{};
};

struct LinkTest : ::testing::Test {
  zorvik::testing::TempDir dir;
  FakeUsbmuxd mux{(dir / "usbmuxd").string()};
  SteppingClock clock;
  std::mutex mu;
  std::vector<Duration> attempts;  // since t0
  SteadyTime t0 = clock.Now();
  std::atomic<int> served = 0;
  TaskGroup tasks;
  Context ctx = Context::WithCancel(Context::Background());
  std::unique_ptr<UsbLink> link;
  bool refuse = true;

  void Start() {
    ASSERT_TRUE(mux.Start());
    UsbOptions o;
    o.paths = {(dir / "usbmuxd").string(), dir.path().string()};
    o.connect = [this](uint64_t number) -> Result<std::shared_ptr<net::Stream>> {
      {
        std::lock_guard lock(mu);
        attempts.push_back(clock.Now() - t0);
      }
      if (refuse) return Fail("usbmux connect: error code 3");
      auto pair = net::SocketPair();
      return std::shared_ptr<net::Stream>(pair->first);
      (void)number;
    };
    link = std::make_unique<UsbLink>(o, clock, [this](std::shared_ptr<net::Stream>) { ++served; });
    tasks.Go([this] { link->Monitor(ctx, [this](std::function<void()> fn) { tasks.Go(std::move(fn)); }); });
    ASSERT_TRUE(mux.WaitForSubscribers(1, 5s));
  }
  void TearDown() override {
    ctx.Cancel();
    tasks.Wait();
  }
  size_t Attempts() {
    std::lock_guard lock(mu);
    return attempts.size();
  }
  // Lets the loop run, ending each of its pauses in turn, until n attempts were made.
  void RunUntilAttempts(size_t n) {
    for (int sleep = 1; Attempts() < n; ++sleep) {
      ASSERT_TRUE(clock.StepSleep(sleep)) << "the loop never paused";
    }
  }
};

TEST_F(LinkTest, RefusedPortIsTriedInBurstsWithBackoff) {
  Start();
  LogCapture logs;
  mux.Attach(7, "udid-7");
  RunUntilAttempts(19);
  std::vector<int64_t> secs;
  {
    std::lock_guard lock(mu);
    for (auto d : attempts) secs.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  secs.resize(19);
  EXPECT_EQ(secs,
            (std::vector<int64_t>{0, 2, 4, 6, 8, 10, 14, 16, 18, 26, 28, 30, 46, 48, 50, 80, 82, 84, 114}));
  EXPECT_GE(logs.Count("USB connect failed after retries"), 6u);
  auto w = logs.Find("USB connect failed");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Attr("attempt"), "1");
  EXPECT_EQ(link->LoopCount(), 1u);

  mux.Detach(7);  // stops the loop at its next test
  ASSERT_TRUE(WaitFor([&] { return link->LoopCount() == 0; }));
}

TEST_F(LinkTest, AShortConnectionWaitsBeforeTheNextAttempt) {
  refuse = false;
  Start();
  LogCapture logs;
  mux.Attach(7, "udid-7");
  RunUntilAttempts(3);
  std::lock_guard lock(mu);
  EXPECT_EQ(attempts[0], 0s);
  EXPECT_EQ(attempts[1], 2s);
  EXPECT_EQ(attempts[2], 4s);
  EXPECT_GE(logs.Count("USB connection died quickly, waiting before reconnect"), 2u);
  EXPECT_GE(served.load(), 2);
}

TEST_F(LinkTest, NonUsbDevicesAreIgnoredAndASecondAttachReplacesTheLoop) {
  Start();
  LogCapture logs;
  mux.Attach(5, "udid-wifi", "Network");
  mux.Attach(7, "udid-7");
  mux.Attach(8, "udid-7");  // the same device again, with a new number
  ASSERT_TRUE(WaitFor([&] { return logs.Count("USB device attached") == 2; }));
  EXPECT_EQ(logs.Count("ignoring non-USB device"), 1u);
  EXPECT_EQ(link->LoopCount(), 1u);
  mux.Detach(7);  // the old number no longer names the device
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(link->LoopCount(), 1u);
  mux.Detach(8);
  ASSERT_TRUE(WaitFor([&] { return link->LoopCount() == 0; }));
}

TEST_F(LinkTest, LostSubscriptionsBackOffWhileTheyStayShort) {
  Start();
  LogCapture logs;
  auto delays = [&] {
    std::vector<std::string> out;
    for (const auto& r : logs.Records()) {
      if (r.msg == "USB: retrying usbmuxd listener") out.push_back(*r.Attr("delay"));
    }
    return out;
  };
  int sleep = 0;
  // Each loss right after subscribing doubles the pause; a subscription that lasted resets it.
  for (Duration lasted : {Duration(0), Duration(0), Duration(3s), Duration(0)}) {
    clock.Advance(lasted);
    ASSERT_TRUE(mux.WaitForSubscribers(1, 5s));
    mux.Stop();
    ASSERT_TRUE(mux.Start());
    ASSERT_TRUE(clock.StepSleep(++sleep));
    ASSERT_TRUE(WaitFor([&] { return mux.Subscribers() == 1; })) << logs.Dump();
  }
  EXPECT_EQ(delays(), (std::vector<std::string>{"2s", "4s", "2s", "4s"}));
  EXPECT_EQ(logs.Count("usbmuxd listener lost, reconnecting"), 4u);
}

TEST(UsbLinkUnavailable, UnwatchableDirectoryLeavesUsbOff) {
  zorvik::testing::TempDir dir;
  UsbOptions o;
  o.paths = {(dir / "gone" / "usbmuxd").string(), (dir / "gone").string()};
  UsbLink link(o, RealClock(), [](std::shared_ptr<net::Stream>) {});
  LogCapture logs;
  auto ctx = Context::WithCancel(Context::Background());
  link.Monitor(ctx, [](std::function<void()>) { FAIL() << "no task expected"; });
  EXPECT_EQ(logs.Count("USB: waiting for usbmuxd (plug in an iOS device to activate)"), 1u);
  auto info = logs.Find("USB support unavailable");
  ASSERT_TRUE(info) << logs.Dump();
  EXPECT_EQ(info->level, log::Level::kInfo);
}

// ---- The whole server ----

struct UsbServerTest : ::testing::Test {
  std::unique_ptr<Paired> p;
  zorvik::testing::RecordingBackend backend;
  zorvik::testing::MemoryNetwork net;
  std::unique_ptr<FakeUsbmuxd> mux;
  std::mutex mu;
  std::vector<std::string> events;
  std::unique_ptr<Server> server;
  streamer::Factory* streams = nullptr;  // set before Make for a streaming server

  void Make(int64_t max = 3) {
    p = std::make_unique<Paired>(max);
    mux = std::make_unique<FakeUsbmuxd>((p->dir / "usbmuxd").string());
    ASSERT_TRUE(mux->Start());
    EventCallbacks ev;
    ev.OnDeviceConnected = [this](std::string_view d) { Note("connected", d); };
    ev.OnDeviceDisconnected = [this](std::string_view d) { Note("disconnected", d); };
    Options o;
    o.transport = net.Factory();
    o.usb.paths = {(p->dir / "usbmuxd").string(), p->dir.path().string()};
    o.usb.retry_interval = 50ms;
    o.streams = streams;
    server = Server::New(*p->cfg, &backend, nullptr, nullptr, ev, o);
    ASSERT_TRUE(server->StartListening(0));
    ASSERT_TRUE(mux->WaitForSubscribers(1, 5s));
  }
  void TearDown() override {
    if (server) server->StopListening();
    server.reset();
  }
  void Note(const char* what, std::string_view d) {
    std::lock_guard lock(mu);
    events.push_back(std::string(what) + " " + std::string(d));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  size_t Count(const std::string& e) {
    auto all = Events();
    return std::count(all.begin(), all.end(), e);
  }
  // Attaches the device and runs its handshake over the daemon's tunnel; SERVER_CAPS checked.
  std::unique_ptr<UsbDevice> Plug(uint64_t number) {
    mux->Attach(number, "udid-" + std::to_string(number));
    auto fd = mux->TakeTunnel(5s);
    EXPECT_TRUE(fd) << "no tunnel";
    if (!fd) return nullptr;
    auto dev = std::make_unique<UsbDevice>(*fd, p->dev, PublicHalf(*p->cfg));
    auto hs = dev->Handshake();
    EXPECT_TRUE(hs) << (hs ? "" : hs.error().Text());
    auto caps = dev->Receive();
    EXPECT_TRUE(caps);
    if (caps) {
      EXPECT_EQ(*caps, protocol::EncodeServerCaps(1, "linux"));
    }
    return dev;
  }
};

TEST_F(UsbServerTest, PluggedDeviceIsServedUntilDetached) {
  Make();
  LogCapture logs;
  auto dev = Plug(7);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(WaitFor([&] { return Count("connected " + p->dev.id) == 1; }));
  auto snap = server->Device(p->dev.id);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->via_usb);

  ASSERT_TRUE(dev->Send(device_sim::wire::Key(30, 1)));
  ASSERT_TRUE(dev->Send(device_sim::wire::Ping(42)));
  auto pong = dev->Receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, protocol::EncodePong(42));
  ASSERT_TRUE(backend.WaitCalls(1));
  EXPECT_EQ(backend.Ops().front(), "KeyPress");

  auto reqs = mux->Requests();
  auto connect =
      std::find_if(reqs.begin(), reqs.end(), [](auto& r) { return r.fields["MessageType"] == "Connect"; });
  ASSERT_NE(connect, reqs.end());
  EXPECT_EQ(connect->fields["DeviceID"], "7");
  EXPECT_EQ(connect->fields["PortNumber"], "23825");

  mux->Detach(7);
  EXPECT_TRUE(dev->ClosedByServer(5s));
  ASSERT_TRUE(WaitFor([&] { return Count("disconnected " + p->dev.id) == 1; }));
  auto closing = logs.Find("closing USB connection");
  ASSERT_TRUE(closing) << logs.Dump();
  EXPECT_EQ(closing->Attr("device_id"), p->dev.id);
  EXPECT_EQ(closing->Attr("udid"), "udid-7");
  EXPECT_FALSE(server->Device(p->dev.id));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(mux->ConnectRequests(), 1u) << "a detached device is not reconnected";
}

TEST_F(UsbServerTest, UsbTakesOverADtlsConnectionWithoutATeardown) {
  Make();
  auto dtls = net.Connect(p->dev.id);
  ASSERT_TRUE(dtls->Send(test::Version()));
  ASSERT_TRUE(dtls->Receive(5s));  // greeted over DTLS
  auto dev = Plug(7);
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dtls->WaitClosedByServer());
  ASSERT_TRUE(WaitFor([&] { return Count("connected " + p->dev.id) == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Count("disconnected " + p->dev.id), 0u);
  EXPECT_TRUE(server->Device(p->dev.id)->via_usb);
  // Still served over USB.
  ASSERT_TRUE(dev->Send(device_sim::wire::Ping(1)));
  EXPECT_TRUE(dev->Receive());
}

TEST_F(UsbServerTest, UsbIsNeverRefusedByTheLimitButCountsAgainstIt) {
  Make(/*max=*/1);
  LogCapture logs;
  auto dev = Plug(7);  // the only slot, over USB
  ASSERT_TRUE(dev);
  ASSERT_TRUE(WaitFor([&] { return server->Device(p->dev.id).has_value(); }));
  auto dtls = net.Connect("dtls-only");
  ASSERT_TRUE(dtls->Send(test::Version()));
  EXPECT_TRUE(dtls->WaitClosedByServer());
  EXPECT_TRUE(logs.Find("DTLS connection limit reached, rejecting")) << logs.Dump();
}

TEST_F(UsbServerTest, LosingTheDaemonDropsUsbDevicesAndResubscribes) {
  Make();
  LogCapture logs;
  auto dev = Plug(7);
  ASSERT_TRUE(dev);
  mux->Stop();
  EXPECT_TRUE(dev->ClosedByServer(5s));
  ASSERT_TRUE(WaitFor([&] { return Count("disconnected " + p->dev.id) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return logs.Count("usbmuxd listener lost, reconnecting") == 1; }));

  ASSERT_TRUE(mux->Start());  // the daemon comes back, and so does the device
  ASSERT_TRUE(mux->WaitForSubscribers(1, 10s)) << logs.Dump();
  auto again = Plug(9);
  ASSERT_TRUE(again);
  ASSERT_TRUE(WaitFor([&] { return Count("connected " + p->dev.id) == 2; }));
}

TEST_F(UsbServerTest, StopListeningEndsTheMonitorAndTearsTheDeviceDownOnce) {
  Make();
  auto dev = Plug(7);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(WaitFor([&] { return Count("connected " + p->dev.id) == 1; }));
  server->StopListening();
  EXPECT_TRUE(dev->ClosedByServer(5s));
  EXPECT_EQ(Count("disconnected " + p->dev.id), 1u);
  EXPECT_EQ(mux->Subscribers(), 0u);
}

// Streaming over USB: fragments as large as a USB message allows, and a second USB connection of
// the device that takes over keeps what the device holds, so only changes come again.
TEST_F(UsbServerTest, AUsbReconnectKeepsTheDevicesTilesAndUsesLargeFragments) {
  auto factory = streamer::NewStreamFactory();
  streams = factory.get();
  zorvik::testing::SyntheticCapture screen(700, 500);
  const auto text = streamer::testimages::TextStrokes(700, 500, 4);
  screen.Draw(0, 0, 700, 500, text.Packed());
  Make();
  server->ReplaceScreen(zorvik::testing::Borrowed(screen));
  auto first = Plug(7);
  ASSERT_TRUE(first);
  auto over = [](UsbDevice& d) {
    return device_sim::ScreenViewer::Link{[&d](std::span<const uint8_t> m) { return d.Send(m); },
                                          [&d](Duration limit) { return d.Receive(limit); }};
  };
  device_sim::ScreenViewer view(over(*first), device_sim::wire::Watch(0, 0, 0, 0, 6, 4, 1));
  ASSERT_TRUE(view.Start());
  // The screen changes only by this test's own drawing, so the picture the canvas must show is
  // taken once after each change. Taken again after every message (a 1.4 MB copy), it cost a
  // ThreadSanitizer build up to 0.15 s a message: the device then read so slowly that the
  // server's frame writes stayed blocked past the USB link's 2 s write limit, which dropped the
  // link, and the test waited in vain.
  std::vector<uint8_t> want = screen.Pixels();
  auto painted = [&] { return view.decoder().CanvasAt(0).bgra == want; };
  // Slow builds stream slowly: the waits end as soon as their condition holds.
  constexpr auto kLimit = 120s;
  ASSERT_TRUE(view.PumpUntil([&] { return painted() && view.FramesEnded(); }, kLimit));
  EXPECT_EQ(view.decoded().size(), 24u);
  EXPECT_GT(view.stats().largest_fragment, 1198u) << "a DTLS-sized fragment cap on USB";
  EXPECT_LE(view.stats().largest_fragment, 32753u);
  for (const auto& d : view.decoded()) EXPECT_EQ(d.fragments, 1) << "text tiles fit one USB message";

  // The same device over a second USB connection: the first is closed, the streamer rebound.
  auto second = Plug(8);
  ASSERT_TRUE(second);
  // Only answers to the viewer's pings can still be on their way to the first connection.
  auto closed = [](UsbDevice& d) {
    for (;;) {
      auto m = d.Receive(5s);
      if (!m) return m.error().Is(kEof);
    }
  };
  EXPECT_TRUE(closed(*first));
  view.Reconnected(over(*second));
  const size_t before = view.decoded().size();
  // A loaded machine can answer the first WATCH late, and the viewer then asks for everything
  // once; the reconnect itself must not need that.
  const size_t refreshes_before = view.stats().full_refreshes;
  screen.Paint({10, 10, 100, 100}, 0xFF102030u);  // inside tile (0,0)
  want = screen.Pixels();
  ASSERT_TRUE(view.PumpUntil([&] { return painted() && view.FramesEnded(); }, kLimit));
  EXPECT_EQ(view.decoded().size() - before, 1u) << "only the changed tile comes again";
  EXPECT_EQ(view.stats().full_refreshes, refreshes_before);
  // The server captures the screen and uses the factory until it stops: both outlive it.
  server->StopListening();
  server.reset();
}

}  // namespace
}  // namespace zorvik::server
