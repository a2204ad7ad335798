// The desktop's bounding box, kept fresh without making capture wait: the first use fetches it
// at once; afterwards a box older than the time-to-live is answered as it is while one
// background refresh fetches the next. A failed fetch keeps the last good box.
//
//   BoundsCache cache([conn] { return DesktopBoundingBoxOn(conn); }, std::chrono::seconds(2), RealClock());
//   cache.Prime();
//   DesktopRect box = cache.Get();   // never waits after the first use
#pragma once

#include <functional>
#include <thread>

#include "src/base/clock.h"
#include "src/base/mutex.h"
#include "src/screen/screen.h"

namespace zorvik::screen {

class BoundsCache {
 public:
  // fetch gives a box whose `known` says whether it was learned.
  using Fetch = std::function<DesktopRect()>;
  BoundsCache(Fetch fetch, Duration ttl, Clock& clock);
  // Waits for a refresh under way: none outlives the cache.
  ~BoundsCache();
  BoundsCache(const BoundsCache&) = delete;
  BoundsCache& operator=(const BoundsCache&) = delete;

  // Fetches once, on the caller's thread, and stores the result.
  void Prime();
  // The last good box (not known before the first success). Fetches on the caller's thread only
  // on the very first use; a stale box starts one background refresh and is answered at once.
  DesktopRect Get();

 private:
  void Store(const DesktopRect& fetched);
  void StartRefresh();

  const Fetch fetch_;
  const Duration ttl_;
  Clock& clock_;

  Mutex mu_;
  DesktopRect box_ ZORVIK_GUARDED_BY(mu_);  // known: a good box is held
  bool primed_ ZORVIK_GUARDED_BY(mu_) = false;
  SteadyTime fetched_at_ ZORVIK_GUARDED_BY(mu_);
  bool refreshing_ ZORVIK_GUARDED_BY(mu_) = false;

  Mutex thread_mu_;
  std::jthread refresh_ ZORVIK_GUARDED_BY(thread_mu_);
};

}  // namespace zorvik::screen
