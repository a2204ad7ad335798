// The ring of time-stamped samples behind a live chart: a tab adds at most one sample every
// 500 ms (Due, Add) and prunes to the span its chart shows before drawing, so the ring holds
// about as many samples as the chart can plot. Pruning and clearing keep the storage.
//
//   if (graph.Due(now)) graph.Add(now, {now, rate});
//   graph.Prune(now, ChartVisibleDuration(gtx, 1));
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <optional>
#include <vector>

namespace zorvik::ui {

template <class S>
concept TimeStampedSample = requires(const S& s) {
  { s.Timestamp() } -> std::convertible_to<std::chrono::steady_clock::time_point>;
};

template <TimeStampedSample S>
class GraphBuffer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kInterval{500};

  // No sample yet, or at least kInterval since the last one was added.
  bool Due(TimePoint now) const { return !last_ || now - *last_ >= kInterval; }
  void Add(TimePoint now, const S& sample) {
    samples_.push_back(sample);
    last_ = now;
  }
  void Clear() {
    samples_.clear();
    last_.reset();
  }
  // Keeps, in order, the samples stamped strictly after now − visible.
  void Prune(TimePoint now, std::chrono::nanoseconds visible) {
    const TimePoint cutoff = now - visible;
    std::erase_if(samples_, [&](const S& s) { return !(s.Timestamp() > cutoff); });
  }

  const std::vector<S>& Samples() const { return samples_; }
  std::optional<TimePoint> Last() const { return last_; }

 private:
  std::vector<S> samples_;  // oldest first
  std::optional<TimePoint> last_;
};

// One reading of the Mouse tab's rate chart.
struct GraphSample {
  std::chrono::steady_clock::time_point t{};
  double ups = 0;  // updates per second
  std::chrono::steady_clock::time_point Timestamp() const { return t; }
};

}  // namespace zorvik::ui
