// The device's side of screen streaming, for tests and benchmarks: takes the server's
// SCREEN_CONFIG, SCREEN_TILE fragments and FRAME_END messages, reassembles and decodes tiles
// (liblz4, TurboJPEG) and paints them onto one BGRA canvas per pyramid level. Written from the
// byte tables alone; it shares no code with the server's encoder, so each checks the other.
//
//   device_sim::TileDecoder dec;
//   for (auto& m : writer.Messages()) ZORVIK_TRY(dec.Receive(m));   // any violation is an error
//   const auto& level0 = dec.CanvasAt(0);                           // compare with the screen
//   for (auto& end : dec.TakeFrameEnds()) EXPECT_TRUE(dec.Lacking(end).empty());
//   dec.ConnectionChanged();                                        // the device reconnected
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "src/base/error.h"
#include "testing/device_sim/wire.h"

namespace zorvik::device_sim {

class TileDecoder {
 public:
  struct Canvas {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgra;  // rows of width × 4 bytes, zero where no tile was painted
  };
  struct Decoded {
    wire::Tile tile;
    uint16_t seq = 0;
    uint8_t encoding = 0;
    int width = 0;  // the tile's pixel size
    int height = 0;
    int fragments = 0;
  };

  // One server message: SCREEN_CONFIG (a new grid: canvases, tiles and pending fragments start
  // afresh), a SCREEN_TILE fragment, or FRAME_END. A violation of the format is an error naming
  // the message and field, and the message changes nothing, except that a tile whose last
  // fragment arrived but whose data does not decode is dropped.
  Status Receive(std::span<const uint8_t> message);
  // The device reconnected: fragments of tiles not yet complete are dropped.
  void ConnectionChanged() { partial_.clear(); }

  const std::optional<wire::ScreenConfig>& Config() const { return config_; }
  int Levels() const { return static_cast<int>(canvases_.size()); }
  // Level l's canvas; an empty one outside the levels.
  const Canvas& CanvasAt(int level) const;
  // Tiles across and down at a level, from the announced size.
  std::pair<int, int> GridAt(int level) const;
  // Tiles still waiting for fragments.
  size_t Incomplete() const { return partial_.size(); }

  // Tiles completed since the last call, in the order they completed.
  std::vector<Decoded> TakeDecoded();
  // FRAME_END messages since the last call.
  std::vector<wire::FrameEnd> TakeFrameEnds();
  // The tiles a frame end names that were not completed with its sequence number as their latest.
  std::vector<wire::Tile> Lacking(const wire::FrameEnd& end) const;

 private:
  using Key = std::tuple<uint16_t, uint8_t, uint16_t, uint16_t>;  // sequence, level, column, row
  struct Partial {
    uint8_t count = 0;
    uint8_t encoding = 0;
    uint16_t tiles_in_frame = 0;
    int received = 0;
    std::vector<std::optional<std::vector<uint8_t>>> parts;
  };

  Status TakeConfig(std::span<const uint8_t> message);
  Status TakeFragment(std::span<const uint8_t> message);
  Status TakeFrameEnd(std::span<const uint8_t> message);
  Status CheckTile(const char* message, int level, int x, int y) const;
  Status DecodeTile(const wire::ScreenTile& head, Partial& p);

  std::optional<wire::ScreenConfig> config_;
  std::vector<Canvas> canvases_;
  std::map<Key, Partial> partial_;
  std::map<std::tuple<uint8_t, uint16_t, uint16_t>, uint16_t> latest_;  // tile → sequence it last came with
  std::vector<Decoded> decoded_;
  std::vector<wire::FrameEnd> frame_ends_;
  std::shared_ptr<void> jpeg_;  // the TurboJPEG decompressor, made on first use
};

}  // namespace zorvik::device_sim
