// Counts heap allocations per thread, for tests that a steady path allocates nothing. Linking
// the object library zorvik_counting_alloc replaces the global operator new and delete of the
// test binary (they still allocate with malloc) and counts every allocation of the calling
// thread.
//
//   zorvik::testing::AllocCounter count;
//   DrawFrame();
//   EXPECT_EQ(count.Allocations(), 0u);
#pragma once

#include <cstdint>

namespace zorvik::testing {

// Allocations through operator new made by the calling thread since the process started.
uint64_t ThreadAllocations();

// Allocations of the calling thread since the counter was made.
class AllocCounter {
 public:
  AllocCounter() : start_(ThreadAllocations()) {}
  uint64_t Allocations() const { return ThreadAllocations() - start_; }

 private:
  uint64_t start_;
};

}  // namespace zorvik::testing
