// Turns a frame's planned tiles into SCREEN_TILE fragments, within a byte budget.
//
// Each tile goes as one LZ4 block of its packed BGRA pixels when that is small enough, else as a
// baseline JPEG; in refinement mode only lossless LZ4 is tried. The work is spread over one
// process-wide pool of persistent encoder threads (half the processors, 1 to 8, the calling
// thread being one of them), each with buffers of its own reused for every tile:
//
//   EncodeParams p{.seq = seq, .quality = quality, .frag_cap = TileFragmentCap(writer), .lz4_cap = cap};
//   ZORVIK_TRY_ASSIGN(Selection s, SelectWithinBudget(frame.pyramid, plan, p, budget));
//   for (EncodedTile& t : s.selected) t.frags.SetTilesInFrame(s.selected.size()); ...
//
// Calls from several streamers may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "src/base/error.h"
#include "src/protocol/command.h"
#include "src/protocol/messages.h"
#include "src/streamer/planning.h"
#include "src/streamer/pyramid.h"
#include "src/streamer/streamer.h"
#include "src/streamer/tile_messages.h"

namespace zorvik::streamer {

// The largest LZ4 block sent for an ordinary tile (and the default cap), and for a refinement.
inline constexpr int kLz4OutputLimit = 16384;
inline constexpr int kRefineOutputLimit = 65535;
// At or above this quality a tile LZ4 could not fit under a lowered cap goes as JPEG unchanged.
inline constexpr uint8_t kRaisedQuality = 90;

struct EncodeParams {
  uint16_t seq = 0;     // written into every fragment
  uint8_t quality = 75;  // JPEG quality; below 1 counts as 1, above 100 as 100
  size_t frag_cap = kDefaultFragmentPayload;
  int lz4_cap = kLz4OutputLimit;  // an LZ4 block must be shorter; outside 1..16384 means 16384
  bool refine = false;            // lossless LZ4 only, up to 65535 bytes
};

struct EncodedTile {
  protocol::FrameTile tile;
  TileFragments frags;  // empty when nothing was encoded
  uint64_t hash = 0;    // the planned hash, recorded as held when the tile is sent
  uint8_t grade = kGradeNone;
  uint8_t encoding = 0;  // protocol::kEncodingLz4 or kEncodingJpeg; 0 when nothing was encoded
  uint8_t quality = 0;   // the JPEG quality used; 0 for LZ4
  std::optional<Error> err;

  size_t Size() const { return frags.Size(); }
};

// One encoder thread's buffers: the packed tile, the LZ4 state and outputs, the JPEG compressor
// and its output. Made once per thread and reused for every tile.
class EncodeScratch {
 public:
  EncodeScratch();
  ~EncodeScratch();
  EncodeScratch(const EncodeScratch&) = delete;
  EncodeScratch& operator=(const EncodeScratch&) = delete;

  struct Buffers;
  Buffers& buffers() { return *buffers_; }

 private:
  std::unique_ptr<Buffers> buffers_;
};

// Encodes one planned tile; several encoder threads call it at once, each with its own scratch.
class TileEncoder {
 public:
  virtual ~TileEncoder() = default;
  virtual void Encode(const Pyramid& pyramid, const PlannedTile& tile, const EncodeParams& params,
                      EncodeScratch& scratch, EncodedTile& out) const = 0;
};

// liblz4 and TurboJPEG. A tile at a level without pixels, or outside its level, stays empty (in
// refinement mode it is refused: grade 3).
const TileEncoder& LibraryTileEncoder();

// How many threads encode a plan of this length: half the processors, 1 to 8, at most one per
// tile.
int EncoderWorkers(size_t plan_length);

struct Selection {
  std::vector<EncodedTile> selected;           // in plan order
  std::vector<protocol::FrameTile> refused;    // lossless refinement impossible
  size_t bytes = 0;                            // of the selected fragments
  size_t deferred = 0;                         // plan entries left for a later frame
};

// Encodes the plan and picks, in plan order, the tiles that fit the budget (0: no budget). The
// first encodable tile is always taken. Under a budget the plan is encoded in batches of the
// encoder count, so at most one batch past the cut is encoded in vain. The first encoding error
// in plan order comes back instead, with nothing selected.
Result<Selection> SelectWithinBudget(const Pyramid& pyramid, std::span<const PlannedTile> plan,
                                     const EncodeParams& params, size_t budget,
                                     const TileEncoder& encoder = LibraryTileEncoder());

}  // namespace zorvik::streamer
