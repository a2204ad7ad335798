// Splits a loop over image rows across a few threads. Capture and streaming call it on every
// frame, so it runs on a pool created once and allocates nothing per call:
//
//   parallel::Rows(height, [&](int lo, int hi) { for (int y = lo; y < hi; ++y) ConvertRow(y); });
//
// The function is called on disjoint ranges [lo, hi) that together cover [0, n) exactly once,
// possibly at the same time from several threads; Rows returns when every call has returned.
// The calling thread works bands itself, so calls from several threads, or from inside a Rows
// function, never wait for one another's bands.
#pragma once

#include <type_traits>
#include <utility>

namespace zorvik::parallel {

inline constexpr int kMaxWorkers = 8;
inline constexpr int kMinRowsPerWorker = 64;
inline constexpr int kBandsPerWorker = 4;

// A non-owning reference to a callable, so a call never allocates for its function.
class RowFn {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, RowFn> && std::is_invocable_v<F&, int, int>)
      RowFn(F&& f)  // NOLINT: implicit on purpose; the callable must outlive the call
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, int lo, int hi) { (*static_cast<std::remove_reference_t<F>*>(o))(lo, hi); }) {}
  void operator()(int lo, int hi) const { call_(obj_, lo, hi); }

 private:
  void* obj_;
  void (*call_)(void*, int, int);
};

// How a call of n rows is split for a given processor count: workers (the calling thread
// included) and rows per band. workers < 2 means one call (0, n) on the calling thread.
struct Plan {
  int workers;
  int band;
};
Plan PlanFor(int n, int processors);

void Rows(int n, RowFn fn);

// The processor count Rows plans with: counted once at process start (the CPUs this process may
// run on). Tests replace it (parallel_testing.h).
int Processors();

}  // namespace zorvik::parallel
