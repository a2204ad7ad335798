// Byte views of typed lists: the renderer hands fixed vertex and index lists to the GPU as
// bytes, and reads byte buffers back as 32-bit words.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "teglo/base/fatal.h"

namespace teglo::f32 {

// The bytes of a list's storage: element size × length bytes from its first element.
template <class T>
requires std::is_trivially_copyable_v<T> std::span<const uint8_t> Slice(std::span<const T> list) {
  return {reinterpret_cast<const uint8_t*>(list.data()), list.size_bytes()};
}

// The same storage seen as 32-bit words (length divided by 4). The bytes must be 4-aligned.
inline std::span<const uint32_t> Uint32(std::span<const uint8_t> bytes) {
  if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(uint32_t) != 0) Fatal("unaligned 32-bit view");
  return {reinterpret_cast<const uint32_t*>(bytes.data()), bytes.size() / 4};
}

}  // namespace teglo::f32
