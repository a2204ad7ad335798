// Link pacing of one device's streamer: keeps it from sending faster than the device's link
// drains.
//
// The device reports the throughput it observes; those reports make a link-rate estimate. Each
// frame sent is charged to a virtual wire at that rate, and captures are declined while the wire
// is still more than 100 ms busy (never more than 30 in a row). Reports that arrive while the
// streamer is not filling the link cannot lower the estimate, a mild upward probe runs every
// 18 s, and an estimate no report confirmed for 3 s is dropped.
//
// A value type: the streamer keeps one under its mutex and passes the time to every operation.
//
//   pacing.BeginFrame();                       // every frame procedure: not link-limited yet
//   if (pacing.ShouldSkipFrame(now)) ...       // the frame source asks before each capture
//   pacing.ChargeWire(bytes, now);             // a frame was written
//   pacing.ObserveThroughput(report, now);     // LATENCY_REPORT
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/base/clock.h"

namespace zorvik::streamer {

class Pacing {
 public:
  // No estimate can go below this many bytes per second (512 KiB/s).
  static constexpr double kRateFloor = 524288;
  // Captures are declined while more than this is queued on the wire...
  static constexpr Duration kMaxQueued = std::chrono::milliseconds(100);
  // ...but no more than this many in a row.
  static constexpr int kMaxSkips = 30;
  // An estimate no report confirmed for this long is dropped.
  static constexpr Duration kReportTimeout = std::chrono::seconds(3);
  // A probe charges bytes as if the link were 5 % faster for 3 s, every 15 s after the last.
  static constexpr Duration kProbeEvery = std::chrono::seconds(15);
  static constexpr Duration kProbeLength = std::chrono::seconds(3);
  static constexpr double kProbeGain = 1.05;

  // A throughput report from the device, in bytes per second; 0 is ignored.
  void ObserveThroughput(uint32_t bytes_per_second, SteadyTime now);
  // The rate bytes are charged at: 0 without an estimate, 5 % more while probing. Starts and ends
  // probes as their time comes.
  double EffectiveRate(SteadyTime now);
  // Charges a sent frame of n bytes to the virtual wire.
  void ChargeWire(size_t n, SteadyTime now);
  // Whether to decline the coming capture.
  bool ShouldSkipFrame(SteadyTime now);
  // Forgets the link (the device reconnected).
  void Reset();

  // A frame procedure begins: until the streamer is cut short by the link, reports may only
  // confirm or raise the estimate.
  void BeginFrame() { app_limited_ = true; }
  // The link held the streamer back (a budget cut a frame short).
  void LinkLimited() { app_limited_ = false; }

  double Rate() const { return rate_; }
  SteadyTime WireBusyUntil() const { return wire_busy_until_; }
  bool AppLimited() const { return app_limited_; }
  bool Probing() const { return probing_; }
  int ConsecutiveSkips() const { return consec_skips_; }

 private:
  double rate_ = 0;                 // estimated bytes per second; 0 = no estimate, pacing off
  SteadyTime last_rate_report_{};   // zero = never
  SteadyTime wire_busy_until_{};    // zero = never charged
  int consec_skips_ = 0;
  bool app_limited_ = false;
  bool probing_ = false;
  SteadyTime probe_start_{};
  SteadyTime last_probe_end_{};
};

}  // namespace zorvik::streamer
