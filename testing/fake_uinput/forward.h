// The datagram the fake_uinput shim sends for every accepted write when forwarding is on
// (ZORVIK_FAKE_UINPUT_FORWARD, or zorvik_fake_uinput_forward at run time): what a reader needs to
// play the events on a display server as the kernel's input stack would, without asking the
// shim anything else. Each datagram is stateless: it repeats what its device announced.
//
//   ForwardHeader, then `count` input_event records of 24 bytes, exactly as written.
#pragma once

#include <cstdint>

namespace zorvik::testing {

inline constexpr uint32_t kForwardMagic = 0x3146555a;  // "ZUF1" little-endian

// What the device announced that tells a pointer from other devices.
inline constexpr uint32_t kForwardHasAbsXY = 1u << 0;   // ABS_X and ABS_Y
inline constexpr uint32_t kForwardHasRelXY = 1u << 1;   // REL_X and REL_Y
inline constexpr uint32_t kForwardHasBtnLeft = 1u << 2;
inline constexpr uint32_t kForwardHasBtnTouch = 1u << 3;
inline constexpr uint32_t kForwardHasToolPen = 1u << 4;

struct ForwardHeader {
  uint32_t magic = kForwardMagic;
  int32_t device = 0;       // the device's number, by order of opens from 1
  int64_t written_ns = 0;   // CLOCK_MONOTONIC when the shim took the write
  uint32_t caps = 0;        // kForwardHas* bits
  int32_t abs_x_min = 0, abs_x_max = 0;
  int32_t abs_y_min = 0, abs_y_max = 0;
  uint32_t count = 0;       // events that follow
  char name[80] = {};       // the device's name, NUL-terminated
};
static_assert(sizeof(ForwardHeader) == 120);

// Events per datagram at most; a longer write is forwarded in pieces of this many.
inline constexpr uint32_t kForwardMaxEvents = 64;

}  // namespace zorvik::testing
