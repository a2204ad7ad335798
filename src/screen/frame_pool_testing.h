// Test-only access to a FramePool's inside: the hook between a buffer's copy and its
// publication, and the slots' bookkeeping.
#pragma once

#include <functional>
#include <utility>

#include "src/screen/frame_pool.h"

namespace zorvik::screen {

class FramePoolTesting {
 public:
  // Runs fn on the writer's thread after each copy, just before the frame is published. Set it
  // before the writer runs.
  static void SetBeforePublish(FramePool& pool, std::function<void()> fn) { pool.before_publish_ = std::move(fn); }
  static int InUse(const FramePool& pool, int slot) {
    std::lock_guard lock(pool.mu_);
    return pool.slots_[slot].in_use;
  }
  // The slot's pixels (its capacity's worth), for comparing slots byte for byte.
  static const uint8_t* SlotData(const FramePool& pool, int slot) { return pool.slots_[slot].data.get(); }
  static int Front(const FramePool& pool) {
    std::lock_guard lock(pool.mu_);
    return pool.front_;
  }
};

}  // namespace zorvik::screen
