// Frees the heap blocks a third-party library allocated inside a watched call and lost, once
// every object of that library the input made has been released.
//
// Why a fuzz target wants this: libFuzzer compares the number of mallocs and frees of each input,
// and when an input leaves more blocks than it freed, it runs the input again and then scans the
// whole heap for leaks. A library that leaks on some broken inputs (xkbcommon 1.5 loses parts of
// its parse tree on some keymaps it refuses) makes those inputs pay for that scan, which the
// sanitizer then answers from its suppression list (testing/lsan.supp names the whole module),
// and the lost blocks pile up and make every later scan slower.
//
// Only blocks that are suppressed anyway are swept: allocated inside the watched call, still
// allocated once the library's objects are gone, and with the library's module on the allocation
// stack the sanitizer recorded, which is what the suppression matches. Freeing them hides nothing
// the scan could report; a leak of our own code, or one whose stack does not show the library,
// still unbalances its input and is still scanned for. A block the library still used would be
// caught as a use after free; xkbcommon keeps no state outside its context and keymap objects.
//
// Needs the sanitizer allocator's hooks: built only into the fuzz targets.
#pragma once

#include <dlfcn.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The sweep's own bookkeeping runs on every malloc and free: kept out of the coverage the fuzzer
// steers by, where it would only add noise and time, and out of the address checks (its table
// is indexed through a mask and never read out of bounds).
#define ZORVIK_SWEEP_UNWATCHED __attribute__((no_sanitize("coverage", "address")))

namespace zorvik::fuzzcheck {

class OrphanSweep {
 public:
  // Installs the allocator hooks once per process; false when the allocator has no room for them.
  // module is the part of the library's file name the leak suppression names, such as
  // "libxkbcommon.so"; it must outlive the process's use of the sweep.
  static bool Install(const char* module) {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    owner_ = true;
    module_ = module;
    return installed;
  }

  // Blocks allocated on the installing thread while a Watch lives are recorded.
  class Watch {
   public:
    Watch() { watching_ = owner_; }
    ~Watch() { watching_ = false; }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
  };

  // Frees every recorded block that is still allocated and forgets them all. Call only when the
  // library holds nothing any more that it made inside a Watch (its objects are all released).
  ZORVIK_SWEEP_UNWATCHED static void Sweep() {
    if (used_ == 0) return;
    // Copied out first: free() runs the hooks, which edit the table.
    size_t n = 0;
    for (size_t k = 0; k < used_; ++k) {
      uintptr_t& slot = table_[filled_[k]];
      if (slot != kGone) orphans_[n++] = slot;
      slot = kEmpty;
    }
    used_ = 0;
    for (size_t i = 0; i < n; ++i) {
      void* block = reinterpret_cast<void*>(orphans_[i]);
      if (AllocatedByModule(block)) std::free(block);
    }
  }

 private:
  // Open addressing over a fixed table: the hooks run inside malloc and free and must not
  // allocate. Recording stops at half the table (a keymap of the largest size the corpus holds
  // makes about 13,000 blocks); a block not recorded is simply not swept, and its input is
  // scanned as before.
  static constexpr int kSlotBits = 16;
  static constexpr size_t kSlots = size_t{1} << kSlotBits;
  static constexpr size_t kMaxUsed = kSlots / 2;
  static constexpr uintptr_t kEmpty = 0;
  static constexpr uintptr_t kGone = 1;

  // Whether the allocation stack the sanitizer keeps for the block passes through the module.
  static bool AllocatedByModule(void* block) {
    std::array<void*, 64> trace{};
    int thread = 0;
    const size_t frames = __asan_get_alloc_stack(block, trace.data(), trace.size(), &thread);
    for (size_t i = 0; i < frames; ++i) {
      Dl_info info{};
      // A return address: the call itself is the byte before it.
      const auto* pc = static_cast<const char*>(trace[i]) - 1;
      if (dladdr(pc, &info) != 0 && info.dli_fname != nullptr &&
          std::strstr(info.dli_fname, module_) != nullptr) {
        return true;
      }
    }
    return false;
  }

  ZORVIK_SWEEP_UNWATCHED static size_t Home(uintptr_t p) {
    return ((p >> 4) * 0x9E3779B97F4A7C15u) >> (64 - kSlotBits);
  }

  ZORVIK_SWEEP_UNWATCHED static void OnMalloc(const volatile void* ptr, size_t) {
    if (!watching_ || ptr == nullptr || used_ >= kMaxUsed) return;
    const auto p = reinterpret_cast<uintptr_t>(ptr);
    for (size_t i = Home(p);; i = (i + 1) & (kSlots - 1)) {
      if (table_[i] == kEmpty) {
        table_[i] = p;
        filled_[used_++] = static_cast<uint32_t>(i);
        return;
      }
    }
  }

  ZORVIK_SWEEP_UNWATCHED static void OnFree(const volatile void* ptr) {
    // Other threads (the fuzzer's own) never touch the table: the watched library runs on the
    // installing thread only.
    if (!owner_ || used_ == 0 || ptr == nullptr) return;
    const auto p = reinterpret_cast<uintptr_t>(ptr);
    for (size_t i = Home(p);; i = (i + 1) & (kSlots - 1)) {
      if (table_[i] == kEmpty) return;
      if (table_[i] == p) {
        // A tombstone keeps later blocks of the same probe chain findable; it counts as used
        // until the sweep clears the table.
        table_[i] = kGone;
        return;
      }
    }
  }

  static inline thread_local bool owner_ = false;
  static inline thread_local bool watching_ = false;
  static inline const char* module_ = "";
  static inline size_t used_ = 0;
  // Plain arrays: the hooks leave out the checks, and std::array's accessors, which keep them,
  // would not be inlined into the hooks but called on every malloc and free.
  static inline uintptr_t table_[kSlots] = {};
  // The slots filled since the last sweep, so a sweep visits only those.
  static inline uint32_t filled_[kMaxUsed] = {};
  static inline uintptr_t orphans_[kMaxUsed] = {};
};

}  // namespace zorvik::fuzzcheck

#undef ZORVIK_SWEEP_UNWATCHED
