// Screen watches and streamers, active-window reports and pan/zoom gestures over stand-ins for
// the streaming subsystem, the window back-end and the gesture driver, on a manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "src/protocol/messages.h"
#include "src/server/core.h"
#include "src/server/panzoom.h"
#include "src/server/server_testing.h"
#include "src/server/task_group.h"
#include "src/server/watches.h"
#include "src/server/window_reports.h"
#include "testing/borrowed.h"
#include "testing/desktop_standins.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/recording_backend.h"
#include "testing/recording_streamer.h"

namespace zorvik::server {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::LogCapture;
using Bytes = std::vector<uint8_t>;

protocol::WatchCmd W(uint8_t stream, uint16_t seq, uint16_t ox = 0) {
  protocol::WatchCmd c;
  c.stream_id = stream;
  c.level = 1;
  c.origin_tile_x = ox;
  c.tiles_w = 4;
  c.tiles_h = 3;
  c.seq = seq;
  return c;
}

struct WatchRig {
  zorvik::testing::TempDir dir;
  // Members are built in declaration order, so dir must come before cfg, which is made inside it,
  // and clock before streams, which takes it.
  std::unique_ptr<config::Manager> cfg = test::MakeConfig(dir, {});
  zorvik::testing::ManualClock clock;
  zorvik::testing::RecordingBackend input;
  zorvik::testing::RecordingStreams streams{clock};
  zorvik::testing::CaptureWithAbilities capture, other;
  EventCallbacks ev;
  std::unique_ptr<Core> core;
  std::unique_ptr<Watches> watches;

  // The core is made in the body, after ev holds the moved-in callbacks; the watch handler needs
  // the finished core.
  explicit WatchRig(EventCallbacks e = {}) : ev(std::move(e)) {
    core = std::make_unique<Core>(*cfg, &input, ev, clock);
    watches = std::make_unique<Watches>(*core, &streams);
  }
  // Registers the device in the tracker with a counting link and a recording writer, and returns
  // the writer so the test can read every message sent to that device.
  std::shared_ptr<test::RecordingWriter> Connect(const std::string& id) {
    auto w = std::make_shared<test::RecordingWriter>();
    core->tracker.Bind(id, std::make_shared<test::CountingLink>(), w);
    return w;
  }
  std::shared_ptr<SessionState> Session(const std::string& id) { return core->sessions.Get(id); }
};

// A WATCH made before any capture back-end exists is acknowledged at once and parked. Installing a
// capture re-arms it once, on one stream-0 streamer, without a second acknowledgement.
TEST(Watches, ParkedWatchIsAcknowledgedOnceAndAppliedWhenCaptureArrives) {
  WatchRig r;
  auto w = r.Connect("d");
  LogCapture logs;
  // No capture back-end is installed yet, so the watch can only be parked, yet it is still
  // acknowledged.
  r.watches->Watch("d", W(0, 7));
  EXPECT_EQ(w->Messages(), (std::vector<Bytes>{protocol::EncodeWatchAck(0, 7)}));
  auto parked = logs.Find("WATCH parked");
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->Attr("reason"), "screen backend nil");
  EXPECT_EQ(r.streams.StreamerCount(), 0u);

  r.watches->ReplaceScreen(zorvik::testing::Borrowed(r.capture));
  EXPECT_EQ(logs.Count("re-arming screen watch over the new backend"), 1u);
  ASSERT_EQ(r.streams.StreamerCount(), 1u);
  auto s = r.streams.Streamer(0);
  // Compared with the settings test below, the Start numbers are the default quality, frame rate
  // and refine flag, used because this device sent no settings.
  EXPECT_EQ(s->Calls(), (std::vector<std::string>{"Start 75 60 0", "Watch 0 1 0 0 4 3"}));
  EXPECT_EQ(s->Source()->backend, &r.capture);
  EXPECT_EQ(r.streams.Options(0).pen_tile_col, -1);
  EXPECT_EQ(r.streams.Options(0).fragment_payload, 1198u);
  EXPECT_EQ(w->Messages().size(), 1u) << "a re-armed watch is not acknowledged again";
  EXPECT_EQ(r.core->tracker.GetStreamer("d"), s);
  // A new stream-0 streamer brings the cursor onto the capture and lets the pointer re-enter.
  auto session = r.Session("d");
  // The session flags are read under the session's own mutex.
  MutexLock lock(session->mu);
  EXPECT_TRUE(session->pen_needs_warp);
  EXPECT_TRUE(session->ptr_needs_reentry);
}

