// Screen watches and active-window reports end to end: device simulators over loopback DTLS
// against the server, with stand-ins for the streaming subsystem and the window back-end.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include "src/protocol/messages.h"
#include "src/server/server.h"
#include "src/server/server_testing.h"
#include "src/streamer/tile_messages.h"
#include "src/streamer/tile_streamer.h"
#include "testing/borrowed.h"
#include "testing/desktop_standins.h"
#include "testing/device_sim/device_sim.h"
#include "testing/device_sim/lossy_relay.h"
#include "testing/device_sim/screen_viewer.h"
#include "testing/device_sim/tile_decoder.h"
#include "testing/paired_sim.h"
#include "testing/recording_backend.h"
#include "testing/recording_streamer.h"
#include "testing/synthetic_capture.h"
#include "testing/test_images.h"
#include "testing/wait_for.h"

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
  server->ReplaceScreen(zorvik::testing::Borrowed(capture));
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
  server->ReplaceScreen(zorvik::testing::Borrowed(screen));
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

// How long a streaming wait may take before the test fails. Waits end as soon as their condition
// holds; the limit only has to cover slow builds (ThreadSanitizer) on a loaded machine. A wait's
// check runs after every message the device takes, so the picture it compares with is taken once
// per change of the screen, never inside the check: a copy of the 1.4 MB screen per message made
// the device read slowly enough in sanitizer builds to take a minute for a few hundred messages.
constexpr auto kStreamLimit = 120s;

// The real factory and a synthetic screen, with the device behind a relay that can lose the
// records going to it; the device repairs losses as the app does (device_sim::ScreenViewer).
struct StreamE2e : ScreenWatchE2e {
  std::unique_ptr<streamer::Factory> factory = streamer::NewStreamFactory();
  zorvik::testing::SyntheticCapture screen{700, 500};
  std::unique_ptr<device_sim::LossyRelay> relay;
  std::unique_ptr<DeviceSim> sim;
  bool screen_at_start = true;

  void SetUp() override {
    Options options;
    options.streams = factory.get();
    options.usb.disabled = true;
    server = Server::New(*cfg, &backend, nullptr, &window, {}, options);
    ASSERT_TRUE(server->StartListening(0));
    if (screen_at_start) server->ReplaceScreen(zorvik::testing::Borrowed(screen));
    auto r = device_sim::LossyRelay::Start(server->Port(), {.loss = 0, .seed = 20261215});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    relay = std::move(*r);
    sim = zorvik::testing::PairNewSim(*cfg, relay->Port(), "127.0.0.1");
    ASSERT_NE(sim, nullptr);
    // A full screen of tiles comes in one burst: room for it, so only the relay loses records.
    ASSERT_TRUE(sim->SetReceiveBuffer(8 << 20));
    Connect(*sim);  // the session comes up over a clean link; the tests then choose the loss
  }
  void TearDown() override {
    server->StopListening();
    sim.reset();
    relay.reset();
  }
  // Draws a seeded picture of the given kind over a rectangle of the screen.
  void Draw(int x, int y, const streamer::testimages::TestImage& img) {
    screen.Draw(x, y, img.width, img.height, img.Packed());
  }
  // Flat blocks of colour over the whole screen: small exact LZ4 tiles, quick to stream even in
  // slow builds.
  void Blocks(int w, int h, uint32_t seed) {
    screen.Paint({0, 0, w, h}, 0xFF203040u + seed);
    for (int i = 0; i < 12; ++i) {
      screen.Paint({(i * 97 + static_cast<int>(seed) * 31) % w, (i * 53) % h, 90, 40},
                   0xFF000000u | (seed * 2654435761u + static_cast<uint32_t>(i) * 40503u));
    }
  }
  // Lets the stream flow for a while, repairing losses as they show.
  void Flow(device_sim::ScreenViewer& view, std::chrono::milliseconds t) {
    view.PumpUntil([] { return false; }, t);
  }
};

