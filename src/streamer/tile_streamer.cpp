/*
 * Streams tiles of captured frames to one device through a message writer. A frame source calls
 * OnFrame, which snapshots watches and settings under mu_. When the captured size or grids change,
 * it starts a new grid with a fresh TileState. It writes any pending SCREEN_CONFIG first, then
 * plans, sorts and hands tiles to SendFrame. SendFrame marks each tile held before writing its
 * fragments and ends with frame-end messages. When nothing needs sending, RefineIdle may resend
 * one tile losslessly. held_ is replaced whole, so state writes through an earlier snapshot are
 * gated by CurrentLocked. writer_gen_ counts Rebind calls so tiles sent to an earlier writer can
 * be invalidated. Writes run outside mu_, and the lock is retaken for each state update.
 */
#include "src/streamer/tile_streamer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <utility>

#include "src/crypto/crypto.h"
#include "src/logging/log.h"
#include "src/protocol/messages.h"
#include "src/streamer/tile_encoder.h"
#include "src/streamer/tile_messages.h"

namespace zorvik::streamer {

namespace {

using std::chrono::milliseconds;

// A pen event within the last 100 ms makes the pen tiles go out as their own frame.
constexpr Duration kInkingFor = milliseconds(100);
// InvalidateAllThrottled grants at most one full reset per second.
constexpr Duration kFullInvalidateEvery = std::chrono::seconds(1);
// Refinement waits 1 s after the last pen event and 300 ms after the last regular frame.
constexpr Duration kRefineAfterPen = std::chrono::seconds(1);
constexpr Duration kRefineAfterFrame = milliseconds(300);
// Minimum gap between refinements; RefineIdle lengthens it by link share.
constexpr Duration kRefineGap = milliseconds(100);
// Smoothed RTT thresholds in microseconds that select the LimitsLocked bands.
constexpr double kBudgetBandUs = 120000;
constexpr double kSlowBandUs = 300000;

uint8_t ClampFps(uint8_t fps) { return std::clamp(fps, kMinFps, kMaxFps); }

// 0..65535 across the screen to a pixel of a screen `size` pixels wide.
uint32_t ScaleAbsoluteCoord(uint16_t v, uint16_t size) {
  // Guards size 0, where size − 1 would turn into a huge unsigned factor. For size 1920, v = 32768
  // gives 1919 × 32768 / 65535 = 959. The product never exceeds 32 bits.
  if (size <= 1) return 0;
  return static_cast<uint32_t>(size - 1) * v / 65535u;
}

// Starts from the top 32 bits of 8 random bytes, so ids differ across processes; the static is
// initialised once, even with concurrent callers.
std::atomic<uint32_t>& GridIds() {
  static std::atomic<uint32_t> ids = [] {
    std::array<uint8_t, 8> r{};
    (void)crypto::RandomBytes(r);  // a failure leaves a fixed start, which only makes ids less distinct
    uint64_t v = 0;
    for (uint8_t b : r) v = v << 8 | b;
    return static_cast<uint32_t>(v >> 32);
  }();
  return ids;
}

}  // namespace

// fetch_add returns the previous value; the result is that plus 1, truncated to 16 bits, so ids
// wrap every 65536 grids.
uint16_t NextGridId() { return static_cast<uint16_t>(GridIds().fetch_add(1) + 1); }

TileStreamer::TileStreamer(std::shared_ptr<ScreenFrameSource> source, const StreamerOptions& options)
    : source_(std::move(source)),
      clock_(*options.clock),
      frag_cap_(options.fragment_payload),
      pen_tx_(options.pen_tile_col) {}

Status TileStreamer::Start(std::shared_ptr<protocol::MessageWriter> writer, uint8_t quality, uint8_t max_fps,
                           bool refine_idle) {
  // Subscribing only when not already subscribed lets Start be called again to change the writer
  // and settings without a second subscription.
  bool was_subscribed;
  {
    std::lock_guard lock(mu_);
    // Fragment size follows the writer; a null writer uses the default.
    frag_cap_ = writer ? TileFragmentCap(*writer) : kDefaultFragmentPayload;
    conn_ = std::move(writer);
    quality_ = quality;
    max_fps_ = ClampFps(max_fps);
    refine_enabled_ = refine_idle;
    // Sequence numbers restart with each Start.
    frame_seq_ = 0;
    was_subscribed = std::exchange(subscribed_, true);
  }
  // Runs after mu_ is released, with the new writer and settings already in place.
  if (!was_subscribed && source_) {
    source_->Subscribe(shared_from_this());
    source_->Start();
  }
  return {};
}

// Changes the writer without touching held_. The generation bump makes any SendFrame still running
// against the old writer invalidate what it sent. RTT and pacing restart for the new link.
void TileStreamer::Rebind(std::shared_ptr<protocol::MessageWriter> writer) {
  std::lock_guard lock(mu_);
  frag_cap_ = writer ? TileFragmentCap(*writer) : kDefaultFragmentPayload;
  conn_ = std::move(writer);
  ++writer_gen_;
  rtt_ewma_ = 0;
  pacing_.Reset();
}

// Only unsubscribes; watches, writer and held state stay.
void TileStreamer::Stop() {
  bool was_subscribed;
  {
    std::lock_guard lock(mu_);
    was_subscribed = std::exchange(subscribed_, false);
  }
  if (was_subscribed && source_) source_->Unsubscribe(this);
}

void TileStreamer::Watch(uint8_t stream_id, uint8_t level, uint16_t origin_x, uint16_t origin_y, uint16_t tiles_w,
                         uint16_t tiles_h) {
  {
    std::lock_guard lock(mu_);
    // A stream id gets one rectangle; watching again replaces it.
    watches_[stream_id] = WatchRect{stream_id, level, origin_x, origin_y, tiles_w, tiles_h};
  }
  // Kick runs outside mu_.
  if (source_) source_->Kick();
}

void TileStreamer::Unwatch(uint8_t stream_id) {
  std::lock_guard lock(mu_);
  // The special id clears every watch instead of erasing one entry.
  if (stream_id == protocol::kUnwatchAllStreams) {
    watches_.clear();
  } else {
    watches_.erase(stream_id);
  }
}

int TileStreamer::WatchCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(watches_.size());
}

