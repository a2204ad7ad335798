// The server's lifecycle and its device connections, over the in-memory transport on a real UDP
// port.
#include "src/server/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "src/base/base64.h"
#include "src/base/text.h"
#include "src/protocol/messages.h"
#include "src/server/server_testing.h"
#include "testing/log_capture.h"
#include "testing/memory_transport.h"
#include "testing/recording_backend.h"
#include "testing/wait_for.h"

namespace zorvik::server {
namespace {

using namespace std::chrono_literals;
using test::Msg;
using zorvik::testing::LogCapture;
using zorvik::testing::MemoryDevice;

using zorvik::testing::WaitFor;

// Window back-end that only counts its Close calls, so a test can check that repeated server Close
// calls close it exactly once.
class CountingWindow : public window::Backend {
 public:
  Status Close() override {
    ++closed;
    return {};
  }
  std::atomic<int> closed = 0;
};

// One recorded callback with the thread it ran on and when, so tests can check which thread tore a
// device down and that the disconnected callback came after the last back-end call.
struct Event {
  std::string what;
  std::string device;
  std::thread::id thread;
  SteadyTime at;
};

// Make must run before the server is used; every connection goes through the in-memory network
// net, and callbacks are collected in events under mu.
struct ServerTest : ::testing::Test {
  zorvik::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg;
  zorvik::testing::RecordingBackend backend;
  zorvik::testing::MemoryNetwork net;
  CountingWindow window;
  std::mutex mu;
  std::vector<Event> events;
  // Optional hook run inside the connected callback before the event is noted, letting a test
  // inspect the server or stall the callback.
  std::function<void(std::string_view)> on_connected_extra;
  std::unique_ptr<Server> server;

  // Builds a config with the given paired devices and connection limit, routes both callbacks into
  // Note, and builds the server over the fixture's recording back-end and counting window.
  void Make(std::vector<std::string> devices = {"a", "b", "c"}, int64_t max = 3, Options options = {}) {
    cfg = test::MakeConfig(dir, std::move(devices), max);
    EventCallbacks ev;
    ev.OnDeviceConnected = [this](std::string_view d) {
      if (on_connected_extra) on_connected_extra(d);
      Note("connected", d);
    };
    ev.OnDeviceDisconnected = [this](std::string_view d) { Note("disconnected", d); };
    // The caller's transport is always overridden, so every test talks through net.
    options.transport = net.Factory();
    server = Server::New(*cfg, &backend, nullptr, &window, ev, options);
  }
  void TearDown() override {
    // Stopping before reset lets running connection tasks wind down and fire their disconnected
    // callbacks into events while the server still exists.
    if (server) server->StopListening();
    server.reset();
  }
  // Locked because callbacks arrive both from the server's connection tasks and from the thread
  // that called Disconnect.
  void Note(std::string what, std::string_view d) {
    std::lock_guard lock(mu);
    events.push_back({std::move(what), std::string(d), std::this_thread::get_id(), RealClock().Now()});
  }
  std::vector<std::string> EventTexts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.what + " " + e.device);
    return out;
  }
  // Counts exact "what device" texts, such as "disconnected a".
  size_t CountEvents(const std::string& text) {
    auto all = EventTexts();
    return std::count(all.begin(), all.end(), text);
  }
  // A paired device that has passed the version check and been greeted.
  std::shared_ptr<MemoryDevice> Connected(const std::string& id) {
    // EXPECT rather than ASSERT throughout, since gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    auto dev = net.Connect(id);
    EXPECT_TRUE(dev->Send(test::Version()));
    auto caps = dev->Receive(5s);
    EXPECT_TRUE(caps.has_value()) << "no SERVER_CAPS for " << id;
    if (caps) {
      EXPECT_EQ(*caps, protocol::EncodeServerCaps(1, "linux"));
    }
    return dev;
  }
};