// Bytes of one tile of a packed BGRA canvas (w pixels across), row after row.
std::vector<uint8_t> TileOf(const std::vector<uint8_t>& bgra, int w, int h, int tx, int ty) {
  std::vector<uint8_t> out;
  if (bgra.size() != static_cast<size_t>(w) * h * 4) return out;
  const int x0 = tx * 128, y0 = ty * 128, x1 = std::min(x0 + 128, w), y1 = std::min(y0 + 128, h);
  for (int y = y0; y < y1; ++y) {
    const auto* row = bgra.data() + (static_cast<size_t>(y) * w + x0) * 4;
    out.insert(out.end(), row, row + static_cast<size_t>(x1 - x0) * 4);
  }
  return out;
}

// Whether two packed BGRA canvases (w pixels across) hold the same bytes in one tile, compared in
// place: a wait's check runs after every message.
bool SameTile(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h, int tx, int ty) {
  const size_t n = static_cast<size_t>(w) * h * 4;
  if (a.size() != n || b.size() != n) return false;
  const int x0 = tx * 128, y0 = ty * 128, x1 = std::min(x0 + 128, w), y1 = std::min(y0 + 128, h);
  const size_t row = static_cast<size_t>(x1 - x0) * 4;
  for (int y = y0; y < y1; ++y) {
    const size_t at = (static_cast<size_t>(y) * w + x0) * 4;
    if (!std::equal(a.begin() + at, a.begin() + at + row, b.begin() + at)) return false;
  }
  return true;
}

// Peak signal-to-noise ratio over the colour bytes (alpha left out), in dB.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

TEST_F(StreamE2e, UnderLossNacksRestoreTheExactPictureOnceChangesStop) {
  relay->SetLoss(0.05);
  device_sim::ScreenViewer view(*sim, wire::Watch(0, 0, 0, 0, 6, 4, 1));
  ASSERT_TRUE(view.Start());
  Draw(0, 0, streamer::testimages::TextStrokes(700, 500, 1));
  for (int i = 0; i < 6; ++i) {
    Flow(view, 150ms);
    Draw(40 * i, 30 * i, streamer::testimages::TextStrokes(400, 300, 10 + i));
  }
  const auto want = screen.Pixels();
  ASSERT_TRUE(view.PumpUntil([&] { return view.decoder().CanvasAt(0).bgra == want; }, kStreamLimit))
      << "dropped " << relay->Dropped() << ", NACKs " << view.stats().tile_nacks << ", full refreshes "
      << view.stats().full_refreshes;
  EXPECT_GT(relay->Dropped(), 0u);
  EXPECT_GT(view.stats().tiles_nacked + view.stats().full_refreshes, 0u) << "losses were repaired";
}

TEST_F(StreamE2e, ALostWatchAckAndScreenConfigAreRepairedByARepeatedWatch) {
  Draw(0, 0, streamer::testimages::TextStrokes(700, 500, 3));
  const auto want = screen.Pixels();
  relay->SetLoss(1.0);
  device_sim::ScreenViewer view(*sim, wire::Watch(0, 0, 0, 0, 6, 4, 7));
  ASSERT_TRUE(view.Start());
  // WATCH_ACK, SCREEN_CONFIG and the first frame's records are all lost.
  ASSERT_TRUE(WaitFor([&] { return relay->Dropped() >= 3; }));
  relay->SetLoss(0);
  ASSERT_TRUE(view.PumpUntil([&] { return view.decoder().CanvasAt(0).bgra == want; }, kStreamLimit))
      << "repeated " << view.stats().watches_repeated << ", acks " << view.stats().watch_acks << ", configs "
      << view.stats().configs << ", full refreshes " << view.stats().full_refreshes << ", tiles "
      << view.decoded().size();
  EXPECT_GE(view.stats().watches_repeated, 1u);
  EXPECT_GE(view.stats().watch_acks, 1u);
  EXPECT_GE(view.stats().configs, 1u);
  EXPECT_EQ(view.stats().full_refreshes, 1u) << "one full refresh brings what went out unanswered";
}