std::optional<std::vector<uint8_t>> TileStreamer::CurrentScreenConfig() {
  std::lock_guard lock(mu_);
  // Empty until the first frame has set the grids.
  if (grids_.empty()) return std::nullopt;
  return EncodeScreenConfig(screen_w_, screen_h_, static_cast<uint8_t>(grids_.size()), grid_id_);
}

void TileStreamer::PenAt(uint16_t x, uint16_t y) {
  {
    std::lock_guard lock(mu_);
    // Pen reports before the first frame are dropped, since there is no screen size to scale them
    // by.
    if (screen_w_ == 0 || screen_h_ == 0) return;
    pen_tx_ = static_cast<int>(ScaleAbsoluteCoord(x, screen_w_) / kTileSize);
    pen_ty_ = static_cast<int>(ScaleAbsoluteCoord(y, screen_h_) / kTileSize);
    last_pen_at_ = clock_.Now();
  }
  if (source_) source_->PullDeadline();
}

void TileStreamer::ObserveRtt(uint32_t rtt_us) {
  std::lock_guard lock(mu_);
  // The first sample is taken as is, then 0.7 × old + 0.3 × new; 100000 then 200000 gives 130000.
  // A sample of 0 while empty leaves the average at 0, so the next sample is taken as is again.
  rtt_ewma_ = rtt_ewma_ == 0 ? rtt_us : 0.7 * rtt_ewma_ + 0.3 * rtt_us;
}

void TileStreamer::ObserveThroughput(uint32_t bytes_per_second) {
  std::lock_guard lock(mu_);
  pacing_.ObserveThroughput(bytes_per_second, clock_.Now());
}

