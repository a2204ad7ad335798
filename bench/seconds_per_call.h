// The same-run roofs of the ratio benchmarks: the time of one call of a case or of its roof.
#pragma once

#include <algorithm>
#include <chrono>

namespace zorvik::bench {

// Seconds per call of fn: the best of a few batches, so a busy neighbour on the machine inflates
// neither the case nor its roof.
template <class F>
double SecondsPerCall(F&& fn, int calls = 10, int batches = 5) {
  fn();
  double best = 1e9;
  for (int b = 0; b < batches; ++b) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls);
  }
  return best;
}

}  // namespace zorvik::bench