// With idle refinement on, tiles first sent as JPEG become exact once their lossless form fits a
// message (65535 bytes); busier ones stay JPEG, above a quality floor. All under 5 % loss.
TEST_F(StreamE2e, UnderLossRefinementMakesTilesExactWhereTheirLosslessFormFits) {
  ASSERT_TRUE(sim->Send(wire::StreamSettings(75, 60, true)));
  relay->SetLoss(0.05);
  // A flat screen (plain LZ4 tiles) with two pictures on it:
  // - tiles (0,0) to (1,1): light grain, too busy for a plain LZ4 tile but losslessly under 65535
  //   bytes, so JPEG first and exact after refinement;
  // - tiles (3,1) and (4,1): grain in every byte, whose full tiles never fit losslessly. (Were
  //   they to fit, the server would rightly refine them too, and whether this test saw the light
  //   tiles exact before that would depend on the order of refinements and losses.)
  screen.Paint({0, 0, 700, 500}, 0xFF303840u);
  const auto light = streamer::testimages::Photo(256, 256, 5, 11);
  const auto heavy = streamer::testimages::GrainEverywhere(256, 128, 6);
  Draw(0, 0, light);
  Draw(384, 128, heavy);
  device_sim::ScreenViewer view(*sim, wire::Watch(0, 0, 0, 0, 6, 4, 1));
  ASSERT_TRUE(view.Start());

  const auto pixels = screen.Pixels();
  auto refused = [](int tx, int ty) { return (tx == 3 || tx == 4) && ty == 1; };
  auto photo = [](int tx, int ty) { return tx < 2 && ty < 2; };
  // Each level-0 tile's latest encoding (0: none yet), from one pass over what was decoded.
  auto last_encodings = [&] {
    std::array<std::array<uint8_t, 6>, 4> last{};
    for (const auto& d : view.decoded()) {
      if (d.tile.level == 0 && d.tile.x < 6 && d.tile.y < 4) last[d.tile.y][d.tile.x] = d.encoding;
    }
    return last;
  };
  auto settled = [&] {
    if (view.decoder().CanvasAt(0).width != 700 || view.decoder().CanvasAt(0).height != 500) return false;
    const auto& canvas = view.decoder().CanvasAt(0).bgra;
    const auto last = last_encodings();
    for (int ty = 0; ty < 4; ++ty) {
      for (int tx = 0; tx < 6; ++tx) {
        if (refused(tx, ty)) {
          if (last[ty][tx] != 1) return false;
        } else if (!SameTile(canvas, pixels, 700, 500, tx, ty)) {
          return false;
        }
      }
    }
    return true;
  };
  // On failure: each tile's encodings in arrival order, and whether it is exact now.
  auto describe = [&] {
    std::string out;
    for (int ty = 0; ty < 4; ++ty) {
      for (int tx = 0; tx < 6; ++tx) {
        out += fmt::format("\n({},{}):", tx, ty);
        for (const auto& d : view.decoded()) {
          if (d.tile.level == 0 && d.tile.x == tx && d.tile.y == ty) out += fmt::format(" {}", d.encoding);
        }
        if (SameTile(view.decoder().CanvasAt(0).bgra, pixels, 700, 500, tx, ty)) out += " exact";
      }
    }
    return out;
  };
  ASSERT_TRUE(view.PumpUntil(settled, kStreamLimit)) << "dropped " << relay->Dropped() << describe();
  size_t refined = 0;
  const auto last = last_encodings();
  for (int ty = 0; ty < 4; ++ty) {
    for (int tx = 0; tx < 6; ++tx) {
      const uint8_t first = [&] {
        for (const auto& d : view.decoded()) {
          if (d.tile.level == 0 && d.tile.x == tx && d.tile.y == ty) return d.encoding;
        }
        return uint8_t{0};
      }();
      if (refused(tx, ty)) {
        EXPECT_EQ(last[ty][tx], 1) << tx << "," << ty;
        EXPECT_GT(Psnr(TileOf(view.decoder().CanvasAt(0).bgra, 700, 500, tx, ty), TileOf(pixels, 700, 500, tx, ty)),
                  30.0)
            << tx << "," << ty;
      } else {
        EXPECT_EQ(last[ty][tx], 2) << tx << "," << ty;
        if (photo(tx, ty) && first == 1) ++refined;
      }
    }
  }
  EXPECT_EQ(refined, 4u) << "the light grain went out as JPEG first and was refined";
  EXPECT_GT(relay->Dropped(), 0u);
  EXPECT_GT(view.stats().tiles_nacked, 0u);
}