TEST_F(ServerTest, PairedDeviceIsGreetedAfterTheConnectedCallback) {
  Make();
  LogCapture logs;
  std::atomic<bool> callback_done = false;
  // The 30ms sleep before setting callback_done means the greeting, once received, proves it was
  // sent only after the callback returned.
  on_connected_extra = [&](std::string_view d) {
    EXPECT_TRUE(server->Device(d).has_value());  // bound before the callback
    std::this_thread::sleep_for(30ms);
    callback_done = true;
  };
  // Port 0 lets the OS pick a free port, which Port then reports.
  ASSERT_TRUE(server->StartListening(0));
  EXPECT_NE(server->Port(), 0);
  auto dev = net.Connect("a");
  dev->Send(test::Version());
  auto caps = dev->Receive(5s);
  ASSERT_TRUE(caps);
  EXPECT_TRUE(callback_done.load());
  EXPECT_EQ(*caps, protocol::EncodeServerCaps(1, "linux"));
  auto rec = logs.Find("device connected");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attr("transport"), "dtls");
  EXPECT_EQ(rec->Attr("device"), "a");
  EXPECT_TRUE(logs.Find("version handshake OK"));
  EXPECT_TRUE(logs.Find("DTLS listening"));

  // Commands flow: PING is answered, KEY reaches the back-end.
  dev->Send(test::Ping(42));
  EXPECT_EQ(dev->Receive(5s), protocol::EncodePong(42));
  dev->Send(test::Key(30, 1));
  ASSERT_TRUE(backend.WaitCalls(1));
  EXPECT_EQ(backend.Calls()[0].args, (std::vector<int64_t>{30, 1}));
  auto snaps = server->Devices();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].device_id, "a");
  EXPECT_FALSE(snaps[0].via_usb);
}

// One handshake that must be refused: what the device sends first, and the warning text and
// attributes the refusal must log.
struct RefusalCase {
  std::string name;
  std::string device;
  std::optional<std::vector<uint8_t>> first;  // nullopt: silence
  std::string log;
  std::vector<std::pair<std::string, std::string>> attrs;
};

TEST_F(ServerTest, VersionCheckAndRevocationRefuseWithoutAWord) {
  Options options;
  // A short version timeout keeps the silence case quick.
  options.version_timeout = 100ms;
  Make({"a"}, 3, options);
  ASSERT_TRUE(server->StartListening(0));
  const std::vector<RefusalCase> cases = {
      {"ping first",
       "a",
       test::Ping(1),
       "DTLS expected VERSION, got unexpected opcode",
       {{"opcode", "0x09"}}},
      {"old version",
       "a",
       test::Version(10),
       "DTLS protocol version mismatch",
       {{"got", "10"}, {"want", "11"}}},
      {"bad version record", "a", Msg(18).U8(11).U8(0), "DTLS version handshake parse error", {}},
      {"unknown opcode", "a", Msg(13), "DTLS version handshake parse error", {}},
      {"silence", "a", std::nullopt, "DTLS version handshake timeout/error", {{"error", "i/o timeout"}}},
      {"unpaired", "zz", test::Version(), "device revoked during handshake, rejecting", {}},
  };
  // A fresh LogCapture per case, so Find sees only this case's records.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto dev = net.Connect(c.device);
    if (c.first) dev->Send(*c.first);
    ASSERT_TRUE(dev->WaitClosedByServer());
    auto rec = logs.Find(c.log);
    ASSERT_TRUE(rec) << logs.Dump();
    EXPECT_EQ(rec->level, log::Level::kWarn);
    EXPECT_EQ(rec->Attr("transport"), "dtls");
    EXPECT_EQ(rec->Attr("device"), c.device);
    for (const auto& [k, v] : c.attrs) EXPECT_EQ(rec->Attr(k), v) << k;
    // Refusal writes nothing back before closing.
    EXPECT_EQ(dev->Receive(10ms), std::nullopt);
  }
  // No refused handshake ever reaches the callbacks or the device list.
  EXPECT_TRUE(EventTexts().empty());
  EXPECT_TRUE(server->Devices().empty());
}

