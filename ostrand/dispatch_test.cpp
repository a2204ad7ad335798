// Incoming method calls (serial dispatch, the worker pool and its limit) and signal delivery.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "ostrand/conn.h"
#include "ostrand/conn_testing.h"
#include "ostrand/signal_testing.h"
#include "testing/log_capture.h"

namespace ostrand {
namespace {

using testing::Eventually;
using testing::MustConnect;
using testing::SenderOf;
using testing::TestHandler;
using testing::ThreadCount;
using zorvik::testing::DbusDaemon;

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.Running()); }

  // A server whose handler, for each call, records its start, calls the bus itself (a handler
  // may call out on its own connection), waits a little and records its end.
  std::shared_ptr<Conn> RecordingServer(bool serial) {
    auto handler = std::make_shared<TestHandler>([this](Conn& conn, const Message& m) {
      uint32_t n = 0;
      (void)ostrand::Store(std::span<const Value>(m.body), n);
      Log("start " + std::to_string(n));
      auto id = conn.BusObject().Call("org.freedesktop.DBus.GetId", 0);
      EXPECT_FALSE(id->err);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      Log("end " + std::to_string(n));
      conn.SendReply(SenderOf(m), m.Serial(), {});
    });
    std::vector<ConnOption> opts = {WithHandler(handler)};
    if (serial) opts.push_back(WithSerialDispatch());
    return MustConnect(bus_.UnixAddress(), std::move(opts));
  }
  void Log(std::string s) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(s));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void CallThree(Conn& client, const std::string& dest) {
    std::vector<std::shared_ptr<CallQueue>> qs;
    auto obj = client.Object(dest, ObjectPath("/s"));
    for (uint32_t i = 1; i <= 3; ++i) {
      qs.push_back(std::make_shared<CallQueue>(1));
      obj.Go("com.example.I.Work", 0, qs.back(), {Value(i)});
    }
    for (auto& q : qs) {
      auto done = q->Pop();
      ASSERT_TRUE(done);
      EXPECT_FALSE((*done)->err) << (*done)->err->Text();
    }
  }

  DbusDaemon bus_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(DispatchTest, SerialDispatchKeepsOrderWhileAHandlerCallsOut) {
  auto server = RecordingServer(true);
  auto client = MustConnect(bus_.UnixAddress());
  CallThree(*client, server->Names()[0]);
  EXPECT_EQ(Events(), (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2", "start 3", "end 3"}));
  client->Close();
  server->Close();
}

TEST_F(DispatchTest, WithoutSerialDispatchCallsOverlap) {
  auto server = RecordingServer(false);
  auto client = MustConnect(bus_.UnixAddress());
  CallThree(*client, server->Names()[0]);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 6u);
  // A second call started before the first one ended.
  EXPECT_TRUE(ev[1].starts_with("start")) << ::testing::PrintToString(ev);
  client->Close();
  server->Close();
}

TEST_F(DispatchTest, FloodPastTheBacklogGetsTheLimitErrorAndTheConnectionSurvives) {
  zorvik::testing::LogCapture logs;
  std::latch release(1);
  auto handler = std::make_shared<TestHandler>([&](Conn& conn, const Message& m) {
    release.wait();
    conn.SendReply(SenderOf(m), m.Serial(), {});
  });
  auto server = MustConnect(bus_.UnixAddress(), {WithHandler(handler)});
  auto client = MustConnect(bus_.UnixAddress());
  size_t threads_before = ThreadCount();
  auto obj = client->Object(server->Names()[0], ObjectPath("/f"));
  // 4 running and 64 waiting fit; the rest are refused at once.
  constexpr int kCalls = 4 + 64 + 20;
  auto q = std::make_shared<CallQueue>(kCalls);
  for (int i = 0; i < kCalls; ++i) obj.Go("com.example.I.Block", 0, q);
  // At least the 20 beyond 4 running and 64 waiting are refused at once (a few more when calls
  // arrive before a new worker took its first).
  int limited = 0, answered = 0;
  auto take = [&] {
    auto done = q->PopUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!done) return false;
    if ((*done)->err) {
      const Error* e = (*done)->err->As<Error>();
      EXPECT_NE(e, nullptr);
      EXPECT_EQ(e ? e->name : "", "org.freedesktop.DBus.Error.LimitsExceeded");
      ++limited;
    } else {
      ++answered;
    }
    return true;
  };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(take());
  EXPECT_EQ(limited, 20);
  EXPECT_LE(ThreadCount(), threads_before + 4);
  EXPECT_GE(logs.Count("dbus: incoming call refused, too many waiting"), 1u);
  release.count_down();
  for (int i = 20; i < kCalls; ++i) ASSERT_TRUE(take());
  EXPECT_LE(limited, kCalls - 64);
  EXPECT_EQ(answered + limited, kCalls);
  // Still connected and answering.
  EXPECT_TRUE(server->Connected());
  EXPECT_FALSE(obj.Call("com.example.I.Block", 0)->err);
  client->Close();
  server->Close();
}

class SignalTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    reader_ = MustConnect(bus_.UnixAddress());
    emitter_ = MustConnect(bus_.UnixAddress());
    ASSERT_TRUE(reader_->AddMatchSignal({{"interface", "com.example.Sig"}}));
  }
  void TearDown() override {
    if (reader_) reader_->Close();
    if (emitter_) emitter_->Close();
  }
  void Emit(Conn& from, uint32_t n, std::string path = "/e") {
    Message m = Message::Signal(ObjectPath(path), "com.example.Sig", "Tick");
    ASSERT_TRUE(m.SetBody({Value(n)}));
    ASSERT_TRUE(from.SendMessageAndIfClosed(m, nullptr));
  }
  // Signals of com.example.Sig on q, as their numbers.
  static std::vector<uint32_t> Drain(SignalQueue& q, size_t want) {
    std::vector<uint32_t> got;
    while (got.size() < want) {
      auto s = q.PopUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      if (!s) break;
      if ((*s)->name != "com.example.Sig.Tick") continue;
      got.push_back((*s)->body[0].Get<uint32_t>());
    }
    return got;
  }

  std::shared_ptr<Conn> reader_, emitter_;
};

TEST_F(SignalTest, ANeverReadQueueDelaysNoReplyAndItsOverflowComesLaterInOrder) {
  zorvik::testing::LogCapture logs;
  auto q = std::make_shared<SignalQueue>(1);
  reader_->Signal(q);
  size_t threads_before = ThreadCount();
  // Past the overflow's warning mark.
  constexpr uint32_t kN = DefaultSignalHandler::kOverflowWarn + 100;
  for (uint32_t i = 0; i < kN; ++i) Emit(*emitter_, i);
  // The read loop is not held up: a call made after the flood is answered while nobody reads the
  // queue. A held-up loop would never answer it; the bound only keeps such a fault from hanging
  // the test, as the flood takes its time on a loaded machine or under a sanitizer.
  EXPECT_FALSE(emitter_->BusObject().Call("org.freedesktop.DBus.GetId", 0)->err);
  auto ctx = zorvik::Context::WithTimeout(zorvik::Context::Background(), std::chrono::seconds(60));
  auto call = reader_->BusObject().CallWithContext(ctx, "org.freedesktop.DBus.GetId", 0);
  EXPECT_FALSE(call->err) << call->err->Text();
  // One delivery thread at most, whatever the flood.
  EXPECT_LE(ThreadCount(), threads_before + 1);
  ASSERT_TRUE(Eventually([&] { return logs.Count("dbus: signal reader falls behind") == 1; }));
  auto got = Drain(*q, kN);
  ASSERT_EQ(got.size(), kN);
  EXPECT_EQ(logs.Count("dbus: signal reader falls behind"), 1u);
  for (uint32_t i = 0; i < kN; ++i) ASSERT_EQ(got[i], i);
}

TEST_F(SignalTest, SignalsCarryTheirSequenceAgainstReplies) {
  auto q = std::make_shared<SignalQueue>(16);
  reader_->Signal(q);
  Emit(*emitter_, 1);
  // The emitter's own round trip orders its signal before the reader's next reply.
  EXPECT_FALSE(emitter_->BusObject().Call("org.freedesktop.DBus.GetId", 0)->err);
  auto s = q->PopUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(s);
  while ((*s)->name != "com.example.Sig.Tick") s = q->Pop();
  auto call = reader_->BusObject().Call("org.freedesktop.DBus.GetId", 0);
  EXPECT_LT((*s)->sequence, call->response_sequence);
  EXPECT_EQ((*s)->sender, emitter_->Names()[0]);
  EXPECT_EQ((*s)->path, ObjectPath("/e"));
}

