/*
 * Tests TileStreamer against a manual clock and a recording writer, then reads what was written
 * back in one of two ways: as a tally of configs, first fragments and frame ends (Wire and Read),
 * or through the device simulator's decoder, whose canvas is compared with the captured image.
 * StreamRig hands frames in by hand, so each OnFrame call is one capture and time moves only on
 * Advance. The two StreamFactory tests at the end instead run the factory's frame source loop over
 * a synthetic capture, and the last of them calls in from several threads while frames are in
 * flight.
 */
#include "src/streamer/tile_streamer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/protocol/messages.h"
#include "src/streamer/shot_testing.h"
#include "src/streamer/tile_encoder.h"
#include "testing/borrowed.h"
#include "testing/device_sim/tile_decoder.h"
#include "testing/device_sim/wire.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/recording_writer.h"
#include "testing/synthetic_capture.h"
#include "testing/test_images.h"
#include "testing/wait_for.h"

namespace zorvik::streamer {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using testimages::TestImage;

// What went over the writer, frame by frame.
struct Wire {
  int configs = 0;
  std::vector<uint16_t> grid_ids;
  std::vector<std::pair<uint16_t, size_t>> frame_ends;  // sequence, tiles listed
  size_t tiles = 0;                                     // fragments with index 0
  // Set when a tile message comes before any SCREEN_CONFIG, which would leave a decoder with no
  // grid to place it in.
  bool tile_before_config = false;
};

// Sorts each message by its opcode byte. Anything that is neither a SCREEN_CONFIG nor a
// SCREEN_TILE goes through ParseFrameEnd, and any message that fails to parse as a frame end is
// skipped without being counted.
Wire Read(const std::vector<Bytes>& messages) {
  Wire w;
  for (const Bytes& m : messages) {
    if (m[0] == protocol::kOpcodeScreenConfig) {
      ++w.configs;
      // The grid id is read little-endian from bytes 8 and 9, so bytes 0x34 and 0x12 give 0x1234.
      w.grid_ids.push_back(static_cast<uint16_t>(m[8] | m[9] << 8));
    } else if (m[0] == protocol::kOpcodeScreenTile) {
      if (w.configs == 0) w.tile_before_config = true;
      // Byte 11 is the fragment index, so a tile split over several fragments is counted once.
      if (m[11] == 0) ++w.tiles;
    } else {
      auto end = device_sim::wire::ParseFrameEnd(m);
      if (end) w.frame_ends.emplace_back(end->seq, end->tiles.size());
    }
  }
  return w;
}

// The streamer has a null source, so it subscribes to nothing and only sees the frames passed to
// Frame.
struct StreamRig {
  testing::ManualClock clock;
  std::shared_ptr<TileStreamer> s = std::make_shared<TileStreamer>(nullptr, StreamerOptions{.clock = &clock});
  std::shared_ptr<testing::RecordingWriter> w = std::make_shared<testing::RecordingWriter>();

