/*
 * Exercises ConnectionTracker and DispatchGate. The tracker tests cover rebinding by generation,
 * streamer creation and teardown, absent devices, clock-stamped snapshots, and admission under a
 * concurrent race. Each test starts from a fixture holding a manual clock, a tracker built on it
 * and two distinct recording writers. The gate test checks that Close waits for a pass held on
 * another thread but returns at once on the thread holding it.
 */
#include "src/server/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "src/server/server_testing.h"
#include "testing/manual_clock.h"
#include "testing/recording_streamer.h"

namespace zorvik::server {
namespace {

using test::CountingLink;
using test::RecordingWriter;

// Each test gets a fresh tracker on a ManualClock, so last_seen stamps are exact values; w1 and w2
// are distinct so a test can tell which binding's writer is current.
struct TrackerTest : ::testing::Test {
  zorvik::testing::ManualClock clock;
  ConnectionTracker tracker{clock};
  std::shared_ptr<RecordingWriter> w1 = std::make_shared<RecordingWriter>();
  std::shared_ptr<RecordingWriter> w2 = std::make_shared<RecordingWriter>();
};

// The second Bind is generation 2 and returns the first link as previous. After that, calls tagged
// with generation 1 are ignored, while the latency and input mode set under generation 1 carry
// over to generation 2.
TEST_F(TrackerTest, RebindSupersedesTheOldGenerationAndKeepsLatencyAndMode) {
  auto l1 = std::make_shared<CountingLink>();
  auto l2 = std::make_shared<CountingLink>();
  auto first = tracker.Bind("d", l1, w1);
  EXPECT_EQ(first.gen, 1u);
  EXPECT_EQ(first.previous, nullptr);
  tracker.UpdateLatency("d", 1500);
  tracker.UpdateInputMode("d", protocol::InputMode::kPencil);

  auto second = tracker.Bind("d", l2, w2);
  EXPECT_EQ(second.gen, 2u);
  EXPECT_EQ(second.previous, l1);
  // A datagram tagged with the superseded generation 1 is not counted; one tagged with the current
  // generation 2 is.
  EXPECT_FALSE(tracker.NoteDatagram("d", 1));
  EXPECT_TRUE(tracker.NoteDatagram("d", 2));
  // Removal with the stale generation leaves the entry; only the later removal with generation 2
  // empties the tracker.
  EXPECT_FALSE(tracker.RemoveIfCurrent("d", 1).removed);
  auto snap = tracker.Get("d");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->latency_us, 1500u);
  EXPECT_EQ(snap->input_mode, protocol::InputMode::kPencil);
  EXPECT_EQ(tracker.GetWriter("d"), w2);
  EXPECT_TRUE(tracker.RemoveIfCurrent("d", 2).removed);
  EXPECT_EQ(tracker.Len(), 0u);
}

// The streamer records its calls in order. BindUsb only rebinds it to the new writer, while a
// later DTLS Bind adds another Rebind followed by InvalidateAll.
TEST_F(TrackerTest, RebindOverDtlsInvalidatesTheStreamerOverUsbKeepsIt) {
  auto streamer = std::make_shared<zorvik::testing::RecordingStreamer>();
  tracker.Bind("d", std::make_shared<CountingLink>(), w1);
  ASSERT_TRUE(tracker.EnsureStreamer(
      "d", [&](auto) { return Result<std::shared_ptr<streamer::Streamer>>(streamer); }));

  tracker.BindUsb("d", std::make_shared<CountingLink>(), w2);
  EXPECT_EQ(streamer->Calls(), (std::vector<std::string>{"Rebind"}));
  EXPECT_EQ(streamer->Writer(), w2);
  EXPECT_TRUE(tracker.Get("d")->via_usb);

  tracker.Bind("d", std::make_shared<CountingLink>(), w1);
  // Calls accumulate, so the first "Rebind" is the USB one and the last two come from the DTLS
  // rebind.
  EXPECT_EQ(streamer->Calls(), (std::vector<std::string>{"Rebind", "Rebind", "InvalidateAll"}));
  EXPECT_FALSE(tracker.Get("d")->via_usb);
}

// Every operation on an unknown device is a no-op or a failure; EnsureStreamer must fail with
// kErrDeviceGone without ever running create.
TEST_F(TrackerTest, AbsentDevice) {
  EXPECT_FALSE(tracker.Remove("nobody").removed);
  auto r = tracker.EnsureStreamer("nobody", [](auto) -> Result<std::shared_ptr<streamer::Streamer>> {
    ADD_FAILURE() << "create called for an absent device";
    return nullptr;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "device is not connected");
  EXPECT_TRUE(r.error().Is(kErrDeviceGone));
  EXPECT_FALSE(tracker.Get("nobody"));
  EXPECT_FALSE(tracker.NoteDatagram("nobody", 1));
  tracker.UpdateLatency("nobody", 5);  // nothing happens
  EXPECT_TRUE(tracker.Snapshot().empty());
}

// created is true only on a call that actually ran create. The second call reuses the stored
// streamer, and StopStreamer stops and clears it so the next call creates anew.
TEST_F(TrackerTest, EnsureStreamerCreatesOnceUntilStopped) {
  tracker.Bind("d", std::make_shared<CountingLink>(), w1);
  int made = 0;
  std::vector<std::shared_ptr<zorvik::testing::RecordingStreamer>> streamers;
  auto create =
      [&](std::shared_ptr<protocol::MessageWriter> w) -> Result<std::shared_ptr<streamer::Streamer>> {
    EXPECT_EQ(w, w1);
    ++made;
    streamers.push_back(std::make_shared<zorvik::testing::RecordingStreamer>());
    return streamers.back();
  };
  auto a = tracker.EnsureStreamer("d", create);
  auto b = tracker.EnsureStreamer("d", create);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->created);
  EXPECT_FALSE(b->created);
  EXPECT_EQ(a->streamer, b->streamer);
  tracker.StopStreamer("d");
  EXPECT_EQ(streamers[0]->Calls(), (std::vector<std::string>{"Stop"}));
  EXPECT_EQ(tracker.GetStreamer("d"), nullptr);
  auto c = tracker.EnsureStreamer("d", create);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->created);
  // Two creations: the first and third EnsureStreamer calls ran create, the second reused the
  // first streamer.
  EXPECT_EQ(made, 2);

