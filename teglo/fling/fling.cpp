/*
 * Estimates the velocity of a sampled one-dimensional movement and plays out a fling that decays
 * exponentially. Extrapolation keeps samples in a ring buffer, and Estimate turns the recent ones
 * into lists that PolyFit fits with a quadratic through a QR decomposition of a fixed-size Matrix.
 * Animation works on its own: Start stores a clamped velocity, and each Tick hands out the
 * whole-pixel part of the decayed distance.
 */
#include "teglo/fling/fling.h"

#include <cmath>

#include "teglo/base/fatal.h"

namespace teglo::fling {
namespace {

// PolyFit needs more than kDegree points.
constexpr size_t kDegree = 2;
constexpr float kThresholdVelocity = 1;
constexpr float kMinFlingDp = 50;
constexpr float kMaxFlingDp = 8000;
// The decay rate per second, a float so that both the exponent and the distance use the same
// rounded value.
constexpr float kDecay = 4.2F;

// Whole seconds plus the remaining nanoseconds, so long spans keep their sub-second precision.
double Seconds(int64_t ns) {
  // Division truncates toward zero, so both parts of a negative span are negative: -1.5e9 ns gives
  // -1 + -0.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

float Dot(std::span<const float> a, std::span<const float> b) {
  float s = 0;
  // Only a's length is walked, so b must be at least as long.
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

// Extrapolation.

void Extrapolation::Sample(std::chrono::nanoseconds t, float val) {
  last_value_ = val;
  Store(t, val);
}

void Extrapolation::SampleDelta(std::chrono::nanoseconds t, float delta) {
  last_value_ += delta;
  Store(t, last_value_);
}

void Extrapolation::Store(std::chrono::nanoseconds t, float v) {
  SamplePoint s{t.count(), v};
  // While filling, idx_ equals len_ and the buffer grows. At 20 samples, idx_ wraps and overwrites
  // the oldest slot.
  if (idx_ == len_ && len_ < kHistorySize) {
    cache_[len_++] = s;
  } else {
    cache_[idx_] = s;
  }
  idx_ = (idx_ + 1) % kHistorySize;
}

fling::Estimate Extrapolation::Estimate() {
  if (len_ == 0) return {};
  // Whether filling or full, this is the slot before idx_, which holds the newest sample.
  const SamplePoint newest = cache_[(idx_ + len_ - 1) % len_];
  SamplePoint prev = newest;
  size_t n = 0;
  for (size_t i = 0; i < len_; ++i) {
    const SamplePoint s = cache_[(idx_ + len_ - i - 1) % len_];
    if (newest.t - s.t >= kMaxAge.count() || prev.t - s.t >= kMaxSampleGap.count()) break;
    prev = s;
    values_[n] = newest.v - s.v;
    // Values 0, 1, 2 at 0, 10 and 20 ms give times {0, -0.01, -0.02} and values {0, 1, 2}, so the
    // fitted slope is -100.
    times_[n] = static_cast<float>(Seconds(s.t - newest.t));
    ++n;
  }
  std::optional<std::array<float, 3>> c =
      internal::PolyFit(std::span<const float>(times_.data(), n), std::span<const float>(values_.data(), n));
  if (!c) return {};
  // The newest sample is always kept first, so values_[0] is 0 and n is at least 1.
  return {(*c)[1], values_[n - 1] - values_[0]};
}

// Animation.

bool Animation::Start(const unit::Metric& c, Clock::time_point now, float velocity) {
  const auto min = static_cast<float>(c.Dp(unit::Dp(kMinFlingDp)));
  const auto max = static_cast<float>(c.Dp(unit::Dp(kMaxFlingDp)));
  // The bounds come from the metric's dp conversion, so a speed within ±50 dp leaves any running
  // fling unchanged.
  if (-min <= velocity && velocity <= min) return false;
  t0_ = now;
  x_ = 0;
  v0_ = velocity < -max ? -max : (velocity > max ? max : velocity);
  return true;
}

int Animation::Tick(Clock::time_point now) {
  if (v0_ == 0) return 0;
  const double t = Seconds(std::chrono::duration_cast<std::chrono::nanoseconds>(now - t0_).count());
  const auto e = static_cast<float>(std::exp(-static_cast<double>(kDecay) * t));
  const float v = v0_ * e;
  // The integral v0·(1 - e)/kDecay. With v0 = 420, this approaches 100 px; at t = 0.1 s, e ≈ 0.657
  // gives d ≈ 34.3, a step of 34.
  const float d = v / -kDecay - v0_ / -kDecay;
  // Truncating toward zero leaves the fraction in d - x_ for the next tick, for either sign.
  const auto step = static_cast<int>(d - x_);
  x_ += static_cast<float>(step);
  if (-kThresholdVelocity < v && v < kThresholdVelocity) v0_ = 0;
  return step;
}

namespace internal {

Matrix::Matrix(size_t rows, size_t cols) : rows_(rows), cols_(cols) {
  // Dividing avoids overflowing rows·cols.
  if (cols != 0 && rows > kMaxElems / cols) Fatal("matrix too large");
}

size_t Matrix::Index(size_t row, size_t col) const {
  if (row >= rows_) Fatal("row out of range");
  if (col >= cols_) Fatal("col out of range");
  return row * cols_ + col;
}

// A matrix without columns stops here with "col out of range".
std::span<float> Matrix::Row(size_t row) { return {data_.data() + Index(row, 0), cols_}; }
std::span<const float> Matrix::Row(size_t row) const { return {data_.data() + Index(row, 0), cols_}; }

std::optional<QR> DecomposeQR(const Matrix& a) {
  const size_t m = a.Rows();
  const size_t n = a.Cols();
  QR res{Matrix(m, n), Matrix(m, m)};
  for (size_t i = 0; i < m; ++i) {
    std::span<float> qi = res.q.Row(i);
    std::span<const float> ai = a.Row(i);
    for (size_t k = 0; k < n; ++k) qi[k] = ai[k];
    for (size_t j = 0; j < i; ++j) {
      std::span<const float> qj = res.q.Row(j);
      // Projecting the partly reduced qi makes this the modified Gram-Schmidt.
      const float d = Dot(qj, qi);
      for (size_t k = 0; k < n; ++k) qi[k] -= d * qj[k];
    }
    const float norm = std::sqrt(Dot(qi, qi));
    if (norm < 1e-6F) return std::nullopt;
    const float inv = 1 / norm;
    for (size_t k = 0; k < n; ++k) qi[k] *= inv;
    // R(i, i) equals the norm above, which is at least 1e-6.
    for (size_t j = i; j < m; ++j) res.r.Set(i, j, Dot(qi, a.Row(j)));
  }
  return res;
}

std::optional<std::array<float, 3>> PolyFit(std::span<const float> x, std::span<const float> y) {
  if (x.size() != y.size()) Fatal("X and Y lengths differ");
  const size_t n = x.size();
  if (n <= kDegree) return std::nullopt;
  constexpr size_t m = kDegree + 1;
  Matrix a(m, n);
  // Row 0 holds ones, and each later row is the previous one times x.
  for (size_t j = 0; j < n; ++j) a.Set(0, j, 1);
  for (size_t i = 1; i < m; ++i) {
    for (size_t j = 0; j < n; ++j) a.Set(i, j, a.Get(i - 1, j) * x[j]);
  }
  std::optional<QR> qr = DecomposeQR(a);
  if (!qr) return std::nullopt;
  std::array<float, 3> c{};
  // Since a = RᵀQ, the least-squares system becomes R·c = Q·y, solved upward for i = 2, 1, 0.
  for (size_t i = m; i-- > 0;) {
    c[i] = Dot(qr->q.Row(i), y);
    for (size_t j = m - 1; j > i; --j) c[i] -= qr->r.Get(i, j) * c[j];
    c[i] /= qr->r.Get(i, i);
  }
  return c;
}

}  // namespace internal

}  // namespace teglo::fling