// The screen configuration is re-sent only for a retransmission: the same seq on stream 0, after
// the streamer has seen a frame. Every other case gets only the acknowledgement.
TEST(Watches, RetransmittedWatchReannouncesTheScreenOnStreamZeroOnly) {
  struct Case {
    std::string name;
    uint8_t stream;
    uint16_t second_seq;
    bool seen_frame;
    bool write_fails;
    bool reannounce;
  };
  const std::vector<Case> cases = {
      {"same seq stream 0", 0, 5, true, false, true},
      {"same seq stream 1", 1, 5, true, false, false},
      {"new seq stream 0", 0, 6, true, false, false},
      {"no frame yet", 0, 5, false, false, false},
      {"write fails", 0, 5, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchRig r;
    auto w = r.Connect("d");
    r.watches->ReplaceScreen(zorvik::testing::Borrowed(r.capture));
    r.watches->Watch("d", W(c.stream, 5));
    auto s = r.streams.Streamer(0);
    ASSERT_TRUE(s);
    if (c.seen_frame) s->SeeFrame();
    LogCapture logs;
    // Writes fail only during the second WATCH, so the first ack is recorded while both the
    // re-announce and the second ack are lost.
    w->fail = c.write_fails;
    r.watches->Watch("d", W(c.stream, c.second_seq, 9));
    w->fail = false;
    // The expected messages grow case by case: for "same seq stream 0" they are ack(0,5), the
    // screen config, ack(0,5); for "write fails" only the first ack.
    std::vector<Bytes> want{protocol::EncodeWatchAck(c.stream, 5)};
    if (c.reannounce) want.push_back(s->screen_config);
    if (!c.write_fails) want.push_back(protocol::EncodeWatchAck(c.stream, c.second_seq));
    EXPECT_EQ(w->Messages(), want);
    EXPECT_EQ(logs.Count("re-announced SCREEN_CONFIG for retransmitted WATCH"), c.reannounce ? 1u : 0u);
    if (c.write_fails) {
      EXPECT_EQ(logs.Count("re-announce SCREEN_CONFIG error"), 1u);
      EXPECT_EQ(logs.Count("WATCH_ACK write error"), 1u);
    }
    // The rectangle is replaced either way, on the one streamer.
    EXPECT_TRUE(s->Called("Watch " + std::to_string(c.stream) + " 1 9 0 4 3"));
    EXPECT_EQ(r.streams.StreamerCount(), 1u);
  }
}

// Two devices watching three streams share one frame source but get one streamer each. Clearing
// the screen stops all of them and the source, while the declared watches survive for the next
// back-end.
TEST(Watches, ReplaceScreenStopsStreamersAndSourceAndKeepsDeclaredWatches) {
  WatchRig r;
  r.Connect("a");
  r.Connect("b");
  r.watches->ReplaceScreen(zorvik::testing::Borrowed(r.capture));
  r.watches->Watch("a", W(0, 1));
  r.watches->Watch("a", W(1, 1));
  r.watches->Watch("b", W(0, 1));
  ASSERT_EQ(r.streams.StreamerCount(), 2u);
  EXPECT_EQ(r.streams.SourceCount(), 1u) << "one frame source for every watching device";

  // A null back-end empties the capture slot.
  r.watches->ReplaceScreen(nullptr);
  EXPECT_TRUE(r.streams.Streamer(0)->Called("Stop"));
  EXPECT_TRUE(r.streams.Streamer(1)->Called("Stop"));
  EXPECT_EQ(r.streams.Source(0)->stops, 1);
  EXPECT_FALSE(r.core->tracker.GetStreamer("a"));

  // UNWATCH of every stream forgets b's watches: the next back-end re-arms only a's two.
  protocol::UnwatchCmd all;
  all.stream_id = protocol::kUnwatchAllStreams;
  r.watches->Unwatch("b", all);
  LogCapture logs;
  r.watches->ReplaceScreen(zorvik::testing::Borrowed(r.other));
  // There are two re-arm logs, one for each of a's two watches, and both land on one new streamer
  // at index 2. b unwatched everything, so it gets none.
  EXPECT_EQ(logs.Count("re-arming screen watch over the new backend"), 2u);
  ASSERT_EQ(r.streams.StreamerCount(), 3u);
  EXPECT_EQ(r.streams.Streamer(2)->Source()->backend, &r.other);
  EXPECT_FALSE(r.core->tracker.GetStreamer("b"));

  // Close stops the second source, the one made over `other`.
  r.watches->Close();
  EXPECT_EQ(r.streams.Source(1)->stops, 1);
}

// A streamer start that sees the screen generation change under it retries, and the WATCH is still
// acknowledged once.
TEST(Watches, StreamerStartRacingReplaceScreenIsRetried) {
  for (int swaps : {1, 4}) {
    SCOPED_TRACE(swaps);
    WatchRig r;
    auto w = r.Connect("d");
    r.watches->ReplaceScreen(zorvik::testing::Borrowed(r.capture));
    r.watches->Watch("d", W(1, 3));  // declared, so every swap re-arms it
    protocol::UnwatchCmd one;
    one.stream_id = 1;
    // Keep the watch declared but drop the streamer, so the next WATCH makes a new one.
    r.core->tracker.StopStreamer("d");
    // Streamers made from this index on belong to the WATCH under test.
    size_t made = r.streams.StreamerCount();
    std::vector<std::jthread> swappers;
    int left = swaps;
    // While a streamer starts (under the tracker's lock), the application swaps the capture on
    // its own thread; the swap is waited for up to the point where it has moved the generation.
    // The swaps' own re-arming of the declared watches fails to start, so that every attempt of
    // the WATCH under test goes through streamer creation.
    auto main_thread = std::this_thread::get_id();
    // The hook runs at each streamer start. On the main thread it launches one swap while `left`
    // is above zero, so each of the first `swaps` attempts finds the generation moved and retries.
    r.streams.on_start = [&](int) -> Status {
      if (std::this_thread::get_id() != main_thread) return Fail("re-arm refused by the test");
      if (left == 0) return {};
      --left;
      uint64_t before = r.core->screen.Gen();
      swappers.emplace_back([&] { r.watches->ReplaceScreen(zorvik::testing::Borrowed(r.other)); });
      while (r.core->screen.Gen() == before) std::this_thread::sleep_for(1ms);
      return {};
    };
    LogCapture logs;
    r.watches->Watch("d", W(0, 4));
    // The swapper threads capture the rig by reference, so they are joined here, before any check
    // and before the rig is destroyed.
    for (auto& t : swappers) t.join();
    EXPECT_EQ(logs.Count("screen replaced while starting streamer, retrying"), static_cast<size_t>(swaps));
    // The swappers log from their own threads too, so the first retry is looked up by name.
    auto first_retry = logs.Find("screen replaced while starting streamer, retrying");
    ASSERT_TRUE(first_retry);
    EXPECT_EQ(first_retry->Attr("attempt"), "1");
    size_t replaced_warns = 0;
    for (const auto& rec : logs.Records()) {
      if (rec.msg == "streamer start error" && rec.Attr("error") == "screen replaced while starting streamer") {
        ++replaced_warns;
      }
    }
    // Four swaps are expected to end in one start error that names the replacement, one swap in
    // none. In both cases a retry is logged once per swap.
    EXPECT_EQ(replaced_warns, swaps == 4 ? 1u : 0u);
    // Acknowledged once, whatever happened.
    auto acks = w->Messages();
    EXPECT_EQ(std::count(acks.begin(), acks.end(), protocol::EncodeWatchAck(0, 4)), 1);
    // Every source but the current one was stopped; every streamer made on a stale one too.
    for (size_t i = 0; i + 1 < r.streams.SourceCount(); ++i) EXPECT_GE(r.streams.Source(i)->stops, 1) << i;
    int stopped = 0;
    for (size_t i = made; i < r.streams.StreamerCount(); ++i) stopped += r.streams.Streamer(i)->Called("Stop");
    // (The winning streamer may be stopped too, by a swap that finishes after it started.)
    EXPECT_GE(stopped, swaps);
  }
}

// A WATCH for an id the tracker does not know is logged and dropped. There is no writer to
// acknowledge on, and no streamer is made.
TEST(Watches, DeviceGoneGetsNoAcknowledgement) {
  WatchRig r;
  r.watches->ReplaceScreen(zorvik::testing::Borrowed(r.capture));
  LogCapture logs;
  r.watches->Watch("ghost", W(0, 1));
  EXPECT_EQ(logs.Count("WATCH for a device that is no longer connected, ignoring"), 1u);
  EXPECT_EQ(r.streams.StreamerCount(), 0u);
}

// Unwatching stream 0 keeps the streamer, because stream 1 still uses it. Unwatching stream 1 as
// well stops the streamer, removes it from the tracker and empties the declared watches.
TEST(Watches, UnwatchDropsTheStreamerWithItsLastRectangle) {
  WatchRig r;
  r.Connect("d");
  r.watches->ReplaceScreen(zorvik::testing::Borrowed(r.capture));
  r.watches->Watch("d", W(0, 1));
  r.watches->Watch("d", W(1, 1));
  auto s = r.streams.Streamer(0);
  protocol::UnwatchCmd u;
  u.stream_id = 0;
  r.watches->Unwatch("d", u);
  EXPECT_EQ(r.core->tracker.GetStreamer("d"), s);
  u.stream_id = 1;
  r.watches->Unwatch("d", u);
  EXPECT_FALSE(r.core->tracker.GetStreamer("d"));
  EXPECT_EQ(s->Calls().back(), "Stop");
  MutexLock lock(r.Session("d")->mu);
  EXPECT_TRUE(r.Session("d")->declared_watches.empty());
}

// With no streamer, a NACK is ignored. A NACK that names tiles invalidates them, here 2 of them,
// and an empty NACK asks for a full refresh.
TEST(Watches, TileNackInvalidatesOrAsksForAThrottledRefresh) {
  WatchRig r;
  r.Connect("d");
  protocol::TileNackCmd empty;
  r.watches->TileNack("d", empty);  // no streamer: nothing
  r.watches->ReplaceScreen(zorvik::testing::Borrowed(r.capture));
  r.watches->Watch("d", W(0, 1));
  auto s = r.streams.Streamer(0);
  protocol::TileNackCmd two;
  two.tiles = {{0, 1, 2}, {1, 0, 0}};
  r.watches->TileNack("d", two);
  LogCapture logs;
  r.watches->TileNack("d", empty);
  // Empty NACKs arrive at 0ms, 500ms and 1100ms. Exactly one of the three is logged as throttled,
  // and the one at 1100ms adds none.
  r.clock.Advance(500ms);
  r.watches->TileNack("d", empty);
  EXPECT_EQ(logs.Count("TILE_NACK full refresh throttled"), 1u);
  r.clock.Advance(600ms);
  r.watches->TileNack("d", empty);
  EXPECT_EQ(logs.Count("TILE_NACK full refresh throttled"), 1u);
  EXPECT_TRUE(s->Called("InvalidateTiles 2"));
}

// Settings sent before any streamer exists are stored and used at its start, as "Start 50 30 1".
// Later settings reach the live streamer as an update.
TEST(Watches, StreamSettingsAreStoredAndPassedOn) {
  WatchRig r;
  r.Connect("d");
  protocol::StreamSettingsCmd st;
  st.quality = 50;
  st.max_fps = 30;
  st.refine_idle = true;
  r.watches->Settings("d", st);
  r.watches->ReplaceScreen(zorvik::testing::Borrowed(r.capture));
  r.watches->Watch("d", W(0, 1));
  auto s = r.streams.Streamer(0);
  EXPECT_EQ(s->Calls().front(), "Start 50 30 1");
  st.quality = 90;
  r.watches->Settings("d", st);
  EXPECT_EQ(s->Calls().back(), "UpdateSettings 90 30 1");
}

// --- Active-window reports -------------------------------------------------------------------

struct WindowRig : WatchRig {
  // A scripted window back-end whose watch the test starts, fails and ends by hand.
  zorvik::testing::ScriptedWindow window;
  std::unique_ptr<WindowReports> reports;
  // The listening period's context; cancelling it ends the watcher task along with the period.
  Context period = Context::WithCancel(Context::Background());
  TaskGroup tasks;
  // Infos from OnActiveWindow, guarded by mu because the callback fires on the watcher's task.
  std::vector<window::Info> reported;
  std::mutex mu;

  // MakeEvents runs before this struct's members are built. It only captures this, and the
  // callback touches mu and reported only when it fires.
  WindowRig() : WatchRig(MakeEvents()) {
    reports = std::make_unique<WindowReports>(*core, &window);
  }
  EventCallbacks MakeEvents() {
    EventCallbacks e;
    e.OnActiveWindow = [this](const window::Info& i) {
      std::lock_guard lock(mu);
      reported.push_back(i);
    };
    return e;
  }
  void Listen() {
    // Watcher tasks run on the rig's TaskGroup, which the destructor waits for.
    reports->SetListening(period, [this](std::function<void()> fn) { tasks.Go(std::move(fn)); });
  }
  // Sets a device's input mode, then lets the reports start or stop the watcher to match.
  void Mode(const std::string& id, uint8_t mode) {
    core->tracker.UpdateInputMode(id, protocol::InputMode{mode});
    reports->UpdateWatcher();
  }
  ~WindowRig() {
    // The period is cancelled first so the watcher returns, then the tasks are awaited, so no task
    // outlives the members it uses.
    period.Cancel();
    tasks.Wait();
  }
};

// The watcher runs only while the server is listening and some connected device is in pencil mode.
// Mode changes while it runs do not start a second watcher.
TEST(WindowReports, WatcherRunsWhileSomeConnectedDeviceIsInPencilMode) {
  WindowRig r;
  r.Connect("a");
  r.Connect("b");
  {
    LogCapture logs;
    // The server is not listening yet, so pencil mode alone does not start the watcher.
    r.Mode("a", protocol::kModePencil);
    EXPECT_EQ(logs.Count("window: not starting watcher, server is not listening"), 1u);
    EXPECT_FALSE(r.reports->WatcherRunning());
  }
  r.Listen();
  r.reports->UpdateWatcher();
  ASSERT_TRUE(r.window.WaitState(true, 1));
  // b enters pencil mode before a leaves it, so some device stays in pencil mode throughout and
  // the watcher keeps running.
  r.Mode("b", protocol::kModePencil);
  r.Mode("a", 0);
  EXPECT_TRUE(r.reports->WatcherRunning());
  // Removing b leaves no device in pencil mode, so the watcher stops.
  r.core->tracker.Remove("b");
  r.reports->UpdateWatcher();
  ASSERT_TRUE(r.window.WaitState(false, 1));
  EXPECT_EQ(r.window.Watches(), 1) << "one watcher, never a second one";
  // Polls for up to about a second (500 times 2ms) until the watcher reports itself stopped.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && r.reports->WatcherRunning(); ++i) std::this_thread::sleep_for(2ms);
    return !r.reports->WatcherRunning();
  }());
  // Listening ends: the watcher's parent ends with it and nothing restarts it.
  r.Mode("a", protocol::kModePencil);
  ASSERT_TRUE(r.window.WaitState(true, 2));
  r.period.Cancel();
  r.tasks.Wait();
  EXPECT_FALSE(r.window.Running());
}

