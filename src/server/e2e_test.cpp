// End to end over the real shared UDP port: the device simulator runs the key exchange, DTLS and
// the command stream against the server on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/base/time_slice.h"
#include "src/protocol/messages.h"
#include "src/server/device_session.h"
#include "src/server/server.h"
#include "src/server/server_testing.h"
#include "testing/device_sim/device_sim.h"
#include "testing/device_sim/kept_alive.h"
#include "testing/log_capture.h"
#include "testing/paired_sim.h"
#include "testing/recording_backend.h"
#include "testing/udp_ports.h"
#include "testing/wait_for.h"

namespace zorvik::server {
namespace {

using namespace std::chrono_literals;
using device_sim::DeviceSim;
using zorvik::testing::LogCapture;
namespace wire = device_sim::wire;

using zorvik::testing::WaitFor;

struct E2eTest : ::testing::Test {
  zorvik::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg = test::MakeConfig(dir, {}, 3);
  zorvik::testing::RecordingBackend backend;
  std::mutex mu;
  std::vector<std::string> events;
  std::unique_ptr<Server> server;
  int sources = 0;

  void Make(Options options = {}) {
    EventCallbacks ev;
    ev.OnDeviceConnected = [this](std::string_view d) { Note("connected " + std::string(d)); };
    ev.OnDeviceDisconnected = [this](std::string_view d) { Note("disconnected " + std::string(d)); };
    server = Server::New(*cfg, &backend, nullptr, nullptr, ev, options);
    ASSERT_TRUE(server->StartListening(0));
  }
  void TearDown() override {
    if (server) server->StopListening();
  }
  void Note(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  size_t Count(const std::string& e) {
    auto all = Events();
    return std::count(all.begin(), all.end(), e);
  }
  // A newly paired device's simulator, from a source address of its own.
  std::unique_ptr<DeviceSim> NewSim() {
    return zorvik::testing::PairNewSim(*cfg, server->Port(), fmt::format("127.0.{}.1", ++sources));
  }
  // Key exchange and DTLS, then VERSION; answers SERVER_CAPS's bytes.
  void Connect(DeviceSim& sim, std::vector<uint8_t>* caps = nullptr) {
    ASSERT_TRUE(sim.KeyExchange()) << "key exchange";
    auto hs = sim.Handshake();
    ASSERT_TRUE(hs) << hs.error().Text();
    ASSERT_TRUE(sim.Send(wire::Version()));
    auto first = sim.Receive(5s);
    ASSERT_TRUE(first) << first.error().Text();
    auto parsed = wire::ParseServerCaps(*first);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    if (caps) *caps = *first;
  }
};

TEST_F(E2eTest, PairedDeviceConnectsAndIsGreetedAfterTheCallback) {
  Make();
  auto sim = NewSim();
  std::vector<uint8_t> caps;
  Connect(*sim, &caps);
  EXPECT_EQ(caps, protocol::EncodeServerCaps(1, "linux"));
  EXPECT_EQ(Events(), (std::vector<std::string>{"connected " + sim->device().id}));
  // The one-time key was spent by the handshake.
  EXPECT_FALSE(server->SessionKeys().Peek(sim->device().id).has_value());

  ASSERT_TRUE(sim->Send(wire::Ping(99)));
  auto pong = sim->Receive(5s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(wire::ParsePong(*pong), 99u);
  ASSERT_TRUE(sim->Send(wire::Move(3, -4)));
  ASSERT_TRUE(backend.WaitCalls(1));
  EXPECT_EQ(backend.Calls()[0].op, "MoveMouse");
  EXPECT_EQ(backend.Calls()[0].args, (std::vector<int64_t>{3, -4}));
  ASSERT_TRUE(sim->Send(std::vector<uint8_t>{13}));
  auto err = sim->Receive(5s);
  ASSERT_TRUE(err);
  EXPECT_EQ(wire::ParseError(*err), 13);
}

// The thread that reads a device's records and dispatches them asks for the short time slice, so
// that under a busy machine its wake-ups are not queued behind long-running threads; no other
// thread is changed.
TEST_F(E2eTest, TheSessionReaderRunsWithAShortTimeSlice) {
  auto own = TimeSlice(::gettid());
  ASSERT_TRUE(own) << own.error().Text();
  if (*own == Duration::zero()) GTEST_SKIP() << "this kernel has no per-thread time slices";
  Make();
  auto sim = NewSim();
  Connect(*sim);
  ASSERT_TRUE(sim->Send(wire::Move(1, 1)));
  ASSERT_TRUE(backend.WaitCalls(1));
  const pid_t reader = backend.Calls()[0].thread;
  ASSERT_NE(reader, ::gettid());
  auto slice = TimeSlice(reader);  // the session still runs, so its thread does
  ASSERT_TRUE(slice) << slice.error().Text();
  EXPECT_EQ(*slice, kSessionReaderSlice);
  EXPECT_EQ(*TimeSlice(::gettid()), *own);
}

// The threads of this process running at nice value `nice`.
std::vector<pid_t> ThreadsAtNice(int nice) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::stoi(entry.path().filename().string());
    if (auto n = NiceValue(tid); n && *n == nice) out.push_back(tid);
  }
  return out;
}

// A handshake runs below the sessions' priority, so that a flood of handshake starts cannot take
// the CPU from devices already connected; the session itself runs at the normal priority.
TEST_F(E2eTest, HandshakesRunBelowTheSessionsPriority) {
  const int normal = *NiceValue(0);
  // A suite run at the handshakes' nice value or below it (`nice -n 19`) leaves the handshake no
  // lower priority to take, and nothing tells its threads apart from the sessions'.
  if (normal >= kHandshakeNice) {
    GTEST_SKIP() << "the test runs at nice " << normal << "; handshakes run at " << kHandshakeNice
                 << ", which must be lower";
  }
  ASSERT_TRUE(ThreadsAtNice(kHandshakeNice).empty());
  Options options;
  options.handshake_timeout = 60s;  // the silent device's handshake stays pending throughout
  Make(options);
  auto silent = NewSim();
  ASSERT_TRUE(silent->KeyExchange());
  ASSERT_TRUE(silent->StartHandshakeThenGoSilent(silent->session()->psk));
  std::vector<pid_t> pending;
  ASSERT_TRUE(WaitFor([&] { return (pending = ThreadsAtNice(kHandshakeNice)).size() == 1; }));

  auto sim = NewSim();
  Connect(*sim);
  ASSERT_TRUE(sim->Send(wire::Move(1, 1)));
  ASSERT_TRUE(backend.WaitCalls(1));
  const pid_t reader = backend.Calls()[0].thread;
  EXPECT_EQ(*NiceValue(reader), normal);
  // The connected device's handshake thread has ended; the silent one's is the same as before.
  EXPECT_EQ(ThreadsAtNice(kHandshakeNice), pending);
}

TEST_F(E2eTest, VersionFailuresAndRevocationSendNothing) {
  Make();
  struct Case {
    std::string name;
    std::function<void(DeviceSim&)> act;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"ping first", [](DeviceSim& s) { ASSERT_TRUE(s.Send(wire::Ping(1))); },
       "DTLS expected VERSION, got unexpected opcode"},
      {"version 10", [](DeviceSim& s) { ASSERT_TRUE(s.Send(wire::Version(10))); },
       "DTLS protocol version mismatch"},
      {"deleted mid-handshake",
       [this](DeviceSim& s) {
         ASSERT_TRUE(cfg->RemoveDevice(s.device().id));
         ASSERT_TRUE(s.Send(wire::Version()));
       },
       "device revoked during handshake, rejecting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto sim = NewSim();
    ASSERT_TRUE(sim->KeyExchange());
    ASSERT_TRUE(sim->Handshake());
    c.act(*sim);
    // Nothing but the end of the session comes back.
    auto got = sim->Receive(3s);
    EXPECT_FALSE(got.has_value()) << "received " << got->size() << " bytes";
    ASSERT_TRUE(WaitFor([&] { return logs.Count(c.log) == 1; })) << logs.Dump();
    auto rec = logs.Find(c.log);
    EXPECT_EQ(rec->Attr("device"), sim->device().id);
    if (c.name == "ping first") {
      EXPECT_EQ(rec->Attr("opcode"), "0x09");
    }
    if (c.name == "version 10") {
      EXPECT_EQ(rec->Attr("got"), "10");
      EXPECT_EQ(rec->Attr("want"), "11");
    }
  }
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(server->Devices().empty());
}

TEST_F(E2eTest, LimitReconnectAndSeveralDevices) {
  ASSERT_TRUE(cfg->SetMaxConnections(2));
  Make();
  auto a = NewSim();
  auto b = NewSim();
  auto c = NewSim();
  Connect(*a);
  Connect(*b);
  LogCapture logs;
  ASSERT_TRUE(c->KeyExchange());
  ASSERT_TRUE(c->Handshake());
  ASSERT_TRUE(c->Send(wire::Version()));
  EXPECT_FALSE(c->Receive(3s).has_value());
  ASSERT_TRUE(WaitFor([&] { return logs.Count("DTLS connection limit reached, rejecting") == 1; }));
  EXPECT_EQ(logs.Find("DTLS connection limit reached, rejecting")->Attr("current"), "2");

  // A connected device reconnecting is never refused; its old connection ends without a
  // teardown.
  auto a_again = DeviceSim::Create(a->device(), *config::DecodeDeviceKey(cfg->ServerPublicKey()),
                                   {"127.0.0.1", server->Port(), "127.0.50.1"});
  ASSERT_TRUE(a_again);
  Connect(**a_again);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Count("connected " + a->device().id), 2u);
  EXPECT_EQ(Count("disconnected " + a->device().id), 0u);
  EXPECT_EQ(server->Devices().size(), 2u);

