// The Pencil tab of the Input Testing window: the pen as the desktop delivers it to this window.
// On a dotted canvas it draws the strokes of the last ten seconds, wider with pressure, running
// around the hue wheel and fading before they go, and at the hover position a dot with a soft
// pencil shadow that leans with the tilt. A band above holds a statistics line, a chart of pen
// updates per second and the pressure, barrel-roll and tilt gauges.
//
// The application keeps one PencilTestState for the whole run, so the trail and the statistics
// survive closing the window; only the window's own pen events (and cancels from any source)
// feed it, all on the window's thread. The lock still guards the pen fields, the trail, the
// statistics and the graph; the drawing caches, ClearClick and the tag are the window thread's.
//
//   pencil.Update(gtx);
//   PencilTabStyle{.Theme = &th, .State = &pencil}.Layout(gtx);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/base/mutex.h"
#include "src/ui/graph_buffer.h"
#include "src/ui/theme.h"
#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/io/pointer.h"
#include "teglo/io/tag.h"
#include "teglo/layout/context.h"
#include "teglo/op/op.h"
#include "teglo/op/ops.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

using PencilTime = std::chrono::steady_clock::time_point;

inline constexpr const char* kPencilCanvasHint = "Use your pencil inside the window";

struct PencilTrailSample {
  teglo::f32::Point pos;  // window pixels
  PencilTime t{};
  float pressure = 0;
  bool new_stroke = false;  // the segment from the previous sample is not drawn
  friend bool operator==(const PencilTrailSample&, const PencilTrailSample&) = default;
};

struct PencilGraphSample {
  PencilTime t{};
  double ups = 0;
  PencilTime Timestamp() const { return t; }
  friend bool operator==(const PencilGraphSample&, const PencilGraphSample&) = default;
};

struct PencilStatsResult {
  double UpdatesPerSec = 0;
  double AvgDist = 0;  // px
  double MaxDist = 0;  // px
  double AvgPressure = 0;
  double CumUPS = 0;
  friend bool operator==(const PencilStatsResult&, const PencilStatsResult&) = default;
};

struct PencilSnapshot {
  bool InRange = false;
  bool Touching = false;
  bool Eraser = false;
  bool Hovering = false;
  teglo::f32::Point HoverPos{};
  float Pressure = 0;
  float TiltX = 0;
  float TiltY = 0;
  float Rotation = 0;
  std::vector<PencilTrailSample> Trail;
  std::vector<PencilGraphSample> GraphSamples;
};

// One stroked polyline of the decimated trail: segments start→start+1 … end−1→end.
struct TrailRun {
  uint8_t alpha = 0;
  uint8_t hue = 0;  // 0..23
  float width = 0;  // px
  int start = 0;
  int end = 0;
  friend bool operator==(const TrailRun&, const TrailRun&) = default;
};

struct PenShadowShape {
  float angle = 0;  // radians
  float tip_len = 0;
  float body_len = 0;
  float half_w = 0;
};

// The dotted background, recorded again only when its look changes.
struct DottedBackgroundCache {
  teglo::op::Ops ops;
  teglo::op::CallOp call;
  teglo::image::Point size{};
  int64_t spacing = 0;
  float radius = 0;
  teglo::image::NRGBA color{};
  bool valid = false;
  int recordings = 0;
};

struct TrailCacheKey {
  size_t count = 0;
  PencilTime last{};
  int64_t gen = 0;  // frame time in steps of 80 ms: the fade advances in those steps
  float circle_r = 0;
  friend bool operator==(const TrailCacheKey&, const TrailCacheKey&) = default;
};

// The trail's drawing, recorded again only when its key changes; its lists keep their storage.
struct TrailCache {
  teglo::op::Ops ops;
  teglo::op::CallOp call;
  TrailCacheKey key;
  bool valid = false;
  std::vector<PencilTrailSample> decimated;
  std::vector<TrailRun> runs;
  int recordings = 0;
};

class PencilTestState {
 public:
  static constexpr std::chrono::seconds kTrailAge{10};
  static constexpr size_t kMaxTrail = 1000;
  static constexpr std::chrono::seconds kStatsHold{3};
  static constexpr std::chrono::milliseconds kActiveGap{500};

  PencilTestState() = default;
  PencilTestState(const PencilTestState&) = delete;
  PencilTestState& operator=(const PencilTestState&) = delete;

