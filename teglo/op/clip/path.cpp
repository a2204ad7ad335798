// The path builder.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "teglo/base/le.h"
#include "teglo/base/saturate.h"
#include "teglo/op/clip/clip.h"
#include "teglo/stroke/arc.h"

// Inlined: a path hashes every segment it writes, 36 bytes at a time.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace teglo::op::clip {
namespace {

// The hash state lives in the fixed hash_state_ array inside Path, so the library's state type
// must fit that size and alignment.
static_assert(sizeof(XXH64_state_t) <= 88 && alignof(XXH64_state_t) <= 8, "hash state storage too small");

XXH64_state_t* State(unsigned char* storage) { return reinterpret_cast<XXH64_state_t*>(storage); }

// The path seed: drawn once per process and never 0, so hashes are stable within a run and
// differ between runs (nothing may come to rely on their values).
uint64_t PathSeed() {
  // Initialised once per process on first use. A zero result and a call cut short by EINTR are
  // both retried; any other error or short read stops the program.
  static const uint64_t seed = [] {
    uint64_t s = 0;
    while (s == 0) {
      ssize_t n = getrandom(&s, sizeof s, 0);
      if (n != static_cast<ssize_t>(sizeof s) && !(n < 0 && errno == EINTR)) Fatal("getrandom failed");
    }
    return s;
  }();
  return seed;
}

}  // namespace

// Resets every field, so a Path can be reused after End. The macro starts before BeginMulti, and
// the Aux type byte is the recording's first byte. Segments then follow as 40-byte records. Until
// a MoveTo to a new point, segments belong to contour 1 and start from the origin.
void Path::Begin(Ops& o) {
  macro_ = Record(o);
  ops_ = &o;
  contour_ = 1;
  pen_ = {};
  start_ = {};
  has_segments_ = false;
  bounds_ = {};
  XXH64_reset(State(hash_state_), PathSeed());
  num_pending_ = 0;
  o.BeginMulti();
  o.WriteMulti(kTypeAuxLen)[0] = static_cast<uint8_t>(OpType::kAux);
}

// The closing gap is written before Stop so it lands inside the recording. Stop comes before
// EndMulti. The float box is widened outward through double with saturating floor and ceil; for
// example (0.5, 0.5)–(9.2, 9.8) becomes (0, 0, 10, 10). An empty path keeps the default box and
// has_segments false.
PathSpec Path::End() {
  if (ops_ == nullptr) Fatal("path ended before it began");
  Gap();
  CallOp call = macro_.Stop();
  ops_->EndMulti();
  image::Rectangle bounds{{FloorToInt<int32_t>(static_cast<double>(bounds_.Min.X)),
                           FloorToInt<int32_t>(static_cast<double>(bounds_.Min.Y))},
                          {CeilToInt<int32_t>(static_cast<double>(bounds_.Max.X)),
                           CeilToInt<int32_t>(static_cast<double>(bounds_.Max.Y))}};
  // Feeds the commands still pending in the batch, so that the digest covers every segment.
  FlushHash();
  return {call, has_segments_, bounds, Shape::kPath, XXH64_digest(State(hash_state_))};
}

// A record is the 4-byte contour number followed by the command. The same command is also copied
// into pending_ for hashing, without the contour, so equal commands hash equal in any contour. The
// pending batch is flushed every 8 commands.
void Path::WriteSegment(const scene::Command& cmd) {
  if (ops_ == nullptr) Fatal("path segment before Begin");
  std::span<uint8_t> b = ops_->WriteMulti(scene::kRecordSize);
  le::PutU32(b.data(), contour_);
  scene::EncodeCommand(b.subspan<4, scene::kCommandSize>(), cmd);
  scene::EncodeCommand(std::span<uint8_t, scene::kCommandSize>(pending_ + num_pending_ * scene::kCommandSize,
                                                               scene::kCommandSize),
                       cmd);
  if (++num_pending_ == kHashBatch) FlushHash();
}

void Path::FlushHash() {
  XXH64_update(State(hash_state_), pending_, num_pending_ * scene::kCommandSize);
  num_pending_ = 0;
}

// The first point replaces the default box rather than widening it, so the origin is not taken in
// unless the path touches it.
void Path::Expand(f32::Point p) {
  if (!has_segments_) {
    has_segments_ = true;
    bounds_ = {p, p};
    return;
  }
  bounds_.Min.X = std::min(bounds_.Min.X, p.X);
  bounds_.Min.Y = std::min(bounds_.Min.Y, p.Y);
  bounds_.Max.X = std::max(bounds_.Max.X, p.X);
  bounds_.Max.Y = std::max(bounds_.Max.Y, p.Y);
}

// Closes the contour for filling with a gap command from the pen back to the contour start.
// Nothing is written when the pen is already there.
void Path::Gap() {
  if (pen_ != start_) WriteSegment(scene::GapCommand(pen_, start_));
}

// A move to the pen itself returns early, so it starts no contour and writes no gap.
void Path::MoveTo(f32::Point to) {
  if (to == pen_) return;
  Gap();
  ++contour_;
  pen_ = to;
  start_ = to;
}

void Path::LineTo(f32::Point to) {
  // Degenerate segments are dropped before anything is written, so neither the bounds nor the hash
  // see them.
  if (to == pen_) return;
  WriteSegment(scene::LineCommand(pen_, to));
  Expand(pen_);
  Expand(to);
  pen_ = to;
}

void Path::QuadTo(f32::Point ctrl, f32::Point to) {
  if (ctrl == pen_ && to == pen_) return;
  WriteSegment(scene::QuadCommand(pen_, ctrl, to));
  Expand(pen_);
  Expand(ctrl);
  Expand(to);
  pen_ = to;
}

void Path::CubeTo(f32::Point ctrl0, f32::Point ctrl1, f32::Point to) {
  if (ctrl0 == pen_ && ctrl1 == pen_ && to == pen_) return;
  WriteSegment(scene::CubicCommand(pen_, ctrl0, ctrl1, to));
  Expand(pen_);
  Expand(ctrl0);
  Expand(ctrl1);
  Expand(to);
  pen_ = to;
}

void Path::ArcTo(f32::Point f1, f32::Point f2, float angle) {
  // Each step maps the pen through the arc transform twice to get the midpoint and end of one
  // quadratic. QuadTo then moves the pen to p2, so the next step starts there.
  stroke::ArcSteps arc = stroke::ArcTransform(pen_, f1, f2, angle);
  for (int i = 0; i < arc.segments; ++i) {
    f32::Point p0 = pen_;
    f32::Point p1 = arc.transform.Transform(p0);
    f32::Point p2 = arc.transform.Transform(p1);
    QuadTo(stroke::ArcControl(p0, p1, p2), p2);
  }
}

// Writes the closing line only when the pen is away from the start. The contour number still
// advances, so later segments from the same point belong to a new contour with the same start, and
// End's gap returns to it.
void Path::Close() {
  if (pen_ != start_) LineTo(start_);
  ++contour_;
}

}  // namespace teglo::op::clip