TEST_F(ServerTest, FailedOrSilentHandshakeDoesNotStallOtherDevices) {
  // A stalled device would hold the next one back until its handshake gives up, so that limit is
  // set far above what even a loaded machine needs for one handshake.
  Options options;
  options.handshake_timeout = 30s;
  Make({"a"}, 3, options);
  ASSERT_TRUE(server->StartListening(0));
  LogCapture logs;
  // The silent device never completes its handshake, and a Connect without an id makes a
  // connection whose DTLS handshake fails and is logged only at debug level.
  auto silent = net.Connect("a", /*silent=*/true);
  auto refused = net.Connect(std::nullopt);
  ASSERT_TRUE(refused->WaitClosedByServer());
  auto rec = logs.Find("DTLS handshake failed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, log::Level::kDebug);
  EXPECT_EQ(rec->Attr("error"), "handshake failed");
  auto start = std::chrono::steady_clock::now();
  Connected("a");
  // The bound is half the 30s handshake timeout, so finishing under it shows the silent connection
  // did not hold "a" back.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(ServerTest, ConnectionLimitAndReconnect) {
  // Limit of one connection, so "b" is refused while "a" is connected.
  Make({"a", "b"}, 1);
  ASSERT_TRUE(server->StartListening(0));
  auto first = Connected("a");
  LogCapture logs;
  auto other = net.Connect("b");
  other->Send(test::Version());
  ASSERT_TRUE(other->WaitClosedByServer());
  auto rec = logs.Find("DTLS connection limit reached, rejecting");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attr("current"), "1");
  EXPECT_EQ(rec->Attr("max"), "1");
  EXPECT_EQ(other->Receive(10ms), std::nullopt);

  // The connected device comes back over a new connection: accepted, the old one closed, and no
  // teardown or callback for the old one.
  auto second = Connected("a");
  // The reconnect of "a" replaced the first connection, which the server closed, without counting
  // against the limit.
  EXPECT_TRUE(first->WaitClosedByServer());
  EXPECT_EQ(server->Devices().size(), 1u);
  second->Send(test::Ping(7));
  EXPECT_EQ(second->Receive(5s), protocol::EncodePong(7));
  // Once the period has wound down every connection task has ended: the old connection's read,
  // ended by the reconnect, reported nothing and tore nothing down; only the current connection
  // was torn down, by the stop.
  server->StopListening();
  // Two connects of "a" but only one disconnect, the one made by StopListening, and no read error
  // logged for the replaced connection.
  EXPECT_EQ(EventTexts(), (std::vector<std::string>{"connected a", "connected a", "disconnected a"}));
  EXPECT_EQ(logs.Count("DTLS read error"), 0u);
}

// Two key presses and a pen-in-range message leave input held, so the idle teardown has something
// to release.
TEST_F(ServerTest, IdleDeviceIsTornDownOnceInOrder) {
  Options options;
  options.idle_timeout = 300ms;
  Make({"a"}, 3, options);
  ASSERT_TRUE(server->StartListening(0));
  LogCapture logs;
  auto dev = Connected("a");
  dev->Send(test::Key(30, 1));
  dev->Send(test::Key(48, 1));
  dev->Send(Msg(12).U8(1).U16(100).U16(200).U16(0).I16(0).I16(0).U16(0));  // pen in range
  ASSERT_TRUE(backend.WaitCalls(3));
  EXPECT_EQ(server->SessionCount(), 1u);
  auto before = std::chrono::system_clock::now();
  // No traffic after the three commands, so the 300ms idle limit fires.
  ASSERT_TRUE(WaitFor([&] { return CountEvents("disconnected a") == 1; }));
  auto rec = logs.Find("device idle timeout, disconnecting");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, log::Level::kInfo);
  EXPECT_EQ(rec->Attr("timeout"), "300ms");
  EXPECT_TRUE(dev->WaitClosedByServer());

  // Teardown: last-seen stored in UTC, the pen lifted, keys released newest first, the session
  // dropped, then the callback.
  auto stored = cfg->GetDevice("a")->last_seen;
  ASSERT_FALSE(stored.empty());
  // A trailing 'Z' marks the stored last-seen time as UTC.
  EXPECT_EQ(stored.back(), 'Z');
  auto parsed = ParseRfc3339(stored);
  ASSERT_TRUE(parsed);
  EXPECT_LE(std::chrono::abs(parsed->ToWall() - before), 2s);
  auto calls = backend.Calls();
  std::vector<std::string> tail;
  // The first three calls are the commands sent; the rest come from teardown, with -1 standing in
  // for a call without arguments.
  for (size_t i = 3; i < calls.size(); ++i) {
    tail.push_back(fmt::format("{} {}", calls[i].op, calls[i].args.empty() ? -1 : calls[i].args[0]));
  }
  // Pen lifted first, then keys released newest first: 48 was pressed after 30, so it is released
  // before it.
  EXPECT_EQ(tail, (std::vector<std::string>{"PenInput 0", "KeyPress 48", "KeyPress 30"}));
  {
    std::lock_guard lock(mu);
    // The disconnected callback is stamped no earlier than the last back-end call of teardown.
    EXPECT_GE(events.back().at, calls.back().at);
  }
  EXPECT_EQ(server->SessionCount(), 0u);
  EXPECT_TRUE(server->Devices().empty());
  // Waiting a little longer shows the idle teardown runs only once.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(CountEvents("disconnected a"), 1u);
}

