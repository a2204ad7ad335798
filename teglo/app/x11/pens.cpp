/*
 * Turns X Input 2 events from pen tablets into pen pointer events. NewPenDevice reads a device's
 * valuator list, keeps it only if PenTool judges its name and axes to be a pen, and records which
 * valuator numbers carry pressure, tilt and rotation. Pens keeps these devices by id and tracks
 * one active pen. Handle updates that pen's axes and buttons from each event and writes into buf_,
 * first a cancel for a different pen that was active, then the event itself. SetDevices and Leave
 * emit a lone cancel when the active pen is removed or leaves the window.
 */
#include "teglo/app/x11/pens.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace teglo::app::x11 {

namespace pointer = io::pointer;

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // A string that is all whitespace trims to empty.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

// True when either of the first two valuator bits is set in the mask.
bool MovesPointer(std::span<const uint8_t> mask) { return !mask.empty() && (mask[0] & 0b11) != 0; }

float Axis::Pressure() const {
  // An absent axis or an empty range reads as no pressure. With min 0, max 2047 and value 1024
  // this gives about 0.5.
  if (number < 0 || max <= min) return 0;
  return static_cast<float>(std::clamp((value - min) / (max - min), 0.0, 1.0));
}

float Axis::Tilt() const {
  if (number < 0) return 0;
  double deg = value;
  // With resolution 0 or 57 the value is used as degrees; otherwise value / resolution is taken as
  // radians and converted.
  if (resolution != 0 && resolution != 57) deg = value / resolution * 180 / std::numbers::pi;
  return static_cast<float>(std::clamp(deg, -90.0, 90.0));
}

float Axis::Rotation() const {
  // Until SetValuators has seen a nonzero value, rotation stays 0.
  if (number < 0 || !live || max <= min) return 0;
  // The top of the range wraps to the start, one unit past the last step.
  double v = value >= max ? max + 1 : value;
  // The range is split into max - min + 1 steps, offset by 90 degrees. With min 0 and max 359,
  // value 0 gives 90 and value 270 gives 0.
  double deg = std::fmod(90 + (v - min) / (max - min + 1) * 360, 360);
  if (deg < 0) deg += 360;
  if (deg >= 360) deg = 0;
  return static_cast<float>(deg);
}