void TileStreamer::InvalidateTiles(std::span<const protocol::FrameTile> tiles) {
  std::lock_guard lock(mu_);
  // With no state yet, reports before the first frame are dropped.
  if (!held_) return;
  for (const protocol::FrameTile& t : tiles) held_->Invalidate(t.level, t.tile_x, t.tile_y);
}

void TileStreamer::InvalidateAll() {
  std::lock_guard lock(mu_);
  // A fresh state for the same grids: nothing held, nothing forced, so every watched tile is
  // planned again.
  if (held_) held_ = std::make_shared<TileState>(grids_);
}

bool TileStreamer::InvalidateAllThrottled() {
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_.Now();
  // The first call always passes; later ones within a second of the last granted one return false
  // and change nothing.
  if (last_full_inval_ && now - *last_full_inval_ < kFullInvalidateEvery) return false;
  last_full_inval_ = now;
  if (held_) held_ = std::make_shared<TileState>(grids_);
  return true;
}

void TileStreamer::UpdateSettings(uint8_t quality, uint8_t max_fps, bool refine_idle) {
  std::lock_guard lock(mu_);
  quality_ = quality;
  max_fps_ = ClampFps(max_fps);
  refine_enabled_ = refine_idle;
}

bool TileStreamer::Admit() {
  std::lock_guard lock(mu_);
  return !pacing_.ShouldSkipFrame(clock_.Now());
}

uint8_t TileStreamer::MaxFps() {
  std::lock_guard lock(mu_);
  return max_fps_;
}

// Frames are wanted only with at least one watch and a writer.
bool TileStreamer::WantsFrame() {
  std::lock_guard lock(mu_);
  return !watches_.empty() && conn_ != nullptr;
}

int TileStreamer::WatchDepth() {
  std::lock_guard lock(mu_);
  int depth = 0;
  // Depth is the deepest watched level + 1; watches at levels 0 and 2 give 3.
  for (const auto& [id, w] : watches_) depth = std::max(depth, w.level + 1);
  return depth;
}

std::shared_ptr<const TileState> TileStreamer::Held() {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can read it without mu_ while frames keep changing held_.
  return held_ ? std::make_shared<const TileState>(*held_) : nullptr;
}

std::pair<int, int> TileStreamer::PenTile() {
  std::lock_guard lock(mu_);
  return {pen_tx_, pen_ty_};
}

TileStreamer::Limits TileStreamer::LimitsLocked() const {
  // Above 300 ms smoothed RTT the tighter band applies, above 120 ms the looser one. Otherwise the
  // zeros turn off the byte budget and quality cap, as OnFrame's > 0 checks treat them.
  if (rtt_ewma_ > kSlowBandUs) return {65536, 40, 11264};
  if (rtt_ewma_ > kBudgetBandUs) return {196608, 60, 11264};
  return {0, 0, kLz4OutputLimit};
}

bool TileStreamer::RefineAllowedLocked(SteadyTime now) const {
  // Every condition must hold; a SteadyTime{} timestamp means that event never happened, so it
  // does not block refinement.
  return conn_ != nullptr && refine_enabled_ && rtt_ewma_ <= kBudgetBandUs && pacing_.WireBusyUntil() <= now &&
         (last_pen_at_ == SteadyTime{} || now - last_pen_at_ >= kRefineAfterPen) &&
         (last_frame_at_ == SteadyTime{} || now - last_frame_at_ >= kRefineAfterFrame) && now >= refine_next_at_;
}

void TileStreamer::InvalidateSentLocked(const std::shared_ptr<TileState>& held,
                                        std::span<const protocol::FrameTile> sent) {
  // A state already replaced is no longer the device's view, so there is nothing to undo.
  if (!CurrentLocked(held)) return;
  for (const protocol::FrameTile& t : sent) held->Invalidate(t.level, t.tile_x, t.tile_y);
}

void TileStreamer::PropagateIfCurrent(const std::shared_ptr<TileState>& held, const Frame& frame,
                                      std::optional<uint64_t> gen) {
  std::lock_guard lock(mu_);
  // Without gen the writer check is skipped; the empty-plan path passes none, since it wrote no
  // tiles.
  if (!CurrentLocked(held) || (gen && *gen != writer_gen_)) return;
  held->PropagateDerived(*frame.hashes);
}

