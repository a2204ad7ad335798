/*
 * Reassembles and paints the server's screen stream: Receive dispatches on the opcode byte to the
 * SCREEN_CONFIG, SCREEN_TILE and FRAME_END handlers. A config is validated and replaces the canvas
 * pyramid, dropping pending fragments and remembered sequences. Fragments collect per (sequence,
 * level, column, row) until their count is reached. DecodeTile then joins them, checks their
 * lengths, decodes LZ4 or baseline JPEG straight into the level's canvas and records the tile's
 * latest sequence and a Decoded entry. Frame ends are checked against the grid and queued; the
 * Take methods drain both queues, and Lacking compares a frame end with the latest sequences.
 */
#include "testing/device_sim/tile_decoder.h"

#include <lz4.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace zorvik::device_sim {

namespace {

// Tile edge in pixels. TakeConfig refuses any other announced size, and the grid and paint offsets
// all step by it.
constexpr int kTile = 128;

std::string TileName(int level, int x, int y) {
  return "tile (level " + std::to_string(level) + ", " + std::to_string(x) + ", " + std::to_string(y) + ")";
}

// A baseline JPEG names its frame with the SOF0 marker; any other frame marker (extended,
// progressive, lossless, arithmetic) is refused.
Status CheckBaseline(std::span<const uint8_t> d) {
  // After SOI, each segment is 0xFF, a marker and a big-endian length that counts its own two
  // bytes, so the next marker lies 2 + length further on. Four bytes are needed to read a marker
  // and its length.
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return Fail("SCREEN_TILE: JPEG data does not start with SOI");
  size_t off = 2;
  while (off + 4 <= d.size()) {
    if (d[off] != 0xFF) return Fail("SCREEN_TILE: JPEG marker expected at byte " + std::to_string(off));
    const uint8_t m = d[off + 1];
    if (m == 0xFF) {
      ++off;
      continue;
    }
    // The SOF markers are 0xC0–0xCF except DHT (0xC4), JPG (0xC8) and DAC (0xCC), which share that
    // range but are not frames.
    const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (frame) {
      if (m == 0xC0) return {};
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02X", m);
      return Fail(std::string("SCREEN_TILE: JPEG frame marker 0xFF") + hex + " is not baseline (SOF0)");
    }
    // SOS starts entropy-coded data that is not segmented, so a frame marker must already have
    // been seen; reaching SOS falls through to the failure.
    if (m == 0xDA) break;
    off += 2 + static_cast<size_t>(d[off + 2] << 8 | d[off + 3]);
  }
  return Fail("SCREEN_TILE: JPEG data has no frame marker");
}

}  // namespace

const TileDecoder::Canvas& TileDecoder::CanvasAt(int level) const {
  static const Canvas kNone;
  return level >= 0 && level < Levels() ? canvases_[static_cast<size_t>(level)] : kNone;
}

std::pair<int, int> TileDecoder::GridAt(int level) const {
  const Canvas& c = CanvasAt(level);
  // Rounds up so partial edge tiles count: a width of 300 gives (300 + 127) / 128 = 3 columns, and
  // an unknown level gives 0 × 0.
  return {(c.width + kTile - 1) / kTile, (c.height + kTile - 1) / kTile};
}

Status TileDecoder::Receive(std::span<const uint8_t> message) {
  if (message.empty()) return Fail("empty message");
  switch (message[0]) {
    case 15:
      return TakeConfig(message);
    case 16:
      return TakeFragment(message);
    case 28:
      return TakeFrameEnd(message);
    default:
      return Fail("not a tile message: opcode " + std::to_string(message[0]));
  }
}

Status TileDecoder::TakeConfig(std::span<const uint8_t> message) {
  ZORVIK_TRY_ASSIGN(wire::ScreenConfig c, wire::ParseScreenConfig(message));
  // Every check runs before config_ is assigned, so a rejected config leaves the previous grid and
  // canvases untouched.
  if (c.tile_size != kTile) return Fail("SCREEN_CONFIG: tile size " + std::to_string(c.tile_size) + ", want 128");
  if (c.width == 0 || c.height == 0) return Fail("SCREEN_CONFIG: empty screen size");
  if (c.levels == 0) return Fail("SCREEN_CONFIG: no levels");
  config_ = c;
  canvases_.clear();
  int w = c.width;
  int h = c.height;
  for (int l = 0; l < c.levels; ++l) {
    Canvas canvas;
    canvas.width = w;
    canvas.height = h;
    canvas.bgra.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
    canvases_.push_back(std::move(canvas));
    // Each level halves the one above, rounding up: 1920 × 1080 → 960 × 540 → 480 × 270, and 5 × 3
    // → 3 × 2.
    w = (w + 1) / 2;
    h = (h + 1) / 2;
  }
  // Fragments and latest sequences belong to the old grid and are cleared. Queued Decoded entries
  // and frame ends are kept.
  partial_.clear();
  latest_.clear();
  return {};
}

