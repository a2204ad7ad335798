// A bounded first-in-first-out hand-over between threads: the C++ form of a channel.
// Push waits while the queue is full, TryPush never waits, Pop waits while it is empty (up to a
// deadline or a stop request), and Close lets takers drain what is queued before they see kClosed.
// A capacity of 0 makes every hand-over a rendezvous: a push completes only into a waiting taker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "src/base/clock.h"
#include "src/base/error.h"

namespace zorvik {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room; false when the queue was closed (or stop was requested) first.
  bool Push(T value, std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, st, [&] { return closed_ || HasRoom(); })) return false;
    if (closed_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Never waits; false when full or closed.
  bool TryPush(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || !HasRoom()) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // The next value; kClosed once closed and drained, kCanceled when stop was requested.
  Result<T> Pop(std::stop_token st = {}) { return PopUntil(std::nullopt, st); }

  // Like Pop, ending with kTimeout at `deadline` (steady clock).
  Result<T> PopUntil(std::optional<SteadyTime> deadline, std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    ++takers_;
    cv_.notify_all();  // a rendezvous pusher may now hand over
    auto ready = [&] { return closed_ || !items_.empty(); };
    bool ok = deadline ? cv_.wait_until(lock, st, *deadline, ready) : cv_.wait(lock, st, ready);
    --takers_;
    if (!items_.empty()) {
      T v = std::move(items_.front());
      items_.pop_front();
      cv_.notify_all();
      return v;
    }
    if (closed_) return std::unexpected(Error(kClosed));
    if (!ok && st.stop_requested()) return std::unexpected(Error(kCanceled));
    return std::unexpected(Error(kTimeout));
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  bool HasRoom() const {
    if (capacity_ == 0) return items_.size() < takers_;
    return items_.size() < capacity_;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  size_t takers_ = 0;
  bool closed_ = false;
};

}  // namespace zorvik