  // Both live devices are served at the same time.
  std::vector<std::jthread> pingers;
  for (DeviceSim* sim : {a_again->get(), b.get()}) {
    pingers.emplace_back([sim] {
      for (uint64_t i = 1; i <= 20; ++i) {
        ASSERT_TRUE(sim->Send(wire::Ping(i)));
        auto pong = sim->Receive(5s);
        ASSERT_TRUE(pong);
        EXPECT_EQ(wire::ParsePong(*pong), i);
      }
    });
  }
  pingers.clear();

  // Stopping calls back for each device before it returns.
  server->StopListening();
  EXPECT_EQ(Count("disconnected " + a->device().id), 1u);
  EXPECT_EQ(Count("disconnected " + b->device().id), 1u);
}

// Stopping lets go of the port, not only of its traffic: with two devices connected (each on a
// socket of its own bound to the port) nothing of the server is bound to it once the stop
// returns, every descriptor it had there is closed, and another program can take the port.
TEST_F(E2eTest, StopListeningLetsGoOfThePort) {
  Make();
  auto a = NewSim();
  auto b = NewSim();
  Connect(*a);
  Connect(*b);
  const uint16_t port = server->Port();
  const std::vector<uint64_t> bound = zorvik::testing::UdpSocketsOnPort(port);
  ASSERT_FALSE(bound.empty());
  for (uint64_t inode : bound) EXPECT_TRUE(zorvik::testing::HoldsSocket(inode)) << inode;
  EXPECT_FALSE(zorvik::testing::UdpPortFree(port));

  server->StopListening();
  EXPECT_EQ(Count("disconnected " + a->device().id), 1u);
  EXPECT_EQ(Count("disconnected " + b->device().id), 1u);
  EXPECT_EQ(zorvik::testing::UdpSocketsOnPort(port), std::vector<uint64_t>{});
  for (uint64_t inode : bound) EXPECT_FALSE(zorvik::testing::HoldsSocket(inode)) << inode;
  EXPECT_TRUE(zorvik::testing::UdpPortFree(port));

  // The port is the server's again at once, and serves.
  auto restarted = server->StartListening(port);
  ASSERT_TRUE(restarted) << restarted.error().Text();
  auto back = DeviceSim::Create(a->device(), *config::DecodeDeviceKey(cfg->ServerPublicKey()),
                                {"127.0.0.1", port, "127.0.70.1"});
  ASSERT_TRUE(back);
  Connect(**back);
  EXPECT_FALSE(zorvik::testing::UdpPortFree(port));
}

TEST_F(E2eTest, IdleLimitAndClosingDevice) {
  Options options;
  options.idle_timeout = 500ms;
  Make(options);
  LogCapture logs;
  auto idle = NewSim();
  Connect(*idle);
  ASSERT_TRUE(WaitFor([&] { return Count("disconnected " + idle->device().id) == 1; }));
  EXPECT_EQ(logs.Find("device idle timeout, disconnecting")->Attr("timeout"), "500ms");
  auto stored = cfg->GetDevice(idle->device().id)->last_seen;
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back(), 'Z');