PenKind PenTool(std::string_view name, bool has_pressure, bool has_touch) {
  // A device without pressure, or with touch, is never a pen.
  if (!has_pressure || has_touch) return {};
  name = Trim(name);
  // A trailing "(...)" is dropped, unless the whole name is the parenthesis.
  if (size_t open = name.rfind('('); open != std::string_view::npos && open > 0 && name.ends_with(')')) {
    name = Trim(name.substr(0, open));
  }
  // A trailing ":" followed by digits (or by nothing) is dropped. "Tablet Pen Eraser (1)" becomes
  // "Tablet Pen Eraser", then the last word "eraser": a pen that erases.
  if (size_t colon = name.rfind(':');
      colon != std::string_view::npos && colon > 0 &&
      name.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (size_t space = name.rfind(' '); space != std::string_view::npos) name = name.substr(space + 1);
  std::string word(name);
  std::transform(word.begin(), word.end(), word.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (word == "pad" || word == "lens" || word == "mouse" || word == "touch" || word == "cursor") return {};
  return {.pen = true, .eraser = word == "eraser"};
}

// values holds one entry per set bit of mask, in bit order. The loop stops when either runs out.
void PenDevice::SetValuators(std::span<const uint8_t> mask, std::span<const double> values) {
  size_t next = 0;
  for (size_t i = 0; i < mask.size() * 8 && next < values.size(); ++i) {
    if ((mask[i / 8] & (1u << (i % 8))) == 0) continue;
    const double v = values[next++];
    const int n = static_cast<int>(i);
    if (n == pressure.number) {
      pressure.value = v;
    } else if (n == tilt_x.number) {
      tilt_x.value = v;
    } else if (n == tilt_y.number) {
      tilt_y.value = v;
    } else if (n == rotation.number) {
      rotation.value = v;
      // live stays true once set, so a device that never reports rotation keeps reporting 0.
      if (v != 0) rotation.live = true;
    }
  }
}

void PenDevice::Fill(pointer::Event& e) const {
  e.Source = pointer::Source::kPen;
  e.Buttons = buttons;
  // Pressure is reported only while the primary button is down.
  e.Pressure = Any(buttons, pointer::Buttons::kPrimary) ? pressure.Pressure() : 0;
  e.Tilt = {tilt_x.Tilt(), tilt_y.Tilt()};
  e.Rotation = rotation.Rotation();
  e.Eraser = eraser;
}

std::optional<PenDevice> NewPenDevice(std::string name, std::span<const Valuator> valuators, bool touch) {
  PenDevice d;
  for (const Valuator& v : valuators) {
    // The wheel valuator feeds rotation. Valuators with other labels are ignored.
    Axis* a = v.label == kLabelPressure ? &d.pressure
              : v.label == kLabelTiltX  ? &d.tilt_x
              : v.label == kLabelTiltY  ? &d.tilt_y
              : v.label == kLabelWheel  ? &d.rotation
                                        : nullptr;
    if (a != nullptr) *a = Axis{.number = v.number, .min = v.min, .max = v.max, .resolution = v.resolution};
  }
  PenKind kind = PenTool(name, d.pressure.number >= 0, touch);
  if (!kind.pen) return std::nullopt;
  d.name = std::move(name);
  d.eraser = kind.eraser;
  return d;
}

pointer::Event PenCancel() {
  pointer::Event e;
  e.Kind = pointer::Kind::kCancel;
  e.Source = pointer::Source::kPen;
  return e;
}

void Pens::CancelActive() {
  // The active pen's buttons are cleared so that a later event does not see them still held.
  if (auto it = devices_.find(active_); it != devices_.end()) it->second.buttons = {};
  active_ = 0;
  buf_[0] = PenCancel();
}

std::span<const pointer::Event> Pens::SetDevices(Devices devices) {
  for (auto& [id, dev] : devices) {
    auto old = devices_.find(id);
    // A device with the same id and name keeps its buttons and axis state across the update.
    if (old != devices_.end() && old->second.name == dev.name) dev = std::move(old->second);
  }
  devices_ = std::move(devices);
  if (active_ != 0 && !devices_.contains(active_)) {
    CancelActive();
    return Result(1);
  }
  return Result(0);
}

Pens::Handled Pens::Handle(io::key::Modifiers mods, const XIEvent& e) {
  auto it = devices_.find(e.source);
  PenDevice* pen = it == devices_.end() ? nullptr : &it->second;
  pointer::Buttons btn{};
  // Motion events carry no button, so btn stays empty for them.
  if (pen != nullptr && e.evtype != kXIMotion) {
    switch (e.button) {
      case 1:
        btn = pointer::Buttons::kPrimary;
        break;
      case 2:
        btn = pointer::Buttons::kSecondary;
        break;
      case 3:
        btn = pointer::Buttons::kTertiary;
        break;
      default:
        // A pen's wheel buttons scroll like the mouse's.
        return {};
    }
  }
  size_t n = 0;
  // Switching to a different source cancels the previous pen first, so up to two events are
  // returned.
  if (active_ != 0 && active_ != e.source) {
    CancelActive();
    n = 1;
  }
  // For a non-pen source the caller handles the event itself, after any cancel.
  if (pen == nullptr) return {Result(n), false};
  active_ = e.source;
  pen->SetValuators(e.mask, e.values);
  pointer::Event& out = buf_[n++];
  out = pointer::Event{};
  switch (e.evtype) {
    case kXIButtonPress:
      pen->buttons = pen->buttons | btn;
      out.Kind = pointer::Kind::kPress;
      break;
    case kXIButtonRelease:
      pen->buttons = pen->buttons & ~btn;
      out.Kind = pointer::Kind::kRelease;
      break;
    default:
      out.Kind = pointer::Kind::kMove;
      break;
  }
  out.Position = e.pos;
  out.Time = e.time;
  out.Modifiers = mods;
  pen->Fill(out);
  return {Result(n), true};
}

std::span<const pointer::Event> Pens::Leave(int source, int detail) {
  // Moving into a child window is not a real leave.
  if (detail == kXINotifyInferior || active_ == 0 || source != active_) return Result(0);
  CancelActive();
  return Result(1);
}

}  // namespace teglo::app::x11
