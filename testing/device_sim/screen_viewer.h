// A device watching the screen over a lossy link: it sends a WATCH, paints what arrives with a
// TileDecoder and asks again for what it lacks, as the app does.
//
// Its repair policy:
// - A frame end names tiles that did not arrive complete with its sequence number: TILE_NACK them.
//   Tiles asked for and still not come when the link goes quiet are asked for again.
// - A frame end that never came: every fragment says how many tiles its frame has, so once
//   fragments of that many tiles came, the incomplete ones are named and asked for.
// - Losses it cannot name (a frame of which fewer tiles showed than it had, a frame of which
//   nothing came, fragments that do not decode): an empty TILE_NACK, the full refresh, asked again
//   after a second if no frame followed (the server grants one a second).
// - No WATCH_ACK or no SCREEN_CONFIG 300 ms after the WATCH: the same WATCH again, which makes
//   the server acknowledge it and announce the grid once more; then a full refresh for what went
//   out meanwhile.
// - Frames end in order, so a frame end also settles the frames before it whose end never came;
//   the rest is settled when the link goes quiet.
// - Nothing sent for 2 s: a PING, as the app keeps its session alive (its PONG lands in others()).
//
//   device_sim::ScreenViewer view(*sim, wire::Watch(0, 0, 0, 0, 6, 4, 1));
//   ASSERT_TRUE(view.Start());
//   const auto want = screen.Pixels();  // once per change: the check runs after every message
//   ASSERT_TRUE(view.PumpUntil([&] { return view.decoder().CanvasAt(0).bgra == want; }, 20s));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "testing/device_sim/device_sim.h"
#include "testing/device_sim/tile_decoder.h"

namespace zorvik::device_sim {

class ScreenViewer {
 public:
  struct Stats {
    size_t tile_nacks = 0;       // TILE_NACK messages naming tiles
    size_t tiles_nacked = 0;     // tiles named in them
    size_t full_refreshes = 0;   // empty TILE_NACK messages
    size_t watches_repeated = 0;
    size_t watch_acks = 0;
    size_t configs = 0;
    size_t largest_fragment = 0;  // data bytes of the largest tile fragment
    size_t frame_ends = 0;
  };

  // The device's connection: one message each way.
  struct Link {
    std::function<Status(std::span<const uint8_t>)> send;
    std::function<Result<std::vector<uint8_t>>(Duration)> receive;
  };
  static Link Over(DeviceSim& sim);

  ScreenViewer(Link link, std::vector<uint8_t> watch) : link_(std::move(link)), watch_(std::move(watch)) {}
  ScreenViewer(DeviceSim& sim, std::vector<uint8_t> watch) : ScreenViewer(Over(sim), std::move(watch)) {}

  // The device reconnected over `link`: fragments of unfinished tiles are dropped, the canvas
  // stays (the server decides whether it sends everything again).
  void Reconnected(Link link);

  // Sends the WATCH.
  Status Start();
  // Takes and handles messages until `done` holds (checked after each message and each quiet
  // spell) or `limit` passes; true when `done` held.
  bool PumpUntil(const std::function<bool()>& done, Duration limit);

  TileDecoder& decoder() { return dec_; }
  // Every frame of which a fragment came has also had its frame end.
  bool FramesEnded() const { return without_end_.empty(); }
  const Stats& stats() const { return stats_; }
  // Messages that are not part of the stream, in arrival order.
  std::vector<std::vector<uint8_t>>& others() { return others_; }
  // Every tile completed so far, in order (encoding, size, sequence).
  const std::vector<TileDecoder::Decoded>& decoded() const { return decoded_; }

 private:
  using Key = std::tuple<uint8_t, uint16_t, uint16_t>;

  void Handle(const std::vector<uint8_t>& m);
  void OnQuiet();
  void Nack(const std::vector<wire::Tile>& tiles);
  void RepeatWatch();
  Status Send(std::span<const uint8_t> m);
  void AskFullRefresh();

  Link link_;
  const std::vector<uint8_t> watch_;
  TileDecoder dec_;
  Stats stats_;
  std::vector<std::vector<uint8_t>> others_;
  std::vector<TileDecoder::Decoded> decoded_;
  bool acked_ = false;
  std::set<Key> missing_;                // named by a frame end, not completed since
  // Frames whose end has not come: the tile count every fragment carries and the tiles seen.
  struct Unended {
    uint16_t tiles_in_frame = 0;
    std::set<Key> tiles;
  };
  std::map<uint16_t, Unended> without_end_;
  void Resolve(uint16_t seq, const Unended& u);
  std::optional<uint16_t> last_end_;     // sequence of the last frame end of this grid
  bool unnamed_loss_ = false;
  bool ignored_before_config_ = false;   // stream messages came before any SCREEN_CONFIG
  bool watch_repeated_ = false;          // a WATCH went unanswered and was sent again
  SteadyTime watch_sent_{};
  SteadyTime last_sent_{};
  std::optional<SteadyTime> refresh_asked_;  // a full refresh asked for, no frame end since
};

}  // namespace zorvik::device_sim