  // Starts at quality 75 and 60 fps with refinement off, then watches the whole grid of one level
  // as stream 0.
  void StartAndWatchAll(const Shot& shot, int level = 0) {
    ASSERT_TRUE(s->Start(w, 75, 60, false).has_value());
    const GridDim g = shot.frame->grids[level];
    s->Watch(0, static_cast<uint8_t>(level), 0, 0, static_cast<uint16_t>(g.cols), static_cast<uint16_t>(g.rows));
  }
  void Frame(const Shot& shot) { ASSERT_TRUE(s->OnFrame(shot.frame).has_value()); }
  // Swaps out the writer's list under its mutex, so each call returns only the messages written
  // since the previous call.
  std::vector<Bytes> Take() {
    std::lock_guard lock(w->mu);
    return std::exchange(w->messages, {});
  }
};

// The first frame comes before Start, so there is no writer; the second comes after Start but with
// no watch. Neither may write anything, and with no grid the pen tile stays at its default.
TEST(TileStreamer, NothingWithoutWatchesOrWriter) {
  StreamRig r;
  auto shot = Capture(testimages::Desktop(500, 300, 1), 1);
  r.Frame(*shot);  // before Start
  ASSERT_TRUE(r.s->Start(r.w, 75, 60, false).has_value());
  r.Frame(*shot);  // no watch
  EXPECT_TRUE(r.Take().empty());
  EXPECT_FALSE(r.s->WantsFrame());
  EXPECT_FALSE(r.s->CurrentScreenConfig().has_value());
  r.s->PenAt(65535, 65535);
  EXPECT_EQ(r.s->PenTile(), (std::pair<int, int>{-1, 0})) << "no grid yet";
}

// At 128-pixel tiles, 1000 × 700 is 8 × 6 = 48 tiles, and 1100 × 700 is 9 × 6 = 54.
TEST(TileStreamer, TheFirstFrameAnnouncesTheGridAndPaintsTheCanvas) {
  StreamRig r;
  auto shot = Capture(testimages::TextStrokes(1000, 700, 4), 1);
  r.StartAndWatchAll(*shot);
  r.Frame(*shot);
  const auto sent = r.Take();
  const Wire w = Read(sent);
  EXPECT_EQ(w.configs, 1);
  EXPECT_FALSE(w.tile_before_config);
  EXPECT_EQ(w.tiles, 48u);
  ASSERT_EQ(w.frame_ends.size(), 1u);
  EXPECT_EQ(w.frame_ends[0], (std::pair<uint16_t, size_t>{0, 48}));
  device_sim::TileDecoder dec;
  for (const Bytes& m : sent) ASSERT_TRUE(dec.Receive(m).has_value());
  const auto& canvas = dec.CanvasAt(0);
  EXPECT_EQ(canvas.bgra, shot->img.Packed()) << "text strokes go as LZ4: exactly the screen";
  // The stored config is byte for byte the first message the frame wrote.
  EXPECT_EQ(r.s->CurrentScreenConfig(), sent[0]);

  // Nothing changed: nothing to send (refinement is off).
  r.Frame(*shot);
  EXPECT_TRUE(r.Take().empty());

  // One more tile column: a new grid, sequence 0, everything again.
  auto wider = Capture(testimages::TextStrokes(1100, 700, 4), 1);
  // The watch is widened to 9 columns to take in the new one.
  r.s->Watch(0, 0, 0, 0, 9, 6);
  r.Frame(*wider);
  const Wire w2 = Read(r.Take());
  EXPECT_EQ(w2.configs, 1);
  EXPECT_NE(w2.grid_ids[0], w.grid_ids[0]);
  EXPECT_EQ(w2.frame_ends, (std::vector<std::pair<uint16_t, size_t>>{{0, 54}}));

  // A size that keeps every level's tile counts still starts a new grid announcing the new size:
  // the edge tiles are narrower now, and a decoder sizes them from the announcement.
  device_sim::TileDecoder dec2;
  // dec2 starts out holding the 1100 × 700 grid, so the exact canvas check below also shows that
  // the new announcement replaces it.
  const auto config = r.s->CurrentScreenConfig();
  ASSERT_TRUE(config.has_value());
  ASSERT_TRUE(dec2.Receive(*config).has_value());
  // 1090 × 690 still rounds up to 9 × 6 tiles.
  auto same_counts = Capture(testimages::TextStrokes(1090, 690, 4), 1);
  r.Frame(*same_counts);
  const auto sent3 = r.Take();
  const Wire w3 = Read(sent3);
  EXPECT_EQ(w3.configs, 1);
  EXPECT_FALSE(w3.tile_before_config);
  EXPECT_NE(w3.grid_ids[0], w2.grid_ids[0]);
  EXPECT_EQ(w3.frame_ends, (std::vector<std::pair<uint16_t, size_t>>{{0, 54}}));
  const auto config3 = r.s->CurrentScreenConfig();
  ASSERT_TRUE(config3.has_value());
  // Width sits in bytes 1 and 2 of the config and height in bytes 3 and 4, both little-endian.
  EXPECT_EQ((*config3)[1] | (*config3)[2] << 8, 1090);
  EXPECT_EQ((*config3)[3] | (*config3)[4] << 8, 690);
  for (const Bytes& m : sent3) ASSERT_TRUE(dec2.Receive(m).has_value());
  EXPECT_EQ(dec2.CanvasAt(0).bgra, same_counts->img.Packed());
}

// The grid is 15 × 9 tiles (1920 / 128 = 15, 1080 / 128 rounds up to 9). The largest pen
// coordinate lands in the last tile, (14, 8). Watches on levels 0 and 2 give a depth of 3.
TEST(TileStreamer, SettingsPenAndWatchBookkeeping) {
  StreamRig r;
  auto shot = Capture(testimages::Desktop(1920, 1080, 2), 1);
  r.StartAndWatchAll(*shot);
  r.s->Watch(3, 2, 0, 0, 1, 1);
  EXPECT_EQ(r.s->WatchDepth(), 3);
  EXPECT_EQ(r.s->WatchCount(), 2);
  r.Frame(*shot);
  r.s->PenAt(65535, 65535);
  EXPECT_EQ(r.s->PenTile(), (std::pair<int, int>{14, 8}));
  // The frame rate is clamped: 0 becomes 10 and 200 becomes 60.
  r.s->UpdateSettings(75, 0, false);
  EXPECT_EQ(r.s->MaxFps(), 10);
  r.s->UpdateSettings(75, 200, false);
  EXPECT_EQ(r.s->MaxFps(), 60);
  // The first call is accepted, a call 500 ms later is refused, and one at 1000 ms is accepted
  // again.
  EXPECT_TRUE(r.s->InvalidateAllThrottled());
  r.clock.Advance(milliseconds(500));
  EXPECT_FALSE(r.s->InvalidateAllThrottled());
  r.clock.Advance(milliseconds(500));
  EXPECT_TRUE(r.s->InvalidateAllThrottled());
  r.s->Unwatch(protocol::kUnwatchAllStreams);
  EXPECT_EQ(r.s->WatchCount(), 0);
  EXPECT_FALSE(r.s->WantsFrame());
  EXPECT_EQ(r.s->WatchDepth(), 0);
}

TEST(TileStreamer, NacksAndFullInvalidationSendTilesAgain) {
  StreamRig r;
  auto shot = Capture(testimages::Desktop(1000, 700, 3), 1);
  r.StartAndWatchAll(*shot);
  r.Frame(*shot);
  r.Take();
  // Only the first two tiles lie inside the level-0 8 × 6 grid, so frame end 1 lists exactly those
  // two.
  const std::vector<protocol::FrameTile> nack = {{0, 2, 3}, {0, 7, 5}, {0, 200, 200}, {9, 0, 0}};
  r.s->InvalidateTiles(nack);
  r.Frame(*shot);
  EXPECT_EQ(Read(r.Take()).frame_ends, (std::vector<std::pair<uint16_t, size_t>>{{1, 2}}))
      << "tiles outside the grid change nothing";
  // The full invalidation makes the next frame resend all 48 tiles, under sequence 2.
  r.s->InvalidateAll();
  r.Frame(*shot);
  EXPECT_EQ(Read(r.Take()).frame_ends, (std::vector<std::pair<uint16_t, size_t>>{{2, 48}}));
}

TEST(TileStreamer, AnInkFrameGoesFirstWhileThePenMoves) {
  StreamRig r;
  auto first = Capture(testimages::Desktop(1920, 1080, 5), 1);
  ASSERT_TRUE(r.s->Start(r.w, 75, 60, false).has_value());
  // Only a 5 × 4 corner of the 15 × 9 grid is watched.
  r.s->Watch(0, 0, 0, 0, 5, 4);  // 20 tiles
  r.Frame(*first);
  EXPECT_EQ(Read(r.Take()).frame_ends, (std::vector<std::pair<uint16_t, size_t>>{{0, 20}}));
  r.s->PenAt(0, 0);  // tile (0, 0): (0, 0), (1, 0) and (0, 1) are next to it
  r.clock.Advance(milliseconds(50));
  auto second = Capture(testimages::Desktop(1920, 1080, 6), 1);
  r.Frame(*second);
  const auto sent = r.Take();
  const Wire w = Read(sent);
  // Tile (0, 0) and its two neighbours go first as frame end 1, and the other 17 follow as frame
  // end 2.
  EXPECT_EQ(w.frame_ends, (std::vector<std::pair<uint16_t, size_t>>{{1, 3}, {2, 17}}));
  // The ink frame's fragments say 3 tiles, the rest's 17.
  auto t0 = device_sim::wire::ParseScreenTile(sent[0]);
  ASSERT_TRUE(t0.has_value());
  EXPECT_EQ(t0->tiles_in_frame, 3);
  EXPECT_EQ(t0->x, 0);
  EXPECT_EQ(t0->y, 0);

  // 150 ms after the pen: no ink frame, one frame.
  r.clock.Advance(milliseconds(100));
  auto third = Capture(testimages::Desktop(1920, 1080, 7), 1);
  r.Frame(*third);
  EXPECT_EQ(Read(r.Take()).frame_ends, (std::vector<std::pair<uint16_t, size_t>>{{3, 20}}));
}

TEST(TileStreamer, ALargeFrameEndsWithSeveralFrameEnds) {
  StreamRig r;
  // Both frame ends carry sequence 0, and together they list 239 + 61 = 300 tiles.
  auto shot = Capture(testimages::Noise(2560, 1920, 8), 1);  // 20 × 15 = 300 tiles
  r.StartAndWatchAll(*shot);
  r.Frame(*shot);
  EXPECT_EQ(Read(r.Take()).frame_ends, (std::vector<std::pair<uint16_t, size_t>>{{0, 239}, {0, 61}}));
}

// With a 150 ms round trip the budget is 196608 bytes, so the noisy frame cannot send all 135
// tiles and the rest are deferred.
TEST(TileStreamer, TheBudgetBandsCapBytesPerFrame) {
  testing::LogCapture logs;
  StreamRig r;
  auto shot = Capture(testimages::Noise(1920, 1080, 9), 1);  // JPEG tiles of some 10 KB and more
  r.StartAndWatchAll(*shot);
  r.s->ObserveRtt(150000);
  r.Frame(*shot);
  const auto sent = r.Take();
  size_t bytes = 0;
  for (const Bytes& m : sent) {
    // Only tile messages count toward the budget; configs and frame ends are left out of the sum.
    if (m[0] == protocol::kOpcodeScreenTile) bytes += m.size();
  }
  EXPECT_LE(bytes, 196608u);
  EXPECT_GT(bytes, 100000u);
  const Wire w = Read(sent);
  ASSERT_EQ(w.frame_ends.size(), 1u);
  EXPECT_LT(w.frame_ends[0].second, 135u);
  ASSERT_TRUE(logs.Find("streamer: congestion budget deferred tiles").has_value()) << logs.Dump();
  // The slow band: 65536 bytes, yet always at least one tile.
  r.s->ObserveRtt(1'000'000);
  r.s->ObserveRtt(1'000'000);
  r.Frame(*shot);
  size_t slow = 0;
  for (const Bytes& m : r.Take()) {
    if (m[0] == protocol::kOpcodeScreenTile) slow += m.size();
  }
  EXPECT_GT(slow, 0u);
  EXPECT_LE(slow, 65536u);
}

// A writer that holds its first tile fragment until released, and fails what it is told to.
class GateWriter : public testing::RecordingWriter {
 public:
  // Because hold.exchange(false) clears the flag, only the first tile fragment blocks. It signals
  // entered, then waits for released, which gives the test a moment in the middle of a frame to
  // act in. A failed write returns before RecordingWriter::Write, so it leaves nothing recorded.
  protocol::WriteResult Write(std::span<const uint8_t> m) override {
    if (m[0] == protocol::kOpcodeScreenTile && hold.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    if (fail_config && m[0] == protocol::kOpcodeScreenConfig) {
      fail_config = false;
      return {0, Error("config lost")};
    }
    // Counts tiles (their first fragments), so the failing write is a tile's first.
    if (fail_tile_after >= 0 && m[0] == protocol::kOpcodeScreenTile && m[11] == 0 && fail_tile_after-- == 0) {
      return {0, Error("tile lost")};
    }
    return RecordingWriter::Write(m);
  }
  std::atomic<bool> hold = false;
  std::atomic<bool> fail_config = false;
  std::atomic<int> fail_tile_after = -1;
  std::promise<void> entered;
  // Must be set before hold is armed, or the wait has no future to wait on.
  std::shared_future<void> released;
};

// The old writer receives every tile but no frame end. All 48 tiles become forced, and the next
// frame resends them on the new writer, again as sequence 0.
TEST(TileStreamer, ARebindDuringAFrameDiscardsIt) {
  StreamRig r;
  auto gate = std::make_shared<GateWriter>();
  std::promise<void> release;
  gate->released = release.get_future().share();
  gate->hold = true;
  auto shot = Capture(testimages::TextStrokes(1000, 700, 1), 1);
  ASSERT_TRUE(r.s->Start(gate, 75, 60, false).has_value());
  r.s->Watch(0, 0, 0, 0, 8, 6);
  std::thread frame([&] { EXPECT_TRUE(r.s->OnFrame(shot->frame).has_value()); });
  gate->entered.get_future().wait();
  r.s->Rebind(r.w);  // the device reconnected (and keeps its tiles: no InvalidateAll)
  release.set_value();
  frame.join();
  const Wire old = Read(gate->Messages());
  EXPECT_EQ(old.tiles, 48u);
  EXPECT_TRUE(old.frame_ends.empty()) << "no frame end for a frame of the old writer";
  auto held = r.s->Held();
  EXPECT_EQ(held->ForcedTiles().size(), 48u);
  r.Frame(*shot);
  const Wire fresh = Read(r.Take());
  EXPECT_EQ(fresh.frame_ends, (std::vector<std::pair<uint16_t, size_t>>{{0, 48}}));
}

TEST(TileStreamer, FailedWritesInvalidateWhatTheFrameSent) {
  StreamRig r;
  auto gate = std::make_shared<GateWriter>();
  auto shot = Capture(testimages::TextStrokes(1000, 700, 2), 1);
  ASSERT_TRUE(r.s->Start(gate, 75, 60, false).has_value());
  r.s->Watch(0, 0, 0, 0, 8, 6);
  // The first SCREEN_CONFIG is lost: the next frame writes it before any tile of its grid.
  gate->fail_config = true;
  // The config write fails, so OnFrame reports an error and nothing is recorded.
  EXPECT_FALSE(r.s->OnFrame(shot->frame).has_value());
  EXPECT_TRUE(gate->Messages().empty());
  gate->fail_tile_after = 5;
  auto failed = r.s->OnFrame(shot->frame);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "tile lost");
  const Wire w = Read(gate->Messages());
  EXPECT_EQ(w.configs, 1);
  EXPECT_FALSE(w.tile_before_config);
  EXPECT_EQ(w.tiles, 5u);
  EXPECT_EQ(r.s->Held()->ForcedTiles().size(), 6u) << "the five written and the failing one";
  ASSERT_TRUE(r.s->OnFrame(shot->frame).has_value());
  const Wire again = Read(gate->Messages());
  EXPECT_EQ(again.configs, 1) << "the config went once";
  // The other 42 tiles were never sent either, so all 48 go out, under sequence 0 because no frame
  // end had been written before.
  EXPECT_EQ(again.frame_ends, (std::vector<std::pair<uint16_t, size_t>>{{0, 48}}));
}

TEST(TileStreamer, IdleRefinementSendsOneLossyTileLosslesslyAtATime) {
  testing::LogCapture logs;
  StreamRig r;
  // Grainy tiles that LZ4 cannot fit in 16384 bytes but can in 65535: sent lossy, then refined.
  TestImage img(512, 128);
  std::mt19937 rng(3);
  testimages::FillRect(img, 0, 0, 512, 128, 0xFF808080u);
  for (int x0 = 0; x0 < 512; x0 += 128) testimages::FillNoise(img, rng, x0, 0, x0 + 128, 50);
  auto shot = Capture(std::move(img), 1);
  ASSERT_TRUE(r.s->Start(r.w, 75, 60, true).has_value());
  r.s->Watch(0, 0, 0, 0, 4, 1);
  r.Frame(*shot);
  device_sim::TileDecoder dec;
  for (const Bytes& m : r.Take()) ASSERT_TRUE(dec.Receive(m).has_value());
  for (const auto& d : dec.TakeDecoded()) ASSERT_EQ(d.encoding, protocol::kEncodingJpeg);
  r.Frame(*shot);
  EXPECT_TRUE(r.Take().empty()) << "the last frame is under 300 ms old";
  // Once the frame is 300 ms old, refinement begins: one tile per frame end, and at least 100 ms
  // apart.
  r.clock.Advance(milliseconds(300));
  r.Frame(*shot);
  r.Frame(*shot);  // under 100 ms after the refinement: nothing
  auto first = r.Take();
  ASSERT_EQ(Read(first).frame_ends, (std::vector<std::pair<uint16_t, size_t>>{{1, 1}}));
  for (const Bytes& m : first) ASSERT_TRUE(dec.Receive(m).has_value());
  // After three more 100 ms steps, all four tiles have been refined and the next idle frame sends
  // nothing.
  for (int i = 0; i < 3; ++i) {
    r.clock.Advance(milliseconds(100));
    r.Frame(*shot);
    for (const Bytes& m : r.Take()) ASSERT_TRUE(dec.Receive(m).has_value());
  }
  r.clock.Advance(milliseconds(100));
  r.Frame(*shot);
  EXPECT_TRUE(r.Take().empty()) << "everything is lossless now";
  EXPECT_EQ(dec.CanvasAt(0).bgra, shot->img.Packed());
  EXPECT_EQ(logs.Count("streamer: refined a tile losslessly"), 4u);
}

TEST(TileStreamer, PacingDeclinesCapturesWhileTheWireIsBusy) {
  StreamRig r;
  auto shot = Capture(testimages::Noise(1920, 1080, 1), 1);
  r.StartAndWatchAll(*shot);
  EXPECT_TRUE(r.s->Admit());
  // Everything fits at this round trip, so the link was not the limit and the 600 000 report that
  // follows starts no estimate.
  r.s->ObserveThroughput(0);
  r.Frame(*shot);  // everything fits: the streamer did not fill the link
  r.s->ObserveThroughput(600'000);
  r.s->InvalidateAll();
  r.Frame(*shot);
  EXPECT_TRUE(r.s->Admit()) << "a report while app-limited starts no estimate";
  // In the budget band a frame is cut short: link-limited, so the next report counts.
  r.s->ObserveRtt(150000);
  r.s->InvalidateAll();
  r.Frame(*shot);
  r.s->ObserveThroughput(100'000);  // the floor: 524288 bytes per second
  r.s->InvalidateAll();
  r.Take();
  r.Frame(*shot);
  size_t bytes = 0;
  for (const Bytes& m : r.Take()) bytes += m.size();
  // The time the wire stays busy is bytes × 1e9 / 524288 nanoseconds; for example, 262144 bytes
  // keep it busy for 500 ms.
  const Duration busy(static_cast<Duration::rep>(static_cast<double>(bytes) * 1e9 / 524288));
  ASSERT_GT(busy, milliseconds(200));
  EXPECT_FALSE(r.s->Admit());
  // With 101 ms still left the capture is declined; 1 ms later 100 ms are left and it is admitted.
  r.clock.Advance(busy - milliseconds(101));
  EXPECT_FALSE(r.s->Admit());
  r.clock.Advance(milliseconds(1));
  EXPECT_TRUE(r.s->Admit()) << "100 ms left on the wire";
}

// The real factory's source and streamer over a capturing back-end: the watch brings the screen.
TEST(StreamFactory, ASourceAndAStreamerStreamTheScreen) {
  // The 600 × 400 screen is 5 × 4 tiles, so the first frame carries 20 tiles.
  testing::ManualClock clock;
  testing::SyntheticCapture screen(600, 400);
  screen.Paint({0, 0, 600, 400}, 0xFF336699u);
  screen.Paint({100, 100, 50, 50}, 0xFF000000u);
  auto factory = NewStreamFactory();
  auto source = factory->NewSource(zorvik::testing::Borrowed(screen), clock);
  auto s = factory->NewStreamer(source, {.clock = &clock});
  auto w = std::make_shared<testing::RecordingWriter>();
  ASSERT_TRUE(s->Start(w, 75, 60, false).has_value());
  s->Watch(0, 0, 0, 0, 5, 4);  // asks for a frame at once
  device_sim::TileDecoder dec;
  size_t seen = 0;
  // Feeds the decoder only the messages it has not yet seen and returns the number of frame ends
  // since the last call, so each WaitFor below waits for one new frame end.
  auto frame_ends = [&] {
    const auto m = w->Messages();
    for (; seen < m.size(); ++seen) EXPECT_TRUE(dec.Receive(m[seen]).has_value());
    return dec.TakeFrameEnds().size();
  };
  ASSERT_TRUE(testing::WaitFor([&] { return frame_ends() == 1; }));
  EXPECT_EQ(dec.CanvasAt(0).bgra, screen.Pixels());
  EXPECT_TRUE(s->CurrentScreenConfig().has_value());

  // The white square lies inside tile (2, 1) alone.
  screen.Paint({300, 200, 20, 20}, 0xFFFFFFFFu);
  // Waits until the source loop is asleep on the clock, so that the Advance really wakes it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::nanoseconds(16'666'666));  // the next tick at 60 frames a second
  ASSERT_TRUE(testing::WaitFor([&] { return frame_ends() == 1; }));
  EXPECT_EQ(dec.CanvasAt(0).bgra, screen.Pixels());
  EXPECT_EQ(dec.TakeDecoded().size(), 20u + 1u) << "the first frame's twenty tiles, then the one changed";
  s->Stop();
  source->Stop();
}

// Frames in flight while the device server calls in from its own threads (run under ./dev tsan).
TEST(StreamFactory, CallsDuringFramesInFlight) {
  testing::SyntheticCapture screen(900, 600);
  auto factory = NewStreamFactory();
  auto source = factory->NewSource(zorvik::testing::Borrowed(screen), RealClock());
  auto s = factory->NewStreamer(source, {});
  auto w = std::make_shared<testing::RecordingWriter>();
  ASSERT_TRUE(s->Start(w, 75, 60, true).has_value());
  s->Watch(0, 0, 0, 0, 8, 5);
  std::atomic<bool> done = false;
  std::vector<std::thread> callers;
  callers.emplace_back([&] {
    for (uint16_t i = 0; !done; ++i) {
      s->PenAt(static_cast<uint16_t>(i * 997), static_cast<uint16_t>(i * 331));
      screen.Paint({(i * 37) % 900, (i * 53) % 600, 40, 40}, 0xFF000000u | i);
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  callers.emplace_back([&] {
    for (uint16_t i = 0; !done; ++i) {
      s->Watch(static_cast<uint8_t>(i % 3), static_cast<uint8_t>(i % 2), 0, 0, 8, 5);
      const protocol::FrameTile nack[] = {{0, static_cast<uint16_t>(i % 9), 1}};
      s->InvalidateTiles(nack);
      s->ObserveRtt(i % 2 ? 150000 : 1000);
      s->ObserveThroughput(1'000'000);
      // Quality and frame rate run through every byte value, so the fps clamp is exercised too.
      s->UpdateSettings(static_cast<uint8_t>(i), static_cast<uint8_t>(i), i % 2 == 0);
      if (i % 7 == 0) s->InvalidateAllThrottled();
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  callers.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      s->Rebind(i % 2 ? w : std::make_shared<testing::RecordingWriter>());
      (void)s->CurrentScreenConfig();
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  ASSERT_TRUE(testing::WaitFor([&] { return Read(w->Messages()).frame_ends.size() >= 3; }, std::chrono::seconds(30)));
  // The streamer and source are stopped before done is set, so the caller threads keep calling
  // while they stop.
  s->Stop();
  source->Stop();
  done = true;
  for (auto& t : callers) t.join();
}

}  // namespace
}  // namespace zorvik::streamer