TEST_F(ServerTest, DefaultIdleLimitInRealTime) {
  Make({"a"});
  ASSERT_TRUE(server->StartListening(0));
  LogCapture logs;
  auto dev = Connected("a");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return CountEvents("disconnected a") == 1; }, 15s));
  auto took = std::chrono::steady_clock::now() - start;
  // With no idle option the limit is 10s; the window allows for scheduling slack.
  EXPECT_GE(took, 9900ms);
  EXPECT_LE(took, 12s);
  EXPECT_EQ(logs.Find("device idle timeout, disconnecting")->Attr("timeout"), "10s");
}

TEST_F(ServerTest, DeviceClosingItsSideEndsSilently) {
  Make({"a"});
  ASSERT_TRUE(server->StartListening(0));
  LogCapture logs;
  auto dev = Connected("a");
  // Closing from the device side ends the connection quietly: a teardown with no read error and no
  // idle timeout logged.
  dev->Close();
  ASSERT_TRUE(WaitFor([&] { return CountEvents("disconnected a") == 1; }));
  EXPECT_EQ(logs.Count("DTLS read error"), 0u);
  EXPECT_EQ(logs.Count("device idle timeout, disconnecting"), 0u);
  EXPECT_TRUE(server->Devices().empty());
}

TEST_F(ServerTest, DisconnectAndRevoke) {
  Make({"a", "b"});
  ASSERT_TRUE(server->StartListening(0));
  auto dev = Connected("a");
  // Disconnect tears down synchronously, so the disconnected event is already recorded when it
  // returns.
  ASSERT_TRUE(server->Disconnect("a"));
  {
    std::lock_guard lock(mu);
    // Expected events: "connected a", then "disconnected a".
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].what, "disconnected");
    EXPECT_EQ(events[1].thread, std::this_thread::get_id());  // on the caller's thread
  }
  EXPECT_TRUE(dev->WaitClosedByServer());
  EXPECT_FALSE(cfg->GetDevice("a")->last_seen.empty());
  auto again = server->Disconnect("a");
  ASSERT_FALSE(again);
  // A second Disconnect fails since the device is no longer connected.
  EXPECT_EQ(again.error().Text(), "device not connected: a");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(CountEvents("disconnected a"), 1u);  // the connection's own task did not tear down again

  // Revoking a device that is not connected still drops its key and its live hello tokens.
  LogCapture logs;
  // Arbitrary 32-byte token and key; the test only checks that revoke removes them.
  std::vector<uint8_t> token(32, 7);
  server->SessionKeys().Store("b", std::vector<uint8_t>(32, 1));
  // Tokens are adopted as base64url text but looked up by their raw bytes.
  server->AdoptHelloTokens("b", {Base64UrlEncode(token)});
  ASSERT_TRUE(server->KeyExchange().Tokens().Known(token));
  server->RevokeDevice("b");
  EXPECT_FALSE(server->SessionKeys().Peek("b").has_value());
  EXPECT_FALSE(server->KeyExchange().Tokens().Known(token));
  EXPECT_EQ(logs.Find("revoke: no live connection")->Attr("device"), "b");

  auto b = Connected("b");
  // Revoking a connected device closes it and fires exactly one disconnected callback, without the
  // "no live connection" log.
  server->RevokeDevice("b");
  EXPECT_TRUE(b->WaitClosedByServer());
  EXPECT_EQ(CountEvents("disconnected b"), 1u);
  EXPECT_EQ(logs.Count("revoke: no live connection"), 1u);
}

// A teardown from another thread waits for the command in flight: the held key's release can
// never overtake its press, and the session is not re-created behind the teardown.
TEST_F(ServerTest, DisconnectWaitsForTheCommandInFlight) {
  Make({"a"});
  ASSERT_TRUE(server->StartListening(0));
  auto dev = Connected("a");
  // KeyPress calls now block inside the back-end until Release, keeping the first command in
  // flight.
  backend.Hold("KeyPress");
  dev->Send(test::Key(30, 1));
  ASSERT_TRUE(backend.WaitHeld());
  dev->Send(test::Key(31, 1));  // queued behind the held press; never dispatched

  std::atomic<bool> returned = false;
  // Disconnect from another thread must block until the held press finishes.
  std::jthread disconnect([&] {
    EXPECT_TRUE(server->Disconnect("a"));
    returned = true;
  });
  // After 100ms Disconnect is still waiting and no teardown has begun.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(CountEvents("disconnected a"), 0u);
  backend.Release();
  disconnect.join();

  auto calls = backend.Calls();
  std::vector<std::vector<int64_t>> keys_seen;
  for (auto& c : calls) keys_seen.push_back(c.args);
  // Only the press of 30 and its release, in that order; the queued press of 31 is dropped.
  EXPECT_EQ(keys_seen, (std::vector<std::vector<int64_t>>{{30, 1}, {30, 0}}));
  EXPECT_EQ(CountEvents("disconnected a"), 1u);
  // A short wait shows no later command re-created the session or reached the back-end.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server->SessionCount(), 0u);
  EXPECT_EQ(backend.Calls().size(), 2u);
}

