/*
 * Owns one heap byte array with a size and a capacity, and tags each allocation with a
 * process-wide id so that two allocations count as different even at the same address. Every
 * buffer without memory has id 0. Moves hand over the memory and the id and zero the source.
 */
#include <algorithm>
#include <atomic>
#include <cstring>

#include "src/screen/screen.h"

namespace zorvik::screen {
namespace {

// Ids start at 1: 0 is the buffer without memory.
uint64_t NextId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

PixelBuffer::PixelBuffer(size_t n) {
  if (n == 0) return;
  // The array form of make_unique value-initializes, so fresh bytes are zero; Resize relies on
  // this for the tail it adds.
  mem_ = std::make_unique<uint8_t[]>(n);
  size_ = n;
  capacity_ = n;
  id_ = NextId();
}

PixelBuffer PixelBuffer::CopyOf(std::span<const uint8_t> bytes) {
  PixelBuffer b(bytes.size());
  if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
  return b;
}

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : mem_(std::move(other.mem_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      id_(std::exchange(other.id_, 0)) {}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
  if (this != &other) {
    mem_ = std::move(other.mem_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void PixelBuffer::Resize(size_t n) {
  // Within capacity only size_ changes: memory and id stay, and bytes past the old size keep
  // whatever they held before.
  if (n <= capacity_) {
    size_ = n;
    return;
  }
  PixelBuffer grown(n);
  // Only size_ bytes are copied: after Resize(10) on a 100-byte buffer, Resize(101) keeps 10 bytes
  // and zeroes the other 91.
  if (size_ > 0) std::memcpy(grown.data(), data(), size_);
  *this = std::move(grown);
}

void PixelBuffer::Reset() { *this = PixelBuffer(); }

}  // namespace zorvik::screen
