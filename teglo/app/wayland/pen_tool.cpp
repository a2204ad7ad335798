/*
 * Keeps one tablet tool's state between the compositor's tool frames and turns each frame into
 * toolkit pen events. The setters store the protocol's values in the toolkit's ranges and mark the
 * tool changed. Frame compares the buttons the current state wants with the buttons last reported
 * in btns, then emits the releases, presses or one move that close the gap. ClearStay resets the
 * per-stay state when the tool leaves proximity or is removed.
 */
#include "teglo/app/wayland/pen_tool.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace teglo::app::wayland {

namespace pointer = io::pointer;

namespace {
// Both button loops in Frame walk this order, so several releases or presses in one frame always
// come out Primary, Secondary, Tertiary.
constexpr std::array<pointer::Buttons, 3> kPenButtons{
    pointer::Buttons::kPrimary, pointer::Buttons::kSecondary, pointer::Buttons::kTertiary};
}  // namespace

void PenTool::SetPressure(uint32_t p) {
  // The axis runs 0..65535, so 32768 gives about 0.5; the min only bites for values above 65535.
  pressure = std::min(static_cast<float>(p) / 65535.f, 1.f);
  changed = true;
}

void PenTool::SetTilt(float x, float y) {
  tilt = {std::clamp(x, -90.f, 90.f), std::clamp(y, -90.f, 90.f)};
  changed = true;
}

void PenTool::SetRotation(float degrees) {
  // fmod keeps the sign of its input, so -30 gives -30 and then 330. A tiny negative plus 360 can
  // round to exactly 360 in double, which the next check folds to 0.
  double r = std::fmod(static_cast<double>(degrees), 360.0);
  if (r < 0) r += 360;
  if (r >= 360) r = 0;
  rotation = static_cast<float>(r);
  changed = true;
}

void PenTool::SetButton(uint32_t code, bool pressed) {
  pointer::Buttons b{};
  if (code == kBtnStylus) {
    b = pointer::Buttons::kSecondary;
  } else if (code == kBtnStylus2) {
    b = pointer::Buttons::kTertiary;
  } else {
    return;
  }
  // Only barrel is updated, not changed: Frame emits the matching press or release from the
  // difference to btns anyway.
  barrel = pressed ? (barrel | b) : (barrel & ~b);
}

void PenTool::ClearStay() {
  down = false;
  barrel = {};
  changed = false;
  out = false;
  btns = {};
  tracked = false;
}

std::span<const pointer::Event> PenTool::Frame(std::chrono::nanoseconds time, io::key::Modifiers mods) {
  evts_.clear();
  // The tip counts as the Primary button while down.
  pointer::Buttons want = barrel;
  if (down) want = want | pointer::Buttons::kPrimary;
  pointer::Event tmpl;
  tmpl.Source = pointer::Source::kPen;
  tmpl.Position = pos;
  tmpl.Time = time;
  tmpl.Modifiers = mods;
  tmpl.Tilt = tilt;
  tmpl.Rotation = rotation;
  tmpl.Eraser = eraser;
  // A tool hovering without touching reports zero pressure, whatever the last pressure axis value
  // was.
  tmpl.Pressure = down ? pressure : 0;
  auto add = [&](pointer::Kind k) {
    pointer::Event e = tmpl;
    e.Kind = k;
    e.Buttons = btns;
    evts_.push_back(e);
  };
  for (pointer::Buttons b : kPenButtons) {
    // Releases run even when the tool left, so the buttons are released before the cancel.
    if (Any(btns, b) && !Any(want, b)) {
      btns = btns & ~b;
      add(pointer::Kind::kRelease);
    }
  }
  if (!out) {
    for (pointer::Buttons b : kPenButtons) {
      if (!Any(btns, b) && Any(want, b)) {
        btns = btns | b;
        add(pointer::Kind::kPress);
      }
    }
    // A move is added only when no press or release carried the new state this frame.
    if (changed && evts_.empty()) add(pointer::Kind::kMove);
  }
  changed = false;
  if (!evts_.empty()) tracked = true;
  if (out) {
    const bool was_tracked = tracked;
    ClearStay();
    // The cancel is a bare pen event with no position or buttons, and is sent only if this stay
    // emitted something.
    if (was_tracked) {
      pointer::Event cancel;
      cancel.Kind = pointer::Kind::kCancel;
      cancel.Source = pointer::Source::kPen;
      evts_.push_back(cancel);
    }
  }
  return evts_;
}

bool PenTool::Remove() {
  // ClearStay also clears tracked, so it is read first.
  const bool was_tracked = tracked;
  ClearStay();
  return was_tracked;
}

}  // namespace teglo::app::wayland