  auto closer = NewSim();
  Connect(*closer);
  closer->CloseDtls(/*notify=*/true);
  ASSERT_TRUE(WaitFor([&] { return Count("disconnected " + closer->device().id) == 1; }));
  EXPECT_EQ(logs.Count("device idle timeout, disconnecting"), 1u);
  EXPECT_EQ(logs.Count("DTLS read error"), 0u);
}

// A device that pings whenever it has nothing else to say stays connected while its user says
// nothing for twice the idle limit, and its own pings' answers never reach the test: the answer to
// the test's ping is the next record it sees. A device connected after it and left silent is gone.
TEST_F(E2eTest, ADeviceThatKeepsPingingOutlastsTheIdleLimit) {
  Options options;
  options.idle_timeout = 1s;
  Make(options);
  auto sim = NewSim();
  Connect(*sim);
  const std::string kept_id = sim->device().id;
  device_sim::KeptAlive kept(std::move(sim), 100ms);
  auto silent = NewSim();
  Connect(*silent);
  ASSERT_TRUE(WaitFor([&] { return Count("disconnected " + silent->device().id) == 1; }));
  std::this_thread::sleep_for(options.idle_timeout);  // the kept device's silence is now two limits
  EXPECT_EQ(Count("disconnected " + kept_id), 0u);
  ASSERT_TRUE(kept.Send(wire::Ping(7)));
  auto m = kept.Receive(5s);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, protocol::EncodePong(7));
}