// A size change that alters the tile counts starts a new grid, and so does one that keeps them:
// the device always sizes edge tiles from the size announced last.
TEST_F(StreamE2e, EverySizeChangeStartsANewGridThatPaintsExactly) {
  Blocks(700, 500, 2);
  auto want = screen.Pixels();
  device_sim::ScreenViewer view(*sim, wire::Watch(0, 0, 0, 0, 8, 4, 1));
  ASSERT_TRUE(view.Start());
  ASSERT_TRUE(view.PumpUntil([&] { return view.decoder().CanvasAt(0).bgra == want; }, kStreamLimit));
  const uint16_t first_grid = view.decoder().Config()->grid_id;

  for (auto [w, h] : {std::pair{1000, 500}, std::pair{990, 460}}) {
    const uint16_t before = view.decoder().Config()->grid_id;
    screen.Resize(w, h);
    Blocks(w, h, static_cast<uint32_t>(w));
    want = screen.Pixels();
    ASSERT_TRUE(view.PumpUntil(
        [&] { return view.decoder().Config()->width == w && view.decoder().CanvasAt(0).bgra == want; },
        kStreamLimit))
        << w << "x" << h;
    EXPECT_EQ(view.decoder().Config()->height, h);
    EXPECT_NE(view.decoder().Config()->grid_id, before);
    EXPECT_EQ(view.decoder().GridAt(0), (std::pair<int, int>{(w + 127) / 128, (h + 127) / 128}));
  }
  EXPECT_NE(view.decoder().Config()->grid_id, first_grid);
}

// The rig's scenarios over the real factory, checked on the wire: a WATCH parked until a screen
// exists, the SCREEN_CONFIG re-announced for a repeated WATCH, and a new streamer (a new grid,
// everything again) for a WATCH after the last UNWATCH.
struct ParkedStreamE2e : StreamE2e {
  ParkedStreamE2e() { screen_at_start = false; }
};

TEST_F(ParkedStreamE2e, ParkedWatchReannouncedConfigAndAFreshStreamerAfterUnwatch) {
  Blocks(700, 500, 6);
  const auto want = screen.Pixels();
  const Bytes watch = wire::Watch(0, 0, 0, 0, 6, 4, 5);
  ASSERT_TRUE(sim->Send(watch));
  EXPECT_EQ(Next(*sim), protocol::EncodeWatchAck(0, 5));
  EXPECT_FALSE(sim->Receive(300ms).has_value()) << "nothing streams before a screen exists";

  server->ReplaceScreen(zorvik::testing::Borrowed(screen));
  device_sim::TileDecoder dec;
  while (dec.CanvasAt(0).bgra != want) {
    const Bytes m = Next(*sim);
    ASSERT_FALSE(m.empty());
    ASSERT_TRUE(dec.Receive(m).has_value());
  }
  ASSERT_EQ(dec.TakeDecoded().size(), 24u);
  const uint16_t grid = dec.Config()->grid_id;
  const auto config = streamer::EncodeScreenConfig(700, 500, static_cast<uint8_t>(dec.Levels()), grid);
  // The rest of the first frame: its frame end.
  for (Bytes m = Next(*sim); !m.empty() && m[0] != protocol::kOpcodeFrameEnd; m = Next(*sim)) {
  }

  // The same WATCH again: SCREEN_CONFIG once more, then the acknowledgement; no tile again.
  ASSERT_TRUE(sim->Send(watch));
  EXPECT_EQ(Next(*sim), config);
  EXPECT_EQ(Next(*sim), protocol::EncodeWatchAck(0, 5));
  EXPECT_FALSE(sim->Receive(300ms).has_value());

  // The last UNWATCH stops the streamer; a later WATCH starts a new one with a new grid.
  ASSERT_TRUE(sim->Send(wire::Unwatch(0)));
  // UNWATCH and WATCH are handled in order on the device's reading task.
  device_sim::ScreenViewer again(*sim, wire::Watch(0, 0, 0, 0, 6, 4, 6));
  ASSERT_TRUE(again.Start());
  ASSERT_TRUE(again.PumpUntil([&] { return again.decoder().CanvasAt(0).bgra == want; }, kStreamLimit));
  EXPECT_NE(again.decoder().Config()->grid_id, grid);
  EXPECT_EQ(again.decoded().size(), 24u);
}

}  // namespace
}  // namespace zorvik::server
