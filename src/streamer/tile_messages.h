// The tile messages a streamer writes: SCREEN_CONFIG announces a new tile grid, SCREEN_TILE
// fragments carry one encoded tile in pieces that each fit one message of the connection, and
// FRAME_END (from the protocol codec) closes a frame, in runs of at most 239 tiles.
//
//   writer.Write(EncodeScreenConfig(w, h, levels, grid_id));
//   TileFragments f = FragmentTile(seq, tile, protocol::kEncodingLz4, payload, TileFragmentCap(writer));
//   f.SetTilesInFrame(selected);                       // once the frame's tile count is known
//   for (size_t i = 0; i < f.Count(); ++i) writer.Write(f.Message(i));
//   for (const auto& m : EncodeFrameEnds(seq, sent)) writer.Write(m);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "src/protocol/command.h"

namespace zorvik::streamer {

// 10 bytes: opcode 15, width, height, tile size 128, number of levels, grid id.
std::vector<uint8_t> EncodeScreenConfig(uint16_t width, uint16_t height, uint8_t levels, uint16_t grid_id);

// The fragment messages of one tile, back to back in one buffer. Every fragment but the last
// carries exactly the capacity it was cut with, so message i starts at i × (15 + capacity).
class TileFragments {
 public:
  TileFragments() = default;

  size_t Count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // One whole SCREEN_TILE message.
  std::span<const uint8_t> Message(size_t i) const;
  // The sum of the message lengths, headers included.
  size_t Size() const { return size_; }
  // Sets the tiles-in-frame field of every fragment (0 until the frame's selection is known).
  void SetTilesInFrame(uint16_t tiles);

 private:
  friend TileFragments FragmentTile(uint16_t, protocol::FrameTile, uint8_t, std::span<const uint8_t>, size_t);
  std::unique_ptr<uint8_t[]> bytes_;  // every byte is written, so none is zeroed first
  size_t size_ = 0;
  size_t stride_ = 0;  // header plus capacity
  size_t count_ = 0;
};

// Cuts a payload into ceil(length / frag_cap) fragments, at least one (an empty payload gives one
// fragment of no data), each a SCREEN_TILE message of 15 + n bytes with tiles-in-frame 0.
// frag_cap is 1..65535 and the payload at most 255 fragments long.
TileFragments FragmentTile(uint16_t seq, protocol::FrameTile tile, uint8_t encoding, std::span<const uint8_t> payload,
                           size_t frag_cap);

// The FRAME_END messages of a frame: one per run of at most protocol::kMaxFrameEndTiles tiles, in
// order, all with the frame's sequence number; none for no tiles.
std::vector<std::vector<uint8_t>> EncodeFrameEnds(uint16_t seq, std::span<const protocol::FrameTile> tiles);

}  // namespace zorvik::streamer
