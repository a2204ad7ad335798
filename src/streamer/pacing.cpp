#include "src/streamer/pacing.h"

#include <algorithm>
#include <chrono>

#include "src/logging/log.h"

namespace zorvik::streamer {

void Pacing::ObserveThroughput(uint32_t bytes_per_second, SteadyTime now) {
  if (bytes_per_second == 0) return;
  const double r = bytes_per_second;
  if (rate_ > 0) {
    // While the streamer did not fill the link, a lower report says only how little it sent.
    if (!(app_limited_ && rate_ > r)) rate_ = std::max(0.75 * rate_ + 0.25 * r, kRateFloor);
    last_rate_report_ = now;
    return;
  }
  if (app_limited_) return;  // such a report says nothing about the link
  rate_ = std::max(r, kRateFloor);
  last_rate_report_ = now;
  last_probe_end_ = now;  // no probe during the first 15 s of an estimate
}

double Pacing::EffectiveRate(SteadyTime now) {
  if (rate_ <= 0) return 0;
  if (probing_ && now - probe_start_ >= kProbeLength) {
    probing_ = false;
    last_probe_end_ = now;
  }
  if (!probing_ && now - last_probe_end_ >= kProbeEvery) {
    probing_ = true;
    probe_start_ = now;
  }
  return probing_ ? kProbeGain * rate_ : rate_;
}

void Pacing::ChargeWire(size_t n, SteadyTime now) {
  const double e = EffectiveRate(now);
  if (e <= 0 || n == 0) return;
  wire_busy_until_ = std::max(wire_busy_until_, now);
  wire_busy_until_ += Duration(static_cast<Duration::rep>(static_cast<double>(n) * 1e9 / e));
}

bool Pacing::ShouldSkipFrame(SteadyTime now) {
  if (rate_ <= 0) return false;
  if (last_rate_report_ != SteadyTime{} && now - last_rate_report_ > kReportTimeout) {
    rate_ = 0;
    consec_skips_ = 0;
    return false;
  }
  const Duration queued = wire_busy_until_ - now;
  if (wire_busy_until_ == SteadyTime{} || queued <= kMaxQueued) {
    consec_skips_ = 0;
    return false;
  }
  if (consec_skips_ < kMaxSkips) {
    app_limited_ = false;
    ++consec_skips_;
    return true;
  }
  log::Debug("streamer: forcing frame after consecutive skips",
             {{"skips", consec_skips_},
              {"rate_bps", static_cast<int64_t>(rate_)},
              {"queued_ms", std::chrono::duration_cast<std::chrono::milliseconds>(queued).count()}});
  consec_skips_ = 0;
  return false;
}

void Pacing::Reset() {
  *this = Pacing();
  app_limited_ = true;
}

}  // namespace zorvik::streamer