  // The frame's pen events (and cancels), then the trail pruned at the frame time.
  void Update(const teglo::layout::Context& gtx);
  // Records one event at the frame time now; events of other sources than the pen are ignored,
  // but a cancel from any source takes the pen out of range.
  void HandlePointerEvent(const teglo::io::pointer::Event& e, PencilTime now) ZORVIK_EXCLUDES(mu_);
  // Keeps the statistics of a trail of two samples or more, then drops samples older than
  // kTrailAge and beyond the newest kMaxTrail.
  void PruneTrail(PencilTime now) ZORVIK_EXCLUDES(mu_);
  PencilSnapshot Snapshot() const ZORVIK_EXCLUDES(mu_);
  // The statistics of the trail, or those of the last frame that had a trail for kStatsHold after
  // it; none after that.
  std::optional<PencilStatsResult> DisplayStats(PencilTime now) const ZORVIK_EXCLUDES(mu_);
  // Pen events per second of active time (gaps of at most kActiveGap) since the state was made.
  double CumulativeUPS() const ZORVIK_EXCLUDES(mu_);
  void ClearGraph() ZORVIK_EXCLUDES(mu_);
  void PruneGraph(PencilTime now, std::chrono::nanoseconds visible) ZORVIK_EXCLUDES(mu_);

  teglo::io::event::Tag Tag() const { return teglo::io::event::TagOf(&tag_); }

  // Window thread only.
  teglo::widget::Clickable ClearClick;
  DottedBackgroundCache dots;
  TrailCache trail_render;

 private:
  void AppendTrailSampleLocked(PencilTime t, teglo::f32::Point pos, float pressure) ZORVIK_REQUIRES(mu_);
  void SampleGraphLocked(PencilTime now) ZORVIK_REQUIRES(mu_);
  PencilStatsResult ComputeStatsLocked() const ZORVIK_REQUIRES(mu_);
  double CumulativeUPSLocked() const ZORVIK_REQUIRES(mu_);

  mutable Mutex mu_;
  bool in_range_ ZORVIK_GUARDED_BY(mu_) = false;
  bool touching_ ZORVIK_GUARDED_BY(mu_) = false;
  bool eraser_ ZORVIK_GUARDED_BY(mu_) = false;
  float pressure_ ZORVIK_GUARDED_BY(mu_) = 0;
  float tilt_x_ ZORVIK_GUARDED_BY(mu_) = 0;
  float tilt_y_ ZORVIK_GUARDED_BY(mu_) = 0;
  float rotation_ ZORVIK_GUARDED_BY(mu_) = 0;
  bool hovering_ ZORVIK_GUARDED_BY(mu_) = false;
  teglo::f32::Point hover_pos_ ZORVIK_GUARDED_BY(mu_);
  std::vector<PencilTrailSample> trail_ ZORVIK_GUARDED_BY(mu_);
  bool pending_new_stroke_ ZORVIK_GUARDED_BY(mu_) = false;
  PencilStatsResult last_stats_ ZORVIK_GUARDED_BY(mu_);
  std::optional<PencilTime> last_stats_time_ ZORVIK_GUARDED_BY(mu_);
  int64_t cum_updates_ ZORVIK_GUARDED_BY(mu_) = 0;
  double cum_active_time_ ZORVIK_GUARDED_BY(mu_) = 0;  // seconds
  std::optional<PencilTime> last_event_time_ ZORVIK_GUARDED_BY(mu_);
  int updates_since_sample_ ZORVIK_GUARDED_BY(mu_) = 0;
  std::optional<PencilTime> last_sample_time_ ZORVIK_GUARDED_BY(mu_);
  GraphBuffer<PencilGraphSample> graph_ ZORVIK_GUARDED_BY(mu_);
  const bool tag_ = false;
};

// Keeps the first sample, every stroke's first and last sample, the trail's last, and any other
// at least min_spacing px from the last kept one; dst's storage is reused.
void DecimateTrail(std::span<const PencilTrailSample> trail, std::vector<PencilTrailSample>& dst,
                   float min_spacing);
// The runs of a decimated trail at now for a circle radius of r px; dst's storage is reused.
void TrailRuns(std::span<const PencilTrailSample> decimated, PencilTime now, std::vector<TrailRun>& dst,
               float r);
// Records the runs as stroked polylines into ops.
void BuildTrailOps(teglo::op::Ops& ops, std::span<const PencilTrailSample> decimated, PencilTime now,
                   std::vector<TrailRun>& runs, float r);
// The shadow's shape for a tilt and circle radius; none for a lean of 0.5° or less.
std::optional<PenShadowShape> PenShadow(float tilt_x, float tilt_y, float r);
// The statistics line.
std::string PencilStatsText(const PencilStatsResult& s, double cumulative_ups);

struct PencilTabStyle {
  const ui::Theme* Theme = nullptr;
  PencilTestState* State = nullptr;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

}  // namespace zorvik::ui
