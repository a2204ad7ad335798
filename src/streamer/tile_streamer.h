// The per-device half of screen streaming, and the factory the device server makes it with.
//
// For every capture the frame source hands each streamer the same frame; the streamer plans the
// tiles its device lacks inside its watch rectangles (nearest the pen first, a small ink frame
// ahead while the pen moves), encodes them within a byte budget set by the round-trip time,
// writes the fragments and frame ends on the device's writer and records what the device now
// holds. While nothing changes it re-sends lossy tiles losslessly, one at a time. Pacing
// declines captures while the link is still busy.
//
//   auto factory = NewStreamFactory();                 // the program's one factory
//   auto source = factory->NewSource(backend, clock);
//   auto s = factory->NewStreamer(source, {.clock = &clock});
//   s->Start(writer, 75, 60, false);
//   s->Watch(0, 0, 0, 0, 15, 9);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "src/streamer/frame_source.h"
#include "src/streamer/pacing.h"
#include "src/streamer/planning.h"
#include "src/streamer/streamer.h"
#include "src/streamer/tile_state.h"

namespace zorvik::streamer {

class TileStreamer final : public Streamer, public Subscriber, public std::enable_shared_from_this<TileStreamer> {
 public:
  // Bound to the source (may be null: nothing to subscribe to), with no writer and no watches.
  TileStreamer(std::shared_ptr<ScreenFrameSource> source, const StreamerOptions& options);

  Status Start(std::shared_ptr<protocol::MessageWriter> writer, uint8_t quality, uint8_t max_fps,
               bool refine_idle) override;
  void Rebind(std::shared_ptr<protocol::MessageWriter> writer) override;
  void Stop() override;
  void Watch(uint8_t stream_id, uint8_t level, uint16_t origin_x, uint16_t origin_y, uint16_t tiles_w,
             uint16_t tiles_h) override;
  void Unwatch(uint8_t stream_id) override;
  int WatchCount() override;
  std::optional<std::vector<uint8_t>> CurrentScreenConfig() override;
  void PenAt(uint16_t x, uint16_t y) override;
  void ObserveRtt(uint32_t rtt_us) override;
  void ObserveThroughput(uint32_t bytes_per_second) override;
  void InvalidateTiles(std::span<const protocol::FrameTile> tiles) override;
  void InvalidateAll() override;
  bool InvalidateAllThrottled() override;
  void UpdateSettings(uint8_t quality, uint8_t max_fps, bool refine_idle) override;

  bool Admit() override;
  uint8_t MaxFps() override;
  Status OnFrame(const std::shared_ptr<const Frame>& frame) override;
  bool WantsFrame() override;
  int WatchDepth() override;

  // For tests: what the streamer believes the device holds, and its pen tile.
  std::shared_ptr<const TileState> Held();
  std::pair<int, int> PenTile();

 private:
  struct Outcome {
    uint16_t next_seq = 0;
    size_t bytes = 0;
    size_t deferred = 0;
    bool rebound = false;
  };
  struct Limits {
    size_t budget = 0;
    int quality_cap = 0;  // 0: none
    int lz4_cap = 16384;
  };
  struct FrameJob {
    const Frame& frame;
    std::span<const WatchRect> rects;
    std::shared_ptr<TileState> held;
    uint64_t gen;
    std::shared_ptr<protocol::MessageWriter> writer;
    size_t frag_cap;
    int lz4_cap;
  };

  Limits LimitsLocked() const;
  bool CurrentLocked(const std::shared_ptr<TileState>& held) const { return held == held_; }
  bool CommitAllowedLocked(const std::shared_ptr<TileState>& held, uint64_t gen) const {
    return held == held_ && gen == writer_gen_;
  }
  bool RefineAllowedLocked(SteadyTime now) const;
  void InvalidateSentLocked(const std::shared_ptr<TileState>& held, std::span<const protocol::FrameTile> sent);
  Result<Outcome> SendFrame(const FrameJob& job, std::span<const PlannedTile> plan, uint16_t seq, uint8_t quality,
                            size_t budget, bool refine);
  Status RefineIdle(const FrameJob& job);
  void PropagateIfCurrent(const std::shared_ptr<TileState>& held, const Frame& frame, std::optional<uint64_t> gen);

  const std::shared_ptr<ScreenFrameSource> source_;
  Clock& clock_;

  std::mutex mu_;
  std::shared_ptr<protocol::MessageWriter> conn_;
  uint64_t writer_gen_ = 0;
  uint8_t quality_ = 0;
  uint8_t max_fps_ = kMinFps;
  uint16_t screen_w_ = 0, screen_h_ = 0;
  std::map<uint8_t, WatchRect> watches_;
  size_t frag_cap_;
  std::shared_ptr<TileState> held_;
  std::vector<GridDim> grids_;
  uint16_t grid_id_ = 0;
  bool config_pending_ = false;  // the current grid's SCREEN_CONFIG has not been written yet
  uint16_t frame_seq_ = 0;
  int pen_tx_ = -1, pen_ty_ = 0;
  SteadyTime last_pen_at_{};
  double rtt_ewma_ = 0;
  std::optional<SteadyTime> last_full_inval_;
  bool refine_enabled_ = false;
  SteadyTime last_frame_at_{};
  SteadyTime refine_next_at_{};
  Pacing pacing_;
  bool subscribed_ = false;
  PlanScratch scratch_;
};

// The streaming subsystem's factory: sources capture with the frame source's loop, streamers
// send tiles.
std::unique_ptr<Factory> NewStreamFactory();
// The process's one factory, made on first use.
Factory& ProcessStreamFactory();

// The next grid identifier of the process: successive values from a random start.
uint16_t NextGridId();

}  // namespace zorvik::streamer