Status TileDecoder::CheckTile(const char* message, int level, int x, int y) const {
  if (!config_) return Fail(std::string(message) + " before SCREEN_CONFIG");
  if (level >= Levels()) {
    return Fail(std::string(message) + ": level " + std::to_string(level) + " not below the " +
                std::to_string(Levels()) + " levels of SCREEN_CONFIG");
  }
  const auto [cols, rows] = GridAt(level);
  if (x >= cols || y >= rows) {
    return Fail(std::string(message) + ": " + TileName(level, x, y) + " outside the level's " + std::to_string(cols) +
                " × " + std::to_string(rows) + " tiles");
  }
  return {};
}

Status TileDecoder::TakeFragment(std::span<const uint8_t> message) {
  ZORVIK_TRY_ASSIGN(wire::ScreenTile t, wire::ParseScreenTile(message));
  ZORVIK_TRY(CheckTile("SCREEN_TILE", t.level, t.x, t.y));
  // The sequence is part of the key, so fragments of one tile from different frames reassemble
  // apart and never mix.
  const Key key{t.seq, t.level, t.x, t.y};
  auto it = partial_.find(key);
  const std::string where = TileName(t.level, t.x, t.y) + " of frame " + std::to_string(t.seq);
  if (it != partial_.end()) {
    const Partial& p = it->second;
    // All checks on a known tile come before anything is stored, so a refused fragment leaves it
    // unchanged. The index is below the count because the parser refused index ≥ count.
    if (t.count != p.count) {
      return Fail("SCREEN_TILE: fragment count " + std::to_string(t.count) + " of " + where + " differs from " +
                  std::to_string(p.count) + " in its earlier fragments");
    }
    if (t.encoding != p.encoding) return Fail("SCREEN_TILE: encoding of " + where + " changed between fragments");
    if (t.tiles_in_frame != p.tiles_in_frame) {
      return Fail("SCREEN_TILE: tiles in frame of " + where + " changed between fragments");
    }
    if (p.parts[t.index]) {
      return Fail("SCREEN_TILE: fragment index " + std::to_string(t.index) + " of " + where + " arrived twice");
    }
  } else {
    Partial p;
    p.count = t.count;
    p.encoding = t.encoding;
    p.tiles_in_frame = t.tiles_in_frame;
    p.parts.resize(t.count);
    it = partial_.emplace(key, std::move(p)).first;
  }
  Partial& p = it->second;
  p.parts[t.index].emplace(t.data.begin(), t.data.end());
  ++p.received;
  if (p.received < p.count) return {};
  Status s = DecodeTile(t, p);
  // The entry is erased whether or not decoding succeeded, so an undecodable tile is dropped and
  // not retried.
  partial_.erase(it);
  return s;
}

