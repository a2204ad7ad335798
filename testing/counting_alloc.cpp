/*
 * Replaces every global operator new and delete. Each new goes through Allocate, which raises the
 * calling thread's allocation count and largest-size record before taking memory from malloc or
 * aligned_alloc, and each delete hands the memory to free. Because both counters are thread_local,
 * a thread's figures never include other threads' allocations.
 */
#include "testing/counting_alloc.h"

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace zorvik::testing {
namespace {

thread_local uint64_t allocations = 0;
thread_local std::size_t largest = 0;

void* Allocate(std::size_t n, std::size_t align, bool nothrow) {
  ++allocations;
  // The requested size is recorded before zero is raised to one, so new of size 0 counts as an
  // allocation of size 0.
  if (n > largest) largest = n;
  if (n == 0) n = 1;
  // Plain forms pass align 0 and take the malloc path. Over-aligned requests round the size up to
  // a multiple of the alignment for aligned_alloc, e.g. n = 100 with align 64 gives 128.
  void* p = align <= alignof(std::max_align_t) ? std::malloc(n)
                                               : std::aligned_alloc(align, (n + align - 1) / align * align);
  // The nothrow forms return null on failure, while the others throw bad_alloc.
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}

}  // namespace

uint64_t ThreadAllocations() { return allocations; }

// Returns the record and resets it to zero, so the next reading starts anew.
std::size_t TakeThreadLargestAllocation() { return std::exchange(largest, 0); }

}  // namespace zorvik::testing

using zorvik::testing::Allocate;

void* operator new(std::size_t n) { return Allocate(n, 0, false); }
void* operator new[](std::size_t n) { return Allocate(n, 0, false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0, true); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0, true); }
void* operator new(std::size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<std::size_t>(a), false);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<std::size_t>(a), false);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a), true);
}

// free also releases aligned_alloc's memory, so every delete form is the same single call.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
