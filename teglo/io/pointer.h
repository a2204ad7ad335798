// Pointer input: the events of the mouse, of each touch point and of each pen, the filter with
// which a handler asks for them, the grab command, cursors, and the pass-through scope.
//
//   pointer::Filter f{.Target = tag, .Kinds = pointer::Kind::kPress | pointer::Kind::kRelease};
//   pointer::PassStack pass = pointer::PassOp{}.Push(ops);
//   ... input areas that let pointer events through to what lies beneath ...
//   pass.Pop();
//   pointer::Add(ops, pointer::Cursor::kPointer);
//
// A pen event carries its pressure, tilt, rotation and eraser; mouse and touch events leave
// those fields zero. Positions are in window pixels when the platform queues an event and in the
// receiving handler's coordinates when the router delivers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "teglo/f32/f32.h"
#include "teglo/io/bits.h"
#include "teglo/io/key.h"
#include "teglo/io/tag.h"
#include "teglo/op/ops.h"

namespace teglo::io::pointer {

using event::Tag;

// What happened; also a bit set of kinds in filters.
enum class Kind : uint64_t {
  kCancel = 1,
  kPress = 2,
  kRelease = 4,
  kMove = 8,
  kDrag = 16,
  kEnter = 32,
  kLeave = 64,
  kScroll = 128,
};
TEGLO_BIT_SET(Kind)
// The names of the set bits joined by "|" ("Press|Release"); 0 gives "". A bit above kScroll
// stops with "unknown Type".
std::string String(Kind k);

enum class Source : uint8_t { kMouse = 0, kTouch = 1, kPen = 2 };
// "Mouse", "Touch" or "Pen"; any other value stops with "unknown source".
std::string_view String(Source s);

// kGrabbed when the receiving handler holds the pointer alone.
enum class Priority : uint8_t { kShared = 0, kGrabbed = 1 };
// "Shared" or "Grabbed"; any other value stops with "unknown priority".
std::string_view String(Priority p);

// Buttons held down, a bit set.
enum class Buttons : uint8_t {
  kPrimary = 1,
  kSecondary = 2,
  kTertiary = 4,
  kQuaternary = 8,
  kQuinary = 16,
};
TEGLO_BIT_SET(Buttons)
// The constant names of the set bits joined by "|" ("ButtonPrimary|ButtonSecondary"); unknown
// bits follow in hexadecimal.
std::string String(Buttons b);

// Identifies one pointer (a finger, a pen, the mouse) across its events.
using ID = uint16_t;

// Cursor shapes; kDefault also means "none set".
enum class Cursor : uint8_t {
  kDefault = 0,
  kNone,
  kText,
  kVerticalText,
  kPointer,
  kCrosshair,
  kAllScroll,
  kColResize,
  kRowResize,
  kGrab,
  kGrabbing,
  kNotAllowed,
  kWait,
  kProgress,
  kNorthWestResize,
  kNorthEastResize,
  kSouthWestResize,
  kSouthEastResize,
  kNorthSouthResize,
  kEastWestResize,
  kWestResize,
  kEastResize,
  kNorthResize,
  kSouthResize,
  kNorthEastSouthWestResize,
  kNorthWestSouthEastResize,
};
// "Default" … "NorthWestSouthEastResize"; any other value stops with "unknown Type".
std::string_view String(Cursor c);

// The scroll distances a handler can still absorb on one axis, in pixels.
struct ScrollRange {
  int64_t Min = 0;
  int64_t Max = 0;

  // From the smaller Min to the larger Max.
  ScrollRange Union(ScrollRange o) const;
  friend bool operator==(const ScrollRange&, const ScrollRange&) = default;
};

// A pointer event, field by field as the platform reports it.
struct Event {
  pointer::Kind Kind{};
  pointer::Source Source = pointer::Source::kMouse;
  ID PointerID = 0;
  pointer::Priority Priority = pointer::Priority::kShared;
  std::chrono::nanoseconds Time{0};  // the platform's clock
  pointer::Buttons Buttons{};
  f32::Point Position{};
  f32::Point Scroll{};  // of a kScroll event
  key::Modifiers Modifiers{};
  float Pressure = 0;  // 0..1; 0 unless a pen's tip is down
  f32::Point Tilt{};     // degrees on X and Y, each within -90..90
  float Rotation = 0;  // degrees in [0, 360)
  bool Eraser = false;

  friend bool operator==(const Event&, const Event&) = default;
};

// Pointer events of the listed kinds over Target's areas; ScrollX and ScrollY are the scroll
// distances it can take.
struct Filter {
  Tag Target{};
  pointer::Kind Kinds{};
  ScrollRange ScrollX{};
  ScrollRange ScrollY{};
  friend bool operator==(const Filter&, const Filter&) = default;
};

// Gives Tag exclusive use of pointer ID while it is pressed.
struct GrabCmd {
  event::Tag Tag{};
  pointer::ID ID = 0;
};

// Recording: the cursor shape over the current area (operation Cursor: type, shape).
void Add(op::Ops& o, Cursor c);

// A pass-through scope pushed by PassOp; its Pop writes PopPass.
using PassStack = op::PushedStack<op::StackKind::kPass>;

// Handlers recorded until the matching pop let pointer events pass on to what lies beneath them.
struct PassOp {
  [[nodiscard]] PassStack Push(op::Ops& o) const;
};

}  // namespace teglo::io::pointer
