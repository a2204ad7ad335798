/*
 * BoundsCache keeps the last good desktop rectangle and answers Get from it under mu_. Before
 * anything has been stored, Get fetches on the caller's thread. Afterwards, once the box is at
 * least ttl old, Get starts one background std::jthread refresh and still returns the old box at
 * once. Store is the single place where the box, the fetch time, the primed flag and the
 * refreshing flag change, and it changes them together under mu_. The refresh thread handle lives
 * apart, under thread_mu_.
 */
#include "src/screen/bounds_cache.h"

#include "src/logging/log.h"

namespace zorvik::screen {

BoundsCache::BoundsCache(Fetch fetch, Duration ttl, Clock& clock)
    : fetch_(std::move(fetch)), ttl_(ttl), clock_(clock) {}

BoundsCache::~BoundsCache() {
  std::jthread last;
  {
    MutexLock lock(thread_mu_);
    // The thread is taken out under thread_mu_ and joined after that lock is released. The
    // destructor therefore waits for a fetch still in flight before the members go away.
    last = std::move(refresh_);
  }
  if (last.joinable()) last.join();
}

void BoundsCache::Prime() { Store(fetch_()); }

DesktopRect BoundsCache::Get() {
  bool primed = false;
  bool stale = false;
  DesktopRect box;
  {
    MutexLock lock(mu_);
    primed = primed_;
    box = box_;
    // A box is stale only once it is primed and no refresh is pending. The comparison is >=, so
    // with a 2 s ttl an age of exactly 2 s counts as stale.
    stale = primed_ && !refreshing_ && clock_.Now() - fetched_at_ >= ttl_;
  }
  if (!primed) {
    // Callers that race before the first Store each fetch and store. Rereading box_ afterwards
    // returns whichever Store came last.
    Prime();
    MutexLock lock(mu_);
    return box_;
  }
  if (stale) StartRefresh();
  return box;
}

void BoundsCache::StartRefresh() {
  {
    MutexLock lock(mu_);
    if (refreshing_) return;
    refreshing_ = true;
  }
  MutexLock lock(thread_mu_);
  // The previous refresh has stored its result (refreshing_ was clear), so replacing it only
  // waits for its thread to return.
  refresh_ = std::jthread([this] { Store(fetch_()); });
}

void BoundsCache::Store(const DesktopRect& fetched) {
  MutexLock lock(mu_);
  const bool first = !primed_;
  if (fetched.known) {
    const bool changed = !box_.known || box_.x != fetched.x || box_.y != fetched.y || box_.width != fetched.width ||
                         box_.height != fetched.height;
    if (changed) {
      log::Info("screen: desktop bounds updated", {{"x", fetched.x},
                                                   {"y", fetched.y},
                                                   {"w", fetched.width},
                                                   {"h", fetched.height},
                                                   {"first", first}});
    }
    box_ = fetched;
    box_.known = true;
  } else {
    log::Warn("screen: desktop bounds probe failed, keeping previous", {{"have_previous", box_.known},
                                                                       {"prev_x", box_.x},
                                                                       {"prev_y", box_.y},
                                                                       {"prev_w", box_.width},
                                                                       {"prev_h", box_.height},
                                                                       {"first", first}});
  }
  // The time is also set after a failed fetch, so a failure waits a full ttl before the next try.
  fetched_at_ = clock_.Now();
  primed_ = true;
  refreshing_ = false;
}

}  // namespace zorvik::screen