Status TileDecoder::DecodeTile(const wire::ScreenTile& head, Partial& p) {
  const std::string where = TileName(head.level, head.x, head.y) + " of frame " + std::to_string(head.seq);
  // Every fragment but the last is cut at the same capacity; the last holds the rest, at least a
  // byte unless the whole payload is empty.
  const size_t cap = p.parts[0]->size();
  std::vector<uint8_t> payload;
  for (size_t i = 0; i < p.parts.size(); ++i) {
    const size_t n = p.parts[i]->size();
    const bool last = i + 1 == p.parts.size();
    // With three fragments, 1000, 1000 and 400 bytes pass. 1000, 1000, 0 fails because a split
    // tile's last part must be non-empty, and 1000, 900, 400 fails at index 1.
    if ((!last && n != cap) || (last && (n > cap || (p.count > 1 && n == 0)))) {
      return Fail("SCREEN_TILE: data length " + std::to_string(n) + " of fragment " + std::to_string(i) + " of " +
                  where + " does not match the fragment capacity " + std::to_string(cap));
    }
    payload.insert(payload.end(), p.parts[i]->begin(), p.parts[i]->end());
  }

  Canvas& canvas = canvases_[head.level];
  const int px = head.x * kTile;
  const int py = head.y * kTile;
  // Edge tiles are clipped: on a level 300 pixels wide, column 2 starts at 256 and is 44 pixels
  // wide.
  const int tw = std::min(kTile, canvas.width - px);
  const int th = std::min(kTile, canvas.height - py);
  const size_t stride = static_cast<size_t>(canvas.width) * 4;
  uint8_t* at = canvas.bgra.data() + static_cast<size_t>(py) * stride + static_cast<size_t>(px) * 4;
  const size_t row = static_cast<size_t>(tw) * 4;

  if (p.encoding == 2) {
    const size_t want = row * static_cast<size_t>(th);
    std::vector<uint8_t> pixels(want);
    // The output is bounded by want, so an oversized block fails with a negative result. The
    // exact-size check after it rejects a short block.
    const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data()),
                                        reinterpret_cast<char*>(pixels.data()), static_cast<int>(payload.size()),
                                        static_cast<int>(want));
    if (got < 0) {
      return Fail("SCREEN_TILE: LZ4 data of " + where + " is not a block of at most " + std::to_string(want) +
                  " bytes");
    }
    if (static_cast<size_t>(got) != want) {
      return Fail("SCREEN_TILE: LZ4 data of " + where + " decodes to " + std::to_string(got) + " bytes, want " +
                  std::to_string(want));
    }
    for (int y = 0; y < th; ++y) std::memcpy(at + static_cast<size_t>(y) * stride, pixels.data() + row * y, row);
  } else {
    ZORVIK_TRY(CheckBaseline(payload));
    // The decompressor is created once and reused; the deleter frees it with tjDestroy.
    if (!jpeg_) jpeg_ = std::shared_ptr<void>(tjInitDecompress(), [](void* h) { tjDestroy(h); });
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(jpeg_.get(), payload.data(), payload.size(), &w, &h, &subsamp, &colorspace) != 0) {
      return Fail("SCREEN_TILE: JPEG header of " + where + ": " + tjGetErrorStr2(jpeg_.get()));
    }
    if (w != tw || h != th) {
      return Fail("SCREEN_TILE: JPEG of " + where + " is " + std::to_string(w) + " × " + std::to_string(h) +
                  ", want " + std::to_string(tw) + " × " + std::to_string(th));
    }
    // Decodes in place, using the canvas stride as pitch, which is why the header size had to
    // equal the clipped tile.
    if (tjDecompress2(jpeg_.get(), payload.data(), payload.size(), at, tw, static_cast<int>(stride), th, TJPF_BGRA,
                      0) != 0) {
      return Fail("SCREEN_TILE: JPEG of " + where + ": " + tjGetErrorStr2(jpeg_.get()));
    }
  }
  // This is set only after a successful decode, and Lacking compares a frame end's sequence
  // against it.
  latest_[{head.level, head.x, head.y}] = head.seq;
  decoded_.push_back(
      Decoded{{head.level, head.x, head.y}, head.seq, p.encoding, tw, th, static_cast<int>(p.parts.size())});
  return {};
}

Status TileDecoder::TakeFrameEnd(std::span<const uint8_t> message) {
  ZORVIK_TRY_ASSIGN(wire::FrameEnd end, wire::ParseFrameEnd(message));
  for (const wire::Tile& t : end.tiles) ZORVIK_TRY(CheckTile("FRAME_END", t.level, t.x, t.y));
  frame_ends_.push_back(std::move(end));
  return {};
}

std::vector<TileDecoder::Decoded> TileDecoder::TakeDecoded() { return std::exchange(decoded_, {}); }

std::vector<wire::FrameEnd> TileDecoder::TakeFrameEnds() { return std::exchange(frame_ends_, {}); }

std::vector<wire::Tile> TileDecoder::Lacking(const wire::FrameEnd& end) const {
  std::vector<wire::Tile> out;
  for (const wire::Tile& t : end.tiles) {
    auto it = latest_.find({t.level, t.x, t.y});
    // A tile last completed by another frame also counts: for an end with sequence 5, a tile whose
    // latest is 6, or that never completed, is returned.
    if (it == latest_.end() || it->second != end.seq) out.push_back(t);
  }
  return out;
}

}  // namespace zorvik::device_sim
