/*
 * Builds the byte messages a streamer sends for tiles, with every 16-bit field written low byte
 * first by Put16. FragmentTile cuts one payload into SCREEN_TILE fragments and lays them out back
 * to back in one buffer at a fixed stride. TileFragments hands out views into that buffer, and
 * SetTilesInFrame patches every fragment in place afterwards. For that reason it has to run before
 * the views from Message are written out. EncodeFrameEnds splits a frame's tile list into
 * FRAME_END messages of bounded length.
 */
#include "src/streamer/tile_messages.h"

#include <algorithm>
#include <cstring>

#include "src/base/error.h"
#include "src/protocol/messages.h"
#include "src/streamer/pyramid.h"

namespace zorvik::streamer {

namespace {

// Writes v low byte first, so 0x1234 becomes 0x34 0x12, and returns the position just past it for
// chaining.
uint8_t* Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  return p + 2;
}

// Byte offset of tiles-in-frame in a SCREEN_TILE header, after the opcode, the level and the
// 2-byte sequence number.
constexpr size_t kTilesInFrameAt = 4;
// Fragment index and count are each one byte on the wire.
constexpr size_t kMaxFragments = 255;

}  // namespace

std::vector<uint8_t> EncodeScreenConfig(uint16_t width, uint16_t height, uint8_t levels, uint16_t grid_id) {
  std::vector<uint8_t> m(protocol::kScreenConfigLen);
  uint8_t* p = m.data();
  *p++ = protocol::kOpcodeScreenConfig;
  p = Put16(p, width);
  p = Put16(p, height);
  p = Put16(p, static_cast<uint16_t>(kTileSize));
  *p++ = levels;
  Put16(p, grid_id);
  return m;
}

std::span<const uint8_t> TileFragments::Message(size_t i) const {
  ZORVIK_CHECK(i < count_, "fragment index out of range");
  const size_t start = i * stride_;
  // Only the last fragment can be short. With a 15-byte header, a 1198 cap and a 2000-byte
  // payload, the stride is 1213 and the size is 2030, so fragment 1 is min(1213, 817) = 817 bytes.
  return {bytes_.get() + start, std::min(stride_, size_ - start)};
}

void TileFragments::SetTilesInFrame(uint16_t tiles) {
  for (size_t i = 0; i < count_; ++i) Put16(bytes_.get() + i * stride_ + kTilesInFrameAt, tiles);
}

TileFragments FragmentTile(uint16_t seq, protocol::FrameTile tile, uint8_t encoding, std::span<const uint8_t> payload,
                           size_t frag_cap) {
  ZORVIK_CHECK(frag_cap >= 1 && frag_cap <= 0xFFFF, "fragment capacity outside 1..65535");
  // Rounds up and forces one fragment for an empty payload, so every tile yields at least one
  // message.
  const size_t count = std::max<size_t>(1, (payload.size() + frag_cap - 1) / frag_cap);
  ZORVIK_CHECK(count <= kMaxFragments, "a tile payload needs more than 255 fragments");
  TileFragments f;
  f.stride_ = protocol::kScreenTileHeaderLen + frag_cap;
  f.count_ = count;
  f.size_ = count * protocol::kScreenTileHeaderLen + payload.size();
  f.bytes_ = std::make_unique_for_overwrite<uint8_t[]>(f.size_);
  uint8_t* p = f.bytes_.get();
  for (size_t i = 0; i < count; ++i) {
    const size_t lo = i * frag_cap;
    // Clamps the last fragment to the payload end. For example, 1199 bytes at cap 1198 gives n = 1
    // for i = 1.
    const size_t n = std::min(payload.size(), lo + frag_cap) - lo;
    *p++ = protocol::kOpcodeScreenTile;
    *p++ = tile.level;
    p = Put16(p, seq);
    p = Put16(p, 0);  // tiles in frame, set once the frame's selection is known
    p = Put16(p, tile.tile_x);
    p = Put16(p, tile.tile_y);
    *p++ = encoding;
    *p++ = static_cast<uint8_t>(i);
    *p++ = static_cast<uint8_t>(count);
    p = Put16(p, static_cast<uint16_t>(n));
    if (n > 0) std::memcpy(p, payload.data() + lo, n);
    p += n;
  }
  return f;
}

std::vector<std::vector<uint8_t>> EncodeFrameEnds(uint16_t seq, std::span<const protocol::FrameTile> tiles) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t lo = 0; lo < tiles.size(); lo += protocol::kMaxFrameEndTiles) {
    out.push_back(protocol::EncodeFrameEnd(seq, tiles.subspan(lo, std::min(protocol::kMaxFrameEndTiles, tiles.size() - lo))));
  }
  return out;
}

}  // namespace zorvik::streamer