TEST_F(SignalTest, RemoveSignalAndCloseEndDeliveries) {
  auto q = std::make_shared<SignalQueue>(1);
  reader_->Signal(q);
  reader_->Signal(q);  // twice: every signal twice
  for (uint32_t i = 0; i < 50; ++i) Emit(*emitter_, i);
  auto* dsh = dynamic_cast<DefaultSignalHandler*>(&reader_->SignalSide());
  ASSERT_NE(dsh, nullptr);
  ASSERT_TRUE(Eventually([&] { return SignalHandlerTesting::DeliveryThreads(*dsh) >= 1; }));
  reader_->RemoveSignal(q);
  EXPECT_EQ(SignalHandlerTesting::DeliveryThreads(*dsh), 0u);
  // Nothing arrives after RemoveSignal returned: empty the queue once, then it stays empty.
  while (q->TryPop()) {
  }
  for (uint32_t i = 0; i < 5; ++i) Emit(*emitter_, 100 + i);
  EXPECT_FALSE(emitter_->BusObject().Call("org.freedesktop.DBus.GetId", 0)->err);
  EXPECT_FALSE(reader_->BusObject().Call("org.freedesktop.DBus.GetId", 0)->err);
  EXPECT_FALSE(q->TryPop());
  EXPECT_FALSE(q->Closed());

  // Registered queues are closed by Close; a registration on a closed connection does nothing.
  auto q2 = std::make_shared<SignalQueue>(1);
  reader_->Signal(q2);
  for (uint32_t i = 0; i < 10; ++i) Emit(*emitter_, i);
  reader_->Close();
  EXPECT_TRUE(q2->Closed());
  auto q3 = std::make_shared<SignalQueue>(1);
  reader_->Signal(q3);
  EXPECT_FALSE(q3->Closed());
}

TEST_F(SignalTest, SignalFromDropsSpoofsAndFollowsANewOwner) {
  auto q = std::make_shared<SignalQueue>(64);
  auto owner1 = emitter_;
  ASSERT_EQ(*owner1->RequestName("com.example.Svc", kNameFlagDoNotQueue), kRequestNameReplyPrimaryOwner);
  ASSERT_TRUE(reader_->SignalFrom(q, SignalFilter{"com.example.Svc", ObjectPath("/e"), "com.example.Sig", "Tick"}));
  auto spoofer = MustConnect(bus_.UnixAddress());
  Emit(*spoofer, 666);
  Emit(*owner1, 1);
  Emit(*owner1, 2, "/other");  // path filtered out
  auto got = Drain(*q, 1);
  EXPECT_EQ(got, std::vector<uint32_t>{1});

  // The name moves to another connection: only the new owner is heard.
  ASSERT_EQ(*owner1->ReleaseName("com.example.Svc"), kReleaseNameReplyReleased);
  auto owner2 = MustConnect(bus_.UnixAddress());
  ASSERT_EQ(*owner2->RequestName("com.example.Svc", kNameFlagDoNotQueue), kRequestNameReplyPrimaryOwner);
  // Let the owner change reach the reader before the next signals.
  EXPECT_FALSE(reader_->BusObject().Call("org.freedesktop.DBus.GetId", 0)->err);
  Emit(*owner1, 3);
  Emit(*spoofer, 667);
  Emit(*owner2, 4);
  got = Drain(*q, 1);
  EXPECT_EQ(got, std::vector<uint32_t>{4});
  EXPECT_FALSE(q->TryPop());

  reader_->RemoveSignal(q);
  Emit(*owner2, 5);
  EXPECT_FALSE(reader_->BusObject().Call("org.freedesktop.DBus.GetId", 0)->err);
  EXPECT_FALSE(q->TryPop());
  spoofer->Close();
  owner2->Close();
}

TEST_F(SignalTest, SignalFromANameWithoutOwnerPassesNothingUntilItIsOwned) {
  auto q = std::make_shared<SignalQueue>(64);
  ASSERT_TRUE(reader_->SignalFrom(q, SignalFilter{"com.example.Later", {}, "", ""}));
  Emit(*emitter_, 1);
  EXPECT_FALSE(reader_->BusObject().Call("org.freedesktop.DBus.GetId", 0)->err);
  EXPECT_FALSE(q->TryPop());
  ASSERT_EQ(*emitter_->RequestName("com.example.Later", 0), kRequestNameReplyPrimaryOwner);
  EXPECT_FALSE(reader_->BusObject().Call("org.freedesktop.DBus.GetId", 0)->err);
  Emit(*emitter_, 2);
  EXPECT_EQ(Drain(*q, 1), std::vector<uint32_t>{2});
  EXPECT_FALSE(reader_->SignalFrom(q, SignalFilter{}));
}

}  // namespace
}  // namespace ostrand