  // A failing create stores nothing.
  tracker.StopStreamer("d");
  auto failed = tracker.EnsureStreamer(
      "d", [](auto) -> Result<std::shared_ptr<streamer::Streamer>> { return Fail("no capture"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "no capture");
  EXPECT_EQ(tracker.GetStreamer("d"), nullptr);

  // Removing the device stops its streamer.
  ASSERT_TRUE(tracker.EnsureStreamer("d", create));
  EXPECT_TRUE(tracker.Remove("d").removed);
  EXPECT_EQ(streamers.back()->Calls(), (std::vector<std::string>{"Stop"}));
}

// Worked example: both devices are bound at t0. After advancing 7 s, only b's datagram stamps it,
// so b reads t0+7s while a keeps its bind time t0.
TEST_F(TrackerTest, SnapshotsAreConnectedAndStampedByTheClock) {
  auto t0 = clock.WallNow();
  tracker.Bind("a", std::make_shared<CountingLink>(), w1);
  auto gen = tracker.Bind("b", std::make_shared<CountingLink>(), w2).gen;
  clock.Advance(std::chrono::seconds(7));
  EXPECT_TRUE(tracker.NoteDatagram("b", gen));
  auto snaps = tracker.Snapshot();
  ASSERT_EQ(snaps.size(), 2u);
  for (const auto& s : snaps) {
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.last_seen, s.device_id == "a" ? t0 : t0 + std::chrono::seconds(7)) << s.device_id;
  }
  auto removed = tracker.Remove("b");
  EXPECT_TRUE(removed.removed);
  // Remove reports the device's last_seen at removal, here the datagram stamp t0+7s.
  EXPECT_EQ(removed.last_seen, t0 + std::chrono::seconds(7));
}

// The USB binding fills one of two slots. The barrier releases all eight threads together so they
// contend for the last slot, and exactly one is admitted.
TEST_F(TrackerTest, AdmissionChecksAndBindsInOneStep) {
  // One slot left; many new devices race for it: exactly one gets in.
  tracker.BindUsb("usb", std::make_shared<CountingLink>(), w1);  // USB counts, never refused
  constexpr int kRacers = 8;
  std::atomic<int> admitted = 0;
  std::barrier start(kRacers);
  std::vector<std::jthread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      start.arrive_and_wait();
      if (tracker.BindAdmitted("dev" + std::to_string(i), std::make_shared<CountingLink>(), w1, 2))
        ++admitted;
    });
  }
  // Clearing the vector joins every jthread, so admitted is read only after all racers have
  // finished.
  racers.clear();
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(tracker.Len(), 2u);

  // A refused device learns the count; a connected device is never refused.
  auto refused = tracker.BindAdmitted("late", std::make_shared<CountingLink>(), w1, 2);
  ASSERT_FALSE(refused);
  // The refusal carries the current count, 2, not the limit.
  EXPECT_EQ(refused.error(), 2u);
  // "usb" is already connected, so it is rebound even with limit 1, and its generation moves to 2.
  auto again = tracker.BindAdmitted("usb", std::make_shared<CountingLink>(), w2, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->gen, 2u);
  // USB binds ignore the limit altogether.
  tracker.BindUsb("usb2", std::make_shared<CountingLink>(), w1);
  EXPECT_EQ(tracker.Len(), 3u);
}

// Close from the thread holding a pass returns immediately; from another thread it blocks until
// that pass is released, and afterwards Enter fails.
TEST(DispatchGateTest, CloseWaitsForTheCommandInFlightButNotOnItsOwnThread) {
  DispatchGate gate;
  {
    auto pass = gate.Enter();
    ASSERT_TRUE(pass);
    // Closing from the thread inside the gate returns at once.
    gate.Close();
  }
  EXPECT_FALSE(gate.Enter());

  DispatchGate g2;
  auto pass = g2.Enter();
  ASSERT_TRUE(pass);
  std::atomic<bool> closed = false;
  std::jthread closer([&] {
    g2.Close();
    closed = true;
  });
  // Gives the closer thread time to finish if Close did not block; closed must still be false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load());
  // Resetting the pass releases the gate, which lets the blocked Close return.
  pass = {};  // the command in flight has finished
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(g2.Enter());
}

}  // namespace
}  // namespace zorvik::server