Status TileStreamer::OnFrame(const std::shared_ptr<const Frame>& frame_ptr) {
  const Frame& frame = *frame_ptr;
  std::vector<WatchRect> rects;
  uint8_t quality;
  uint16_t seq;
  std::shared_ptr<protocol::MessageWriter> writer;
  size_t frag_cap;
  uint64_t gen;
  Limits limits;
  {
    std::lock_guard lock(mu_);
    // Watches are copied so planning and sending work on a stable list outside mu_.
    for (const auto& [id, w] : watches_) rects.push_back(w);
    quality = quality_;
    seq = frame_seq_;
    writer = conn_;
    frag_cap = frag_cap_;
    gen = writer_gen_;
    limits = LimitsLocked();
    pacing_.BeginFrame();
  }
  // BeginFrame has already run, even for frames that end here.
  if (rects.empty() || !writer) return {};
  // The band's cap only lowers quality: a cap of 40 turns 80 into 40 and leaves 30 alone.
  if (limits.quality_cap > 0 && limits.quality_cap < quality) quality = static_cast<uint8_t>(limits.quality_cap);

  std::shared_ptr<TileState> held;
  std::vector<uint8_t> config;
  {
    std::lock_guard lock(mu_);
    // Any change of the captured size starts a new grid, even one that keeps every level's tile
    // counts: the device sizes the edge tiles' LZ4 blocks from the announced frame size, so edge
    // tiles of the new size under the old announcement would not decode.
    if (grids_ != frame.grids || screen_w_ != static_cast<uint16_t>(frame.width) ||
        screen_h_ != static_cast<uint16_t>(frame.height)) {
      grids_ = frame.grids;
      held_ = std::make_shared<TileState>(grids_);
      screen_w_ = static_cast<uint16_t>(frame.width);
      screen_h_ = static_cast<uint16_t>(frame.height);
      grid_id_ = NextGridId();
      frame_seq_ = 0;
      // The local seq resets too, so this frame is the new grid's first.
      seq = 0;
      config_pending_ = true;
    }
    // Later steps work on this snapshot even if held_ is replaced meanwhile.
    held = held_;
    // A SCREEN_CONFIG that failed to go out is written before anything else of its grid: the
    // device must never get tiles of a grid it has not heard of.
    if (config_pending_) {
      config = EncodeScreenConfig(screen_w_, screen_h_, static_cast<uint8_t>(grids_.size()), grid_id_);
    }
  }
  // Written outside mu_. On failure the frame stops before any tile goes out, and the config stays
  // pending for the next frame.
  if (!config.empty()) {
    const protocol::WriteResult w = writer->Write(config);
    if (w.err) return Fail(*w.err);
    {
      std::lock_guard lock(mu_);
      // Cleared only when the grid is still the one announced; a newer grid keeps its own config
      // pending.
      if (CurrentLocked(held)) config_pending_ = false;
    }
    log::Info("streamer: screen config changed",
              {{"screen_w", static_cast<uint16_t>(frame.width)},
               {"screen_h", static_cast<uint16_t>(frame.height)},
               {"levels", frame.grids.size()},
               {"grid_id", static_cast<uint16_t>(config[8] | config[9] << 8)}});
  }

  std::vector<PlannedTile> plan;
  {
    std::lock_guard lock(mu_);
    // scratch_ is shared between frames, so planning runs under mu_.
    plan = PlanSend(rects, *frame.hashes, *held, scratch_);
  }
  const FrameJob job{frame, rects, held, gen, writer, frag_cap, limits.lz4_cap};
  // Nothing changed in the watched tiles: derive coarse tiles, then possibly refine one.
  if (plan.empty()) {
    PropagateIfCurrent(held, frame, std::nullopt);
    return RefineIdle(job);
  }

  int pen_tx, pen_ty;
  bool inking;
  {
    std::lock_guard lock(mu_);
    pen_tx = pen_tx_;
    pen_ty = pen_ty_;
    inking = last_pen_at_ != SteadyTime{} && clock_.Now() - last_pen_at_ <= kInkingFor;
  }
  SortPlan(plan, pen_tx, pen_ty);
  // Counts the plan's leading tiles that belong to the ink frame, after the pen-based sort.
  const size_t ink = inking ? InkFramePrefix(plan, pen_tx, pen_ty) : 0;

  size_t budget = limits.budget;
  std::span<const PlannedTile> rest(plan);
  if (ink > 0) {
    // The tiles under the pen go first, as a frame of their own.
    ZORVIK_TRY_ASSIGN(Outcome o, SendFrame(job, rest.first(ink), seq, quality, budget, false));
    // A changed writer generation ends the frame; SendFrame has already invalidated its tiles.
    if (o.rebound) return {};
    if (budget > 0) {
      // If the ink frame deferred tiles or used up the budget, the rest waits. With a 65536-byte
      // budget, 70000 ink bytes stop here, while 20000 leave 45536 for the rest.
      if (o.deferred > 0 || budget <= o.bytes) {
        {
          std::lock_guard lock(mu_);
          pacing_.LinkLimited();
        }
        PropagateIfCurrent(held, frame, gen);
        return {};
      }
      budget -= o.bytes;
    }
    // next_seq advances only when the ink frame was committed; otherwise the rest reuses seq.
    seq = o.next_seq;
    rest = rest.subspan(ink);
  }
  ZORVIK_TRY_ASSIGN(Outcome o, SendFrame(job, rest, seq, quality, budget, false));
  // Coarse tiles are derived only when the writer that got the tiles is still current.
  if (!o.rebound) PropagateIfCurrent(held, frame, gen);
  return {};
}

