/*
 * Turns the pointer enums into text and records the cursor and pass-through operations into an
 * op::Ops list. Bit sets are named through internal::JoinBitNames from tables ordered by bit.
 * Plain enums are named by switch or by index, and a value outside them stops through Fatal.
 * PassOp::Push opens a kPass stack whose PassStack must be popped in nesting order.
 */
#include "teglo/io/pointer.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "teglo/base/fatal.h"
#include "teglo/io/op_write.h"

namespace teglo::io::pointer {

namespace {

// Name i belongs to bit 1 << i of Kind, so the order must follow the enum's bit values.
constexpr std::string_view kKindNames[] = {"Cancel", "Press", "Release", "Move",
                                           "Drag",   "Enter", "Leave",   "Scroll"};

constexpr std::string_view kButtonNames[] = {"ButtonPrimary", "ButtonSecondary", "ButtonTertiary",
                                             "ButtonQuaternary", "ButtonQuinary"};

constexpr std::string_view kCursorNames[] = {
    "Default",          "None",
    "Text",             "VerticalText",
    "Pointer",          "Crosshair",
    "AllScroll",        "ColResize",
    "RowResize",        "Grab",
    "Grabbing",         "NotAllowed",
    "Wait",             "Progress",
    "NorthWestResize",  "NorthEastResize",
    "SouthWestResize",  "SouthEastResize",
    "NorthSouthResize", "EastWestResize",
    "WestResize",       "EastResize",
    "NorthResize",      "SouthResize",
    "NorthEastSouthWestResize", "NorthWestSouthEastResize",
};

}  // namespace

std::string String(Kind k) {
  uint64_t v = static_cast<uint64_t>(k);
  // Any bit at or above the table's size of 8 stops: 255 passes, while 256 shifts down to 1 and
  // fails.
  if (v >> std::size(kKindNames) != 0) Fatal("unknown Type");
  return internal::JoinBitNames(v, kKindNames, "|");
}

std::string_view String(Source s) {
  switch (s) {
    case Source::kMouse:
      return "Mouse";
    case Source::kTouch:
      return "Touch";
    case Source::kPen:
      return "Pen";
  }
  Fatal("unknown source");
}

std::string_view String(Priority p) {
  switch (p) {
    case Priority::kShared:
      return "Shared";
    case Priority::kGrabbed:
      return "Grabbed";
  }
  Fatal("unknown priority");
}

std::string String(Buttons b) {
  return internal::JoinBitNames(static_cast<uint8_t>(b), kButtonNames, "|");
}

std::string_view String(Cursor c) {
  size_t i = static_cast<uint8_t>(c);
  // Only indices 0..25 have names; 26 and above stop, so a new Cursor needs its name appended here
  // in enum order.
  if (i >= std::size(kCursorNames)) Fatal("unknown Type");
  return kCursorNames[i];
}

// Takes the outer bounds, so any gap is covered: {-5, 10} with {-20, 3} gives {-20, 10} whichever
// operand comes first.
ScrollRange ScrollRange::Union(ScrollRange o) const {
  return {std::min(Min, o.Min), std::max(Max, o.Max)};
}

void Add(op::Ops& o, Cursor c) {
  internal::WriteByteOp(o, op::OpType::kCursor, static_cast<uint8_t>(c));
}

// The kPass type byte is written before PushOp registers the scope; the returned PassStack's Pop
// writes the matching pop, and discarding it leaves the stack unbalanced.
PassStack PassOp::Push(op::Ops& o) const {
  o.Write(op::kTypePassLen)[0] = static_cast<uint8_t>(op::OpType::kPass);
  return PassStack(o, o.PushOp(op::StackKind::kPass));
}

}  // namespace teglo::io::pointer