// Failed watches restart after doubling delays capped at 30s, and a long watch resets the delay.
TEST(WindowReports, FailingWatchRestartsWithBackOffAndResetsAfterALongWatch) {
  WindowRig r;
  r.Connect("a");
  // Eight queued failures make the first eight watches fail at once.
  for (int i = 0; i < 8; ++i) r.window.FailNext(Error("bus gone"));
  LogCapture logs;
  r.Listen();
  r.Mode("a", protocol::kModePencil);
  // The delays double from 500ms. 32s would follow 16s but is capped at 30s, and the eighth delay
  // stays at the cap.
  const std::vector<Duration> want = {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (size_t i = 0; i < want.size(); ++i) {
    // Waits until the restart loop sleeps on the manual clock, so the advances below reach its
    // timer.
    ASSERT_TRUE(r.clock.WaitForSleepers(1)) << i;
    // One millisecond short of the delay, no restart may have happened yet.
    r.clock.Advance(want[i] - 1ms);
    EXPECT_EQ(r.window.Watches(), static_cast<int>(i) + 1) << "restarted early";
    r.clock.Advance(1ms);
    // Wait until the restart has happened before looking for the next sleep.
    for (int k = 0; k < 2500 && r.window.Watches() < static_cast<int>(i) + 2; ++k) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(r.window.Watches(), static_cast<int>(i) + 2) << i;
  }
  std::vector<std::string> backoff;
  for (const auto& rec : logs.Records()) {
    if (rec.msg == "window watcher stopped, restarting") backoff.push_back(rec.Attr("in").value_or(""));
  }
  EXPECT_EQ(backoff, (std::vector<std::string>{"500ms", "1s", "2s", "4s", "8s", "16s", "30s", "30s"}));
  // The ninth watch runs; it lasts two minutes, then fails: back to the shortest delay.
  ASSERT_TRUE(r.window.WaitState(true, 9));
  // Two minutes of running count as a long watch, so the failure that follows restarts the delays
  // at 500ms.
  r.clock.Advance(120s);
  logs.Clear();
  r.window.EndRunning(Error("bus gone"));
  ASSERT_TRUE(r.clock.WaitForSleepers(1));
  std::vector<std::string> ins;
  for (const auto& rec : logs.Records()) {
    if (rec.msg == "window watcher stopped, restarting") ins.push_back(rec.Attr("in").value_or(""));
  }
  EXPECT_EQ(ins, (std::vector<std::string>{"500ms"}));
}

// Reports reach every connected device. SendLast gives a connecting device the remembered window,
// but only when that window has a title or an app id.
TEST(WindowReports, EveryChangeReachesEveryDeviceAndConnectingDevicesGetTheLastOne) {
  WindowRig r;
  auto a = r.Connect("a");
  auto b = r.Connect("b");
  test::RecordingWriter fresh;
  // Nothing has been reported yet, so a connecting device gets nothing.
  r.reports->SendLast(fresh);
  EXPECT_TRUE(fresh.Messages().empty()) << "nothing reported yet";

  r.Listen();
  r.Mode("a", protocol::kModePencil);
  ASSERT_TRUE(r.window.WaitState(true, 1));
  window::Info info{"Untitled - Krita", "org.kde.krita", "5.2", 0};
  // The report goes to every connected device, whatever its mode, and once to the application's
  // callback.
  ASSERT_TRUE(r.window.Emit(info));
  Bytes msg = protocol::EncodeActiveWindow("Untitled - Krita", "org.kde.krita", "5.2", "linux");
  EXPECT_EQ(a->Messages(), (std::vector<Bytes>{msg}));
  EXPECT_EQ(b->Messages(), (std::vector<Bytes>{msg})) << "devices in other modes too";
  {
    std::lock_guard lock(r.mu);
    ASSERT_EQ(r.reported.size(), 1u);
    EXPECT_EQ(r.reported[0].app_id, "org.kde.krita");
  }
  // Stopped since: a device connecting now still gets the remembered window.
  r.Mode("a", 0);
  r.reports->SendLast(fresh);
  EXPECT_EQ(fresh.Messages(), (std::vector<Bytes>{msg}));

  // A window without title and app id is broadcast, but not sent to a device as it connects.
  r.Mode("a", protocol::kModePencil);
  ASSERT_TRUE(r.window.WaitState(true, 2));
  ASSERT_TRUE(r.window.Emit({}));
  // b's second message is the broadcast of the empty window.
  EXPECT_EQ(b->Messages().size(), 2u);
  test::RecordingWriter later;
  r.reports->SendLast(later);
  EXPECT_TRUE(later.Messages().empty());
}

// --- Pan/zoom gestures -----------------------------------------------------------------------

panzoom::Profile Krita() {
  // Pan and zoom both drag with button 2. Zoom also holds key 29, pressed before the button and
  // released after it.
  panzoom::Profile p;
  p.name = "krita";
  p.pan_button = 2;
  p.zoom_button = 2;
  p.zoom_modifiers = {29};
  return p;
}

// Phase 0 begins a gesture, 1 changes it and 2 ends it. Every change moves the pointer by 5, -3.
protocol::PanZoomCmd PZ(uint8_t phase, uint8_t intent = panzoom::kIntentPan, uint16_t ax = 0, uint16_t ay = 0) {
  protocol::PanZoomCmd c;
  c.phase = phase;
  c.intent = intent;
  c.dx = 5;
  c.dy = -3;
  c.anchor_x = ax;
  c.anchor_y = ay;
  return c;
}

// The focusing back-end reports org.kde.krita while the last window names inkscape. A profile
// found therefore shows that the focused window named the app; without a focuser, only the last
// window is left.
struct PanZoomRig : WatchRig {
  zorvik::testing::FocusingWindow window;
  std::unique_ptr<PanZoom> pz;
  explicit PanZoomRig(bool focusing = true) {
    window.focused.app_id = "org.kde.krita";
    core->last_window.Set({"", "inkscape", "", 0});
    // The capture is installed straight on the core, with no watch handler involved.
    core->screen.Replace(zorvik::testing::Borrowed(capture));
    pz = std::make_unique<PanZoom>(
        *core, PanZoomDeps{focusing ? static_cast<window::Backend*>(&window) : nullptr,
                           zorvik::testing::ProfileTable({{"krita", Krita()}}),
                           zorvik::testing::PressingDriver::Factory()});
  }
  // Closing here, before the base rig's members are destroyed, stops the watchdog while the core
  // and the input still exist.
  ~PanZoomRig() { pz->Close(); }
  // Moves the clock; a watchdog due by then has released its gesture on return.
  void Advance(Duration d) {
    clock.Advance(d);
    pz->WaitReleases();
  }
  // Flattens the input calls to "op arg arg", for example "MouseButton 2 1" for a press.
  std::vector<std::string> Ops() {
    std::vector<std::string> out;
    for (const auto& c : input.Calls()) {
      std::string s = c.op;
      for (auto a : c.args) s += " " + std::to_string(a);
      out.push_back(s);
    }
    return out;
  }
};

using Strings = std::vector<std::string>;

// A begin presses, five changes 100ms apart move, and an end releases. The profile comes from the
// focused window.
TEST(PanZoomGestures, BeginChangesEndReleaseOnceAndTheWatchdogNeverFires) {
  PanZoomRig r;
  LogCapture logs;
  // The anchor 32768, 32768 is expected to focus the window at 960, 540.
  r.pz->Handle("d", PZ(0, panzoom::kIntentPan, 32768, 32768));
  EXPECT_EQ(r.window.focused_at, (std::vector<std::pair<int, int>>{{960, 540}}));
  for (int i = 0; i < 5; ++i) {
    r.Advance(100ms);
    r.pz->Handle("d", PZ(1));
  }
  r.pz->Handle("d", PZ(2));
  // Two seconds after the end, the watchdog has not fired, because the end already released the
  // gesture.
  r.Advance(2s);
  EXPECT_EQ(r.Ops(), (Strings{"MouseButton 2 1", "MoveMouse 5 -3", "MoveMouse 5 -3", "MoveMouse 5 -3",
                              "MoveMouse 5 -3", "MoveMouse 5 -3", "MouseButton 2 0"}));
  EXPECT_EQ(logs.Count("PANZOOM gesture timed out, releasing"), 0u);
  EXPECT_EQ(logs.Find("PANZOOM: gesture start")->Attr("profile"), "krita");
}

// The idle timeout runs 600ms from the last message. The change at 300ms moves it to 900ms, so the
// gesture is still held at 899ms and released at 900ms, button first and key 29 after.
TEST(PanZoomGestures, SilenceReleasesAfterTheIdleTimeout) {
  PanZoomRig r;
  LogCapture logs;
  r.pz->Handle("d", PZ(0, panzoom::kIntentZoom));
  r.Advance(300ms);
  r.pz->Handle("d", PZ(1, panzoom::kIntentZoom));
  r.Advance(599ms);
  EXPECT_EQ(logs.Count("PANZOOM gesture timed out, releasing"), 0u);
  r.Advance(1ms);
  EXPECT_EQ(logs.Count("PANZOOM gesture timed out, releasing"), 1u);
  EXPECT_EQ(r.Ops(), (Strings{"KeyPress 29 1", "MouseButton 2 1", "MoveMouse 5 -3", "MouseButton 2 0",
                              "KeyPress 29 0"}));
  // A later change of the released gesture does nothing.
  r.pz->Handle("d", PZ(1));
  // Still only the five operations of the released gesture.
  EXPECT_EQ(r.Ops().size(), 5u);
}

// A change before any begin is ignored. A begin over an app with no profile logs once and presses
// nothing, and the change and end after it find no gesture.
TEST(PanZoomGestures, WithoutAProfileOrABeginNothingHappens) {
  PanZoomRig r;
  r.window.focused.app_id = "org.gnome.Calculator";
  LogCapture logs;
  r.pz->Handle("d", PZ(1));  // change without a begin
  r.pz->Handle("d", PZ(0));
  EXPECT_EQ(logs.Count("PANZOOM: no mapping for application"), 1u);
  r.pz->Handle("d", PZ(1));
  r.pz->Handle("d", PZ(2));
  r.Advance(2s);
  EXPECT_TRUE(r.Ops().empty());
  EXPECT_EQ(logs.Count("PANZOOM gesture timed out, releasing"), 0u);
}

// Focusing names no app here, because there is no focuser, the focus fails, or the capture
// position is unknown. The last window's org.kde.krita then picks the profile, and the begin still
// presses button 2.
TEST(PanZoomGestures, TheLastWindowNamesTheAppWhenFocusingGivesNone) {
  struct Case {
    std::string name;
    bool focusing;
    bool focus_fails;
    bool position_known;
  };
  for (const auto& c : std::vector<Case>{{"no focuser", false, false, true},
                                         {"focus fails", true, true, true},
                                         {"no capture position", true, false, false}}) {
    SCOPED_TRACE(c.name);
    PanZoomRig r(c.focusing);
    r.capture.has_position = c.position_known;
    if (c.focus_fails) r.window.focus_error = Error("no window there");
    // Replaces the rig's inkscape, so the last window names the profiled app.
    r.core->last_window.Set({"", "org.kde.krita", "", 0});
    LogCapture logs;
    r.pz->Handle("d", PZ(0));
    EXPECT_EQ(r.Ops(), (Strings{"MouseButton 2 1"}));
    EXPECT_EQ(logs.Count("PANZOOM: focus failed"), c.focus_fails ? 1u : 0u);
  }
}

// A new begin, a begin over an app with no profile, and Release each let go of an open gesture
// once.
TEST(PanZoomGestures, TeardownAndANewBeginReleaseTheOpenGesture) {
  PanZoomRig r;
  r.pz->Handle("d", PZ(0));
  r.pz->Handle("d", PZ(1));
  // A second begin without an end: the first gesture's button is let go before the new grab.
  r.pz->Handle("d", PZ(0, panzoom::kIntentZoom));
  // A begin over an app without a profile also lets go of the open gesture.
  r.window.focused.app_id = "calculator";
  // An empty last window leaves the begin with no app at all.
  r.core->last_window.Set({});
  r.pz->Handle("d", PZ(0));
  // Pan begin presses and the change moves. The zoom begin releases the button, then presses the
  // key and the button. The unprofiled begin releases the button, then the key, and presses
  // nothing.
  EXPECT_EQ(r.Ops(), (Strings{"MouseButton 2 1", "MoveMouse 5 -3", "MouseButton 2 0", "KeyPress 29 1",
                              "MouseButton 2 1", "MouseButton 2 0", "KeyPress 29 0"}));
  r.window.focused.app_id = "krita";
  // Starts a fresh gesture, so Release below has something to let go.
  r.pz->Handle("d", PZ(0));
  LogCapture logs;
  r.pz->Release("d");
  EXPECT_EQ(r.Ops().back(), "MouseButton 2 0");
  EXPECT_EQ(logs.Count("PANZOOM: releasing gesture"), 1u);
  // The watchdog of the released gesture stays quiet.
  r.Advance(2s);
  EXPECT_EQ(logs.Count("PANZOOM gesture timed out, releasing"), 0u);
}

// The same idle watchdog on the real clock. The begin's press and the watchdog's release are the
// two input calls, awaited for up to 3 seconds.
TEST(PanZoomGestures, RealClockWatchdogReleases) {
  zorvik::testing::TempDir dir;
  auto cfg = test::MakeConfig(dir, {});
  zorvik::testing::RecordingBackend input;
  zorvik::testing::CaptureWithAbilities capture;
  zorvik::testing::FocusingWindow window;
  window.focused.app_id = "krita";
  // The capture is handed to the core's constructor instead of being installed later.
  Core core(*cfg, &input, {}, RealClock(), zorvik::testing::Borrowed(capture));
  PanZoom pz(core, PanZoomDeps{&window, zorvik::testing::ProfileTable({{"krita", Krita()}}),
                               zorvik::testing::PressingDriver::Factory()});
  LogCapture logs;
  pz.Handle("d", PZ(0));
  ASSERT_TRUE(input.WaitCalls(2, 3s));
  EXPECT_EQ(logs.Count("PANZOOM gesture timed out, releasing"), 1u);
  // Closed explicitly, before the locals it uses are destroyed.
  pz.Close();
}

}  // namespace
}  // namespace zorvik::server
