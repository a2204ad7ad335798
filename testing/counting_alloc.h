// Counts heap allocations per thread, for tests that a steady path allocates nothing (or nothing
// large). Linking the object library zorvik_counting_alloc replaces the global operator new and
// delete of the test binary (they still allocate with malloc) and counts every allocation of the
// calling thread.
//
//   zorvik::testing::AllocCounter count;
//   DrawFrame();
//   EXPECT_EQ(count.Allocations(), 0u);
//   EXPECT_LT(count.Largest(), 1u << 20);
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvik::testing {

// Allocations through operator new made by the calling thread since the process started.
uint64_t ThreadAllocations();

// The size of the calling thread's largest allocation since the last call, which starts anew.
std::size_t TakeThreadLargestAllocation();

// Allocations of the calling thread since the counter was made.
class AllocCounter {
 public:
  AllocCounter() : start_(ThreadAllocations()) { TakeThreadLargestAllocation(); }
  uint64_t Allocations() const { return ThreadAllocations() - start_; }
  // The largest single allocation since the counter was made (or Largest was last asked).
  std::size_t Largest() const { return TakeThreadLargestAllocation(); }

 private:
  uint64_t start_;
};

}  // namespace zorvik::testing