TEST_F(ServerTest, LifecycleEdges) {
  Make({"a", "b"});
  LogCapture logs;
  // Stopping a server that never listened is expected to return without effect.
  server->StopListening();  // never listened: returns at once

  ASSERT_TRUE(server->StartListening(0));
  uint16_t port = server->Port();
  // A second StartListening while listening fails with kErrAlreadyListening and logs a warning,
  // leaving the first listening period running.
  auto second = server->StartListening(0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "server is already listening");
  EXPECT_TRUE(second.error().Is(kErrAlreadyListening));
  EXPECT_EQ(logs.Find("Listen called while the previous one is still shutting down, refusing")->level,
            log::Level::kWarn);
  Connected("a");  // the first period still runs
  Connected("b");

  // Stop calls back for each device, from the serving task, before it returns.
  server->StopListening();
  {
    std::lock_guard lock(mu);
    std::vector<std::string> gone;
    for (auto& e : events) {
      if (e.what != "disconnected") continue;
      gone.push_back(e.device);
      // Disconnected callbacks from StopListening come from the serving task, not the caller's
      // thread.
      EXPECT_NE(e.thread, std::this_thread::get_id());
    }
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<std::string>{"a", "b"}));
  }
  // Every transport the period opened is closed once StopListening returns.
  EXPECT_EQ(net.OpenTransports(), 0);

  // The same port again, at once.
  ASSERT_TRUE(server->StartListening(port));
  EXPECT_EQ(server->Port(), port);
  Connected("a");
  server->StopListening();
  server->StopListening();  // already wound down

  // A port in use, then a transport that cannot be built: each leaves the server stopped.
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  // Binds a dual-stack UDP socket (IPV6_V6ONLY off) on an OS-picked port, so the server's own bind
  // to that port fails.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto busy = server->StartListening(ntohs(a.sin6_port));
  ::close(fd);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Text().starts_with("listen UDP: bind: ")) << busy.error().Text();
  // The next transport creation fails, and the error is returned prefixed with "create DTLS
  // listener: ".
  net.FailNextTransport(Error("no ciphers"));
  auto refused = server->StartListening(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "create DTLS listener: no ciphers");
  // Neither failure leaves the server stuck; it can still start and stop.
  ASSERT_TRUE(server->StartListening(0));
  server->StopListening();

  // Close after stop closes the window back-end, once.
  ASSERT_TRUE(server->Close());
  // A second Close succeeds without closing the window back-end again.
  ASSERT_TRUE(server->Close());
  EXPECT_EQ(window.closed.load(), 1);
}

TEST_F(ServerTest, CloseWithoutStopCancelsThePeriod) {
  Make({"a"});
  ASSERT_TRUE(server->StartListening(0));
  Connected("a");
  ASSERT_TRUE(server->Close());
  // Close without a prior stop closes the window back-end at once.
  EXPECT_EQ(window.closed.load(), 1);
  // The period winds down by itself: the device is torn down from the serving task.
  ASSERT_TRUE(WaitFor([&] { return CountEvents("disconnected a") == 1; }));
  // Stopping after the period wound down by itself still leaves no transport open.
  server->StopListening();
  EXPECT_EQ(net.OpenTransports(), 0);
}

// Six devices, each pinging 20 times from its own thread, under a limit of 16 connections so none
// is refused.
TEST_F(ServerTest, ManyDevicesAtOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back("d" + std::to_string(i));
  Make(ids, 16);
  ASSERT_TRUE(server->StartListening(0));
  std::vector<std::jthread> devices;
  for (const auto& id : ids) {
    devices.emplace_back([&, id] {
      auto dev = Connected(id);
      for (int k = 0; k < 20; ++k) {
        dev->Send(test::Ping(k));
        EXPECT_EQ(dev->Receive(5s), protocol::EncodePong(k));
      }
      dev->Close();
    });
  }
  // Clearing the vector joins every jthread, so all devices have finished and closed before the
  // checks.
  devices.clear();
  for (const auto& id : ids) {
    // Each device is torn down exactly once after closing its side.
    EXPECT_TRUE(WaitFor([&] { return CountEvents("disconnected " + id) == 1; })) << id;
  }
  EXPECT_TRUE(server->Devices().empty());
}

}  // namespace
}  // namespace zorvik::server