// A disconnect while the device's records stream in: a record being dispatched as the close
// comes finishes first, nothing of the device is injected after its teardown, and the read the
// close ends reports nothing.
TEST_F(E2eTest, DisconnectRacingRecordsInFlight) {
  Make();
  LogCapture logs;
  auto sim = NewSim();
  Connect(*sim);
  const std::string id = sim->device().id;
  std::atomic<bool> stop{false};
  std::jthread sender([&] {
    const auto end = std::chrono::steady_clock::now() + 20s;  // bounded in time and count
    for (int i = 0; i < 2'000'000 && !stop && std::chrono::steady_clock::now() < end; ++i) {
      if (!sim->Send(wire::Key(30, static_cast<uint8_t>(i % 2 == 0 ? 1 : 0)))) return;
    }
  });
  ASSERT_TRUE(backend.WaitCalls(20));
  backend.Hold("KeyPress");
  ASSERT_TRUE(backend.WaitHeld());  // a record is being dispatched
  std::atomic<bool> disconnected{false};
  std::jthread closer([&] {
    EXPECT_TRUE(server->Disconnect(id));
    disconnected = true;
  });
  ASSERT_TRUE(WaitFor([&] { return server->Devices().empty(); }));
  EXPECT_FALSE(disconnected);  // the teardown waits for the command in flight
  backend.Release();
  closer.join();
  const size_t at_teardown = backend.Calls().size();
  EXPECT_EQ(Count("disconnected " + id), 1u);
  stop = true;
  sender.join();
  server->StopListening();  // every task of the period has ended
  EXPECT_EQ(backend.Calls().size(), at_teardown);
  EXPECT_EQ(Count("disconnected " + id), 1u);
  EXPECT_EQ(logs.Count("DTLS read error"), 0u) << logs.Dump();
  // The key the device held was let go by the teardown: presses and releases pair up.
  int held = 0;
  for (const auto& c : backend.Calls()) {
    if (c.op == "KeyPress" && c.args.size() >= 2) held += c.args[1] != 0 ? 1 : -1;
  }
  EXPECT_EQ(held, 0);
}

TEST_F(E2eTest, DisconnectRevokeAndRestartOnTheSamePort) {
  Make();
  auto sim = NewSim();
  Connect(*sim);
  const std::string id = sim->device().id;
  ASSERT_TRUE(server->Disconnect(id));
  EXPECT_EQ(Count("disconnected " + id), 1u);
  auto r = sim->Receive(3s);
  EXPECT_FALSE(r.has_value());
  auto again = server->Disconnect(id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "device not connected: " + id);

  // A key from a fresh exchange is dropped by RevokeDevice, so the handshake fails.
  auto other = NewSim();
  ASSERT_TRUE(other->KeyExchange());
  server->RevokeDevice(other->device().id);
  EXPECT_FALSE(other->Handshake(2s));

  uint16_t port = server->Port();
  server->StopListening();
  auto restarted = server->StartListening(port);
  ASSERT_TRUE(restarted) << restarted.error().Text();
  auto back = DeviceSim::Create(sim->device(), *config::DecodeDeviceKey(cfg->ServerPublicKey()),
                                {"127.0.0.1", port, "127.0.60.1"});
  ASSERT_TRUE(back);
  Connect(**back);
  EXPECT_EQ(Count("connected " + id), 2u);
}

}  // namespace
}  // namespace zorvik::server