Result<TileStreamer::Outcome> TileStreamer::SendFrame(const FrameJob& job, std::span<const PlannedTile> plan,
                                                       uint16_t seq, uint8_t quality, size_t budget, bool refine) {
  const EncodeParams params{.seq = seq,
                            .quality = quality,
                            .frag_cap = job.frag_cap,
                            .lz4_cap = refine ? kLz4OutputLimit : job.lz4_cap,
                            .refine = refine};
  ZORVIK_TRY_ASSIGN(Selection sel, SelectWithinBudget(job.frame.pyramid, plan, params, budget));
  // Tiles whose lossless form was refused are graded NoRefine, so they are not tried again.
  if (!sel.refused.empty()) {
    std::lock_guard lock(mu_);
    if (CurrentLocked(job.held)) {
      for (const protocol::FrameTile& t : sel.refused) job.held->MarkNoRefine(t.level, t.tile_x, t.tile_y);
    }
  }
  std::vector<protocol::FrameTile> sent;
  size_t bytes = 0;
  const auto tiles = static_cast<uint16_t>(sel.selected.size());
  // On a write error every tile marked held so far in this call is invalidated, so it is sent
  // again.
  auto fail = [&](Error e) -> Result<Outcome> {
    std::lock_guard lock(mu_);
    InvalidateSentLocked(job.held, sent);
    return Fail(std::move(e));
  };
  for (EncodedTile& t : sel.selected) {
    {
      std::lock_guard lock(mu_);
      // Marked before the fragments go out; a failure path above undoes it.
      if (CurrentLocked(job.held)) job.held->MarkHeld(t.tile.level, t.tile.tile_x, t.tile.tile_y, t.hash, t.grade);
    }
    sent.push_back(t.tile);
    // Every fragment carries the frame's tile count.
    t.frags.SetTilesInFrame(tiles);
    for (size_t i = 0; i < t.frags.Count(); ++i) {
      const protocol::WriteResult w = job.writer->Write(t.frags.Message(i));
      if (w.err) return fail(*w.err);
      bytes += t.frags.Message(i).size();
    }
  }
  {
    std::lock_guard lock(mu_);
    // A Rebind during the writes means the old writer's tiles may be lost; they are invalidated
    // and the caller stops.
    if (writer_gen_ != job.gen) {
      // The device reconnected meanwhile: what went to the old writer may never have arrived.
      InvalidateSentLocked(job.held, sent);
      return Outcome{seq, bytes, sel.deferred, true};
    }
  }
  Outcome out{seq, bytes, sel.deferred, false};
  if (!sent.empty()) {
    for (const std::vector<uint8_t>& m : EncodeFrameEnds(seq, sent)) {
      const protocol::WriteResult w = job.writer->Write(m);
      if (w.err) return fail(*w.err);
      out.bytes += m.size();
    }
    std::lock_guard lock(mu_);
    const SteadyTime now = clock_.Now();
    // Only a committed frame advances the sequence and charges its bytes to pacing; otherwise
    // next_seq stays seq.
    if (CommitAllowedLocked(job.held, job.gen)) {
      frame_seq_ = static_cast<uint16_t>(seq + 1);
      out.next_seq = frame_seq_;
      pacing_.ChargeWire(out.bytes, now);
    }
    // Refinement neither flags the link as limited nor counts as a frame for the refine delay.
    if (!refine) {
      if (sel.deferred > 0) pacing_.LinkLimited();
      last_frame_at_ = now;
    }
  }
  if (sel.deferred > 0) {
    log::Debug("streamer: congestion budget deferred tiles", {{"seq", seq},
                                                             {"sent", sent.size()},
                                                             {"deferred", sel.deferred},
                                                             {"sent_bytes", out.bytes},
                                                             {"budget", budget}});
  }
  return out;
}

