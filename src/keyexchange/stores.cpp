// The PSK store, the rate limiters and the address vouch.
#include <algorithm>

#include "src/keyexchange/keyexchange.h"

namespace zorvik::keyexchange {

namespace {

// Converts a steady-clock span to fractional seconds so token refills can be scaled by a
// per-second rate.
double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// ---- Ticker ----

namespace internal {

Ticker::Ticker(Duration interval, std::function<void()> tick) {
  ZORVIK_CHECK(interval > Duration::zero(), "a ticker needs a positive interval");
  // The tick callable runs on its own thread, and the lambda captures this, so the owner must
  // outlive the thread or stop it first.
  thread_ = std::jthread([this, interval, tick = std::move(tick)](std::stop_token st) {
    std::unique_lock lock(mu_);
    for (;;) {
      // Nothing but a stop request ends the wait early.
      cv_.wait_for(lock, st, interval, [] { return false; });
      if (st.stop_requested()) return;
      // The lock is released while tick runs, so a long tick does not hold mu_, and a stop request
      // stays visible to the next wait.
      lock.unlock();
      tick();
      lock.lock();
    }
  });
}

void Ticker::Stop() {
  // call_once makes repeated Stop calls no-ops; the join is skipped when a tick itself calls Stop,
  // since a thread cannot join itself.
  std::call_once(stop_once_, [&] {
    thread_.request_stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  });
}

}  // namespace internal

// ---- SessionStore ----

SessionStore::SessionStore(Clock& clock, Duration ttl, Duration cleanup_interval)
    : clock_(clock), ttl_(ttl), sweeper_(cleanup_interval, [this] { Sweep(); }) {}

void SessionStore::Store(std::string_view device_id, crypto::Bytes psk) {
  ZORVIK_CHECK(psk.size() == kPskSize, "a session PSK is 32 bytes");
  // The expiry is read from the clock before taking the lock, so time spent waiting for writers
  // does not shorten the TTL.
  const SteadyTime expiry = clock_.Now() + ttl_;
  std::unique_lock lock(mu_);
  auto it = entries_.find(device_id);
  // Storing again for the same device overwrites the PSK and resets the expiry in place, so each
  // device keeps at most one entry.
  if (it == entries_.end()) it = entries_.emplace(std::string(device_id), Entry{}).first;
  it->second.psk.Assign(psk);
  it->second.expiry = expiry;
}

std::optional<Psk> SessionStore::Peek(std::string_view device_id) const {
  const SteadyTime now = clock_.Now();
  std::shared_lock lock(mu_);
  auto it = entries_.find(device_id);
  // Expiry is inclusive: with a 30 s TTL, a Peek at exactly 30 s still returns the key, and one at
  // 30 s + 1 ns does not.
  if (it == entries_.end() || now > it->second.expiry) return std::nullopt;
  return it->second.psk;
}

void SessionStore::Delete(std::string_view device_id) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(device_id); it != entries_.end()) entries_.erase(it);
}

void SessionStore::Stop() { sweeper_.Stop(); }

void SessionStore::Sweep() {
  const SteadyTime now = clock_.Now();
  std::unique_lock lock(mu_);
  // Only entries strictly past expiry are erased, which agrees with Peek's inclusive bound.
  std::erase_if(entries_, [&](const auto& e) { return e.second.expiry < now; });
}

size_t SessionStore::Len() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

// ---- RateLimiter ----

RateLimiter::RateLimiter(int capacity, double refill_rate, Duration stale_after, Clock& clock)
    : clock_(clock),
      capacity_(capacity),
      refill_rate_(refill_rate),
      stale_after_(stale_after),
      collector_(stale_after / 2, [this] { Collect(); }) {}

bool RateLimiter::Allow(std::string_view key) {
  const SteadyTime now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // At the cap any one bucket makes room; which one does not matter to an attacker who
    // cannot choose it, and the newcomer gets a full bucket either way.
    if (buckets_.size() >= kMaxBuckets) buckets_.erase(buckets_.begin());
    // A new key starts with a full bucket of capacity_ tokens.
    it = buckets_.emplace(std::string(key), Bucket{capacity_, now, now}).first;
  }
  Bucket& b = it->second;
  // Refill is proportional to elapsed time and capped at capacity. At 5 per second, 200 ms adds
  // exactly one token, while 199 ms leaves an empty bucket below 1.
  b.tokens = std::min(capacity_, b.tokens + Seconds(now - b.last_time) * refill_rate_);
  b.last_time = now;
  // last_seen is updated even when the request is refused, so a host that keeps sending is never
  // collected and never gets a fresh, full bucket.
  b.last_seen = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void RateLimiter::Stop() { collector_.Stop(); }

void RateLimiter::Collect() {
  const SteadyTime now = clock_.Now();
  std::lock_guard lock(mu_);
  // A bucket is dropped once the time since it was last seen reaches stale_after. With the
  // collector ticking every stale_after / 2, removal lags by at most half a period.
  std::erase_if(buckets_, [&](const auto& e) { return now - e.second.last_seen >= stale_after_; });
}

size_t RateLimiter::Len() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

// ---- AggregateLimiter ----

AggregateLimiter::AggregateLimiter(int capacity, double refill_rate, Clock& clock)
    : clock_(clock),
      capacity_(capacity),
      refill_rate_(refill_rate),
      tokens_(capacity),
      last_time_(clock.Now()) {}

bool AggregateLimiter::Allow() {
  const SteadyTime now = clock_.Now();
  std::lock_guard lock(mu_);
  // One shared bucket for every source, refilled by the same formula as the per-host buckets.
  tokens_ = std::min(capacity_, tokens_ + Seconds(now - last_time_) * refill_rate_);
  last_time_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

// ---- AddressVouch ----

AddressVouch::AddressVouch(Duration ttl, Clock& clock) : clock_(clock), ttl_(ttl) {}

void AddressVouch::Add(const net::UdpAddr& addr) {
  const std::string key = addr.HostText();
  if (key.empty()) return;
  const SteadyTime now = clock_.Now();
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e.second < now; });
  auto it = entries_.find(key);
  // Eviction happens only for a new key at the cap. It drops the entry that expires earliest, and
  // re-adding a present host just extends its expiry.
  if (it == entries_.end() && entries_.size() >= kMaxVouchedSources) {
    auto earliest = entries_.begin();
    for (auto e = entries_.begin(); e != entries_.end(); ++e) {
      if (e->second < earliest->second) earliest = e;
    }
    entries_.erase(earliest);
  }
  entries_[key] = now + ttl_;
}

bool AddressVouch::Vouched(const net::UdpAddr& addr) const {
  const std::string key = addr.HostText();
  if (key.empty()) return false;
  const SteadyTime now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // Unlike the session store, the expiry is exclusive: at exactly now + ttl the host is no longer
  // vouched.
  return it != entries_.end() && now < it->second;
}

size_t AddressVouch::Len() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zorvik::keyexchange
