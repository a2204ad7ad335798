// Bit sets of the input vocabulary (pointer kinds, buttons, modifiers, window actions, semantic
// gestures) are scoped enumerations; TEGLO_BIT_SET gives one the set operators, in its own
// namespace so that argument-dependent lookup finds them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace teglo::io::internal {

// The text form of a bit set: names[i] for each set bit i, joined by sep, then the bits that
// have no name in hexadecimal.
std::string JoinBitNames(uint64_t bits, std::span<const std::string_view> names, std::string_view sep);

}  // namespace teglo::io::internal

#define TEGLO_BIT_SET(T)                                                                        \
  constexpr T operator|(T a, T b) {                                                             \
    return static_cast<T>(static_cast<std::underlying_type_t<T>>(a) |                          \
                          static_cast<std::underlying_type_t<T>>(b));                           \
  }                                                                                             \
  constexpr T operator&(T a, T b) {                                                             \
    return static_cast<T>(static_cast<std::underlying_type_t<T>>(a) &                          \
                          static_cast<std::underlying_type_t<T>>(b));                           \
  }                                                                                             \
  constexpr T operator~(T a) { return static_cast<T>(~static_cast<std::underlying_type_t<T>>(a)); } \
  constexpr T& operator|=(T& a, T b) { return a = a | b; }                                      \
  constexpr T& operator&=(T& a, T b) { return a = a & b; }                                      \
  /* True when any bit of b is in a. */                                                         \
  constexpr bool Any(T a, T b) { return static_cast<std::underlying_type_t<T>>(a & b) != 0; }  \
  /* True when every bit of b is in a. */                                                       \
  constexpr bool Contain(T a, T b) { return (a & b) == b; }
