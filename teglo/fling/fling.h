// Kinetic scrolling. An Extrapolation collects timed samples of a one-dimensional movement (a
// finger's position along a list, the summed distance of touchpad scrolling) and estimates its
// velocity by fitting a quadratic to the last 100 ms; an Animation plays a fling out as a velocity
// that decays exponentially, handed out frame by frame in whole pixels.
//
//   fling::Extrapolation ex;             // per touch
//   ex.Sample(event_time, y);            // for each move
//   fling::Estimate est = ex.Estimate();  // at the release
//   ex = {};                             // forget the samples
//   if (std::abs(est.Distance) > slop) anim.Start(metric, now, est.Velocity);
//   ... each frame: offset += anim.Tick(now); if (anim.Active()) ask for another frame
//
// The estimated velocity has the opposite sign to the rate at which the sampled value grows (a
// finger moving toward larger coordinates gives a negative velocity, which scrolls toward the
// start); the distance has the sign of the growth. Neither record allocates, and neither is
// shared between threads.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "teglo/unit/unit.h"

namespace teglo::fling {

struct Estimate {
  float Velocity = 0;  // units per second
  float Distance = 0;  // the newest value minus the oldest within the window
};

// The zero value is ready; assigning it forgets every sample.
class Extrapolation {
 public:
  static constexpr size_t kHistorySize = 20;
  static constexpr std::chrono::nanoseconds kMaxAge{100'000'000};
  static constexpr std::chrono::nanoseconds kMaxSampleGap{40'000'000};

  // The value at time t.
  void Sample(std::chrono::nanoseconds t, float val);
  // A change of the value at time t, added to a running sum.
  void SampleDelta(std::chrono::nanoseconds t, float delta);
  // The velocity from the samples no older than 100 ms than the newest and with no gap of 40 ms
  // or more between them; {0, 0} when there are fewer than three or they do not fit.
  fling::Estimate Estimate();

  // The number of samples kept, at most 20.
  size_t Len() const { return len_; }

 private:
  struct SamplePoint {
    int64_t t = 0;
    float v = 0;
  };
  void Store(std::chrono::nanoseconds t, float v);

  size_t idx_ = 0;  // the slot the next sample goes to
  size_t len_ = 0;
  float last_value_ = 0;
  std::array<SamplePoint, kHistorySize> cache_{};
  std::array<float, kHistorySize> values_{};
  std::array<float, kHistorySize> times_{};
};

// The zero value is an inactive fling; assigning it stops a running one.
class Animation {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts a fling at velocity px/s (clamped to 8000 dp/s either way) unless its size is at most
  // 50 dp/s; reports whether it started. Restarting a running fling resets its clock and distance.
  bool Start(const unit::Metric& c, Clock::time_point now, float velocity);
  // The whole pixels travelled since the previous tick; fractions carry over. The tick in which
  // the velocity falls below 1 px/s ends the fling and still returns its step.
  int Tick(Clock::time_point now);
  bool Active() const { return v0_ != 0; }

 private:
  float x_ = 0;  // the distance handed out since the start
  Clock::time_point t0_{};
  float v0_ = 0;
};

namespace internal {

// A row-major float matrix of at most 60 elements (3 rows of 20 samples), in fixed storage.
// Reaching outside it stops with "row out of range" or "col out of range".
class Matrix {
 public:
  static constexpr size_t kMaxElems = 3 * Extrapolation::kHistorySize;

  // More than 60 elements stops with "matrix too large".
  Matrix(size_t rows, size_t cols);
  size_t Rows() const { return rows_; }
  size_t Cols() const { return cols_; }
  float Get(size_t row, size_t col) const { return data_[Index(row, col)]; }
  void Set(size_t row, size_t col, float v) { data_[Index(row, col)] = v; }
  std::span<float> Row(size_t row);
  std::span<const float> Row(size_t row) const;

 private:
  size_t Index(size_t row, size_t col) const;

  size_t rows_;
  size_t cols_;
  std::array<float, kMaxElems> data_{};
};

// Modified Gram-Schmidt over the rows of a (m x n): Q (m x n) with orthonormal rows and the upper
// triangular R (m x m); nothing when a row is (nearly) dependent on the earlier ones.
struct QR {
  Matrix q;
  Matrix r;
};
std::optional<QR> DecomposeQR(const Matrix& a);

// The least-squares quadratic through (x[i], y[i]): its coefficients for degree 0, 1 and 2;
// nothing with two points or fewer (a quadratic needs three) or when they do not fit. Lists of different
// length stop with "X and Y lengths differ".
std::optional<std::array<float, 3>> PolyFit(std::span<const float> x, std::span<const float> y);

}  // namespace internal

}  // namespace teglo::fling
