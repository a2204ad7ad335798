#include "teglo/app/x11/xi2.h"

#include <cmath>
#include <mutex>
#include <utility>

#include "teglo/app/x11/xi2_init.h"

// Xlib after the toolkit's headers: its macros clash with the toolkit's names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace teglo::app::x11 {

namespace {

constexpr std::array<std::string_view, 4> kLabels{kLabelPressure, kLabelTiltX, kLabelTiltY, kLabelWheel};

void DeliverAll(std::span<const io::pointer::Event> events, XI2Target& target) {
  for (const io::pointer::Event& e : events) target.DeliverPointer(e);
}

// The device event as the pen registry takes it: the valuator mask always (the mouse's motion
// rule reads it), the values only for a pen.
XIEvent Record(const XIDeviceEvent& d, const Pens& pens) {
  XIEvent e;
  e.evtype = d.evtype;
  e.source = d.sourceid;
  e.button = d.detail;
  e.pos = {static_cast<float>(d.event_x), static_cast<float>(d.event_y)};
  e.time = std::chrono::milliseconds(d.time);
  if (d.valuators.mask_len > 0 && d.valuators.mask != nullptr) {
    e.mask.assign(d.valuators.mask, d.valuators.mask + d.valuators.mask_len);
  }
  if (pens.IsPen(d.sourceid)) {
    size_t set = 0;
    for (int i = 0; i < d.valuators.mask_len * 8; ++i) set += XIMaskIsSet(d.valuators.mask, i) ? 1 : 0;
    e.values.assign(d.valuators.values, d.valuators.values + set);
  }
  return e;
}

}  // namespace

void XI2::Init(Display* display, unsigned long window, XI2Target& target) {
  {
    // libXi makes its one record of the extension on its first use, without a lock: windows that
    // open on threads of their own at once would each make one and all but one would be lost.
    // Every window's first use of it is here, one at a time.
    static std::mutex first_use;
    std::lock_guard lock(first_use);
    if (teglo_xi2_init(display, window, &opcode_) == 0) return;
  }
  enabled_ = true;
  for (size_t i = 0; i < kLabels.size(); ++i) {
    label_atoms_[i] = XInternAtom(display, std::string(kLabels[i]).c_str(), False);
  }
  Scan(display, target);
}

std::string_view XI2::Label(unsigned long atom) const {
  if (atom == 0) return {};
  for (size_t i = 0; i < kLabels.size(); ++i) {
    if (label_atoms_[i] == atom) return kLabels[i];
  }
  return {};
}

void XI2::Scan(Display* display, XI2Target& target) {
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &n);
  if (info == nullptr) return;
  Pens::Devices found;
  std::vector<Scanned> scanned;
  for (int i = 0; i < n; ++i) {
    const XIDeviceInfo& dev = info[i];
    if (dev.use != XISlavePointer) continue;
    scanned.push_back({dev.deviceid, dev.name != nullptr ? dev.name : ""});
    std::vector<Valuator> valuators;
    bool touch = false;
    for (int c = 0; c < dev.num_classes; ++c) {
      const XIAnyClassInfo* cls = dev.classes[c];
      if (cls->type == XIValuatorClass) {
        const auto* v = reinterpret_cast<const XIValuatorClassInfo*>(cls);
        valuators.push_back({std::string(Label(v->label)), v->number, v->min, v->max, v->resolution});
      } else if (cls->type == XITouchClass) {
        touch = true;
      }
    }
    if (auto pen = NewPenDevice(dev.name != nullptr ? dev.name : "", valuators, touch)) {
      found.emplace(dev.deviceid, std::move(*pen));
    }
  }
  XIFreeDeviceInfo(info);
  scanned_ = std::move(scanned);
  ++scans_;
  DeliverAll(pens_.SetDevices(std::move(found)), target);
}

void DispatchDevice(Pens& pens, const XIEvent& e, XI2Target& target) {
  Pens::Handled h = pens.Handle(target.Modifiers(), e);
  DeliverAll(h.events, target);
  if (h.pen) return;
  const float x = std::floor(e.pos.X), y = std::floor(e.pos.Y);
  if (e.evtype == kXIMotion) {
    if (MovesPointer(e.mask)) target.MouseMove(e.time, x, y);
  } else {
    target.MouseButton(static_cast<unsigned>(e.button), e.evtype == kXIButtonPress, e.time, x, y);
  }
}

void XI2::Handle(Display* display, XEvent& ev, XI2Target& target) {
  XGenericEventCookie& cookie = ev.xcookie;
  if (!enabled_ || cookie.extension != opcode_) return;
  if (XGetEventData(display, &cookie) == 0) return;
  switch (cookie.evtype) {
    case XI_ButtonPress:
    case XI_ButtonRelease:
    case XI_Motion: {
      DispatchDevice(pens_, Record(*static_cast<const XIDeviceEvent*>(cookie.data), pens_), target);
      break;
    }
    case XI_Leave: {
      const auto& l = *static_cast<const XILeaveEvent*>(cookie.data);
      DeliverAll(pens_.Leave(l.sourceid, l.detail), target);
      break;
    }
    case XI_HierarchyChanged:
      Scan(display, target);
      break;
    default:
      break;
  }
  XFreeEventData(display, &cookie);
}

}  // namespace teglo::app::x11
