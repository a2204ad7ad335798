// The counting GL table: puts a recorder in front of every slot of a teglo::gl::Functions table,
// so that a test sees exactly which GL calls a step makes, in order and with their arguments
// ("glActiveTexture(0x84c1)"), while every call still reaches the real driver.
//
// One counted table per process at a time (the recorders are plain function pointers and share
// one saved copy of the real entries). Test code only.
#pragma once

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <vector>

#include "teglo/gl/gl.h"

namespace teglo::gputest {

inline std::vector<std::string>& GlCalls() {
  static std::vector<std::string> calls;
  return calls;
}

inline gl::Functions::Entries& RealGl() {
  static gl::Functions::Entries real;
  return real;
}

// Numbers from 256 up in hex (enumerants), smaller ones in decimal, pointers as "p".
template <class T>
std::string GlArg(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return "p";
  } else if constexpr (std::is_floating_point_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_unsigned_v<T>) {
    return v >= 0x100 ? fmt::format("{:#x}", v) : fmt::format("{}", static_cast<unsigned>(v));
  } else {
    auto n = static_cast<long long>(v);
    return n >= 0x100 ? fmt::format("{:#x}", n) : fmt::format("{}", n);
  }
}

template <class... A>
void RecordGl(const char* name, A... args) {
  std::string call = name;
  call += '(';
  bool first = true;
  ((call += (first ? "" : ", ") + GlArg(args), first = false), ...);
  call += ')';
  GlCalls().push_back(std::move(call));
}

// Counts every non-null slot of f from now on.
inline void CountGlCalls(gl::Functions& f) {
  RealGl() = f.e;
  GlCalls().clear();
#define TEGLO_COUNT_SLOT(type, name, ...) \
  if (f.e.name != nullptr) {              \
    f.e.name = [](auto... a) {            \
      RecordGl(#name, a...);              \
      return RealGl().name(a...);         \
    };                                    \
  }
  TEGLO_GL_REQUIRED(TEGLO_COUNT_SLOT)
  TEGLO_GL_OPTIONAL(TEGLO_COUNT_SLOT)
#undef TEGLO_COUNT_SLOT
}

// The calls recorded since the last take.
inline std::vector<std::string> TakeGlCalls() {
  std::vector<std::string> out;
  out.swap(GlCalls());
  return out;
}

}  // namespace teglo::gputest