Status TileStreamer::RefineIdle(const FrameJob& job) {
  std::vector<PlannedTile> plan;
  uint16_t seq;
  {
    std::lock_guard lock(mu_);
    // Checks every refinement condition at one instant under mu_.
    if (!RefineAllowedLocked(clock_.Now())) return {};
    seq = frame_seq_;
    plan = PlanRefine(job.rects, *job.frame.hashes, *job.held, scratch_);
  }
  if (plan.empty()) return {};
  // Only the first tile of the plan, with quality and budget both 0.
  ZORVIK_TRY_ASSIGN(Outcome o, SendFrame(job, std::span(plan).first(1), seq, 0, 0, true));
  if (o.rebound) return {};
  {
    std::lock_guard lock(mu_);
    const SteadyTime now = clock_.Now();
    Duration gap = kRefineGap;
    if (pacing_.Rate() > 0) {
      // Refinement takes at most about a quarter of the link.
      const Duration share(static_cast<Duration::rep>(static_cast<double>(o.bytes) * 1e9 / (0.25 * pacing_.Rate())));
      gap = std::max(gap, share);
    }
    refine_next_at_ = now + gap;
  }
  if (o.bytes > 0) {
    log::Debug("streamer: refined a tile losslessly", {{"seq", seq},
                                                        {"level", plan[0].level},
                                                        {"tile_x", plan[0].tile_x},
                                                        {"tile_y", plan[0].tile_y},
                                                        {"bytes", o.bytes}});
  }
  return {};
}

namespace {

class StreamFactory final : public Factory {
 public:
  std::shared_ptr<FrameSource> NewSource(std::shared_ptr<screen::Backend> backend, Clock& clock) override {
    return std::make_shared<ScreenFrameSource>(std::move(backend), clock);
  }
  // The source is cast to ScreenFrameSource, so it must come from NewSource.
  std::shared_ptr<Streamer> NewStreamer(std::shared_ptr<FrameSource> source, const StreamerOptions& options) override {
    return std::make_shared<TileStreamer>(std::static_pointer_cast<ScreenFrameSource>(std::move(source)), options);
  }
};

}  // namespace

std::unique_ptr<Factory> NewStreamFactory() { return std::make_unique<StreamFactory>(); }

// One factory per process, created on first use.
Factory& ProcessStreamFactory() {
  static StreamFactory factory;
  return factory;
}

}  // namespace zorvik::streamer
