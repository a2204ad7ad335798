#include "testing/device_sim/kept_alive.h"

#include <algorithm>
#include <utility>

#include "testing/device_sim/wire.h"

namespace zorvik::device_sim {
namespace {

// The longest a receive holds the simulator at once, so a ping that comes due meanwhile goes out
// at most this late.
constexpr Duration kReceiveSlice = std::chrono::milliseconds(100);

}  // namespace

KeptAlive::KeptAlive(std::unique_ptr<DeviceSim> sim, Duration interval)
    : sim_(std::move(sim)),
      interval_(interval),
      last_sent_(std::chrono::steady_clock::now()),
      pinger_([this](std::stop_token st) { Run(std::move(st)); }) {}

void KeptAlive::Run(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    const SteadyTime due = last_sent_ + interval_;
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lock, st, due, [] { return false; });
      continue;
    }
    // A session the server has ended shows in the test's own steps; the pings just go on.
    (void)sim_->Send(wire::Ping(kKeepAliveStamp | ++pings_));
    last_sent_ = std::chrono::steady_clock::now();
  }
}

Status KeptAlive::Send(std::span<const uint8_t> message) {
  std::lock_guard lock(mu_);
  Status sent = sim_->Send(message);
  last_sent_ = std::chrono::steady_clock::now();
  return sent;
}

void KeptAlive::CloseDtls(bool notify) {
  pinger_ = std::jthread();  // stops and joins the pings
  std::lock_guard lock(mu_);
  sim_->CloseDtls(notify);
}

Result<std::vector<uint8_t>> KeptAlive::Receive(Duration limit) {
  const SteadyTime until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const Duration left = std::max<Duration>(until - std::chrono::steady_clock::now(), Duration::zero());
    Result<std::vector<uint8_t>> m = [&] {
      std::lock_guard lock(mu_);
      return sim_->Receive(std::min(left, kReceiveSlice));
    }();
    if (m) {
      if (wire::IsPong(*m) && (wire::ParsePong(*m) & kKeepAliveStamp) != 0) continue;
      return m;
    }
    if (!m.error().Is(kTimeout) || left <= kReceiveSlice) return m;
  }
}

}  // namespace zorvik::device_sim
