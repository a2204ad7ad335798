// The pen registry of an X11 window: which XInput2 devices are pens (styluses and erasers of a
// graphics tablet), the valuators each pen reports, the conversion of raw valuator values into
// pressure, tilt and rotation, which pen is active, and when a stroke ends without a release.
//
// It works on plain records only, so every rule can be tried without an X server: the window's
// XInput2 adapter (xi2.h) turns the server's device list into Valuator lists and its device
// events into XIEvents, then
//
//   Pens pens;
//   pens.SetDevices(scanned);                      // at creation and on every hierarchy change
//   auto [events, pen] = pens.Handle(mods, xiev);  // pen: the events replace the mouse's
//
// Returned events stay valid until the next call on the registry.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "teglo/f32/f32.h"
#include "teglo/io/key.h"
#include "teglo/io/pointer.h"

namespace teglo::app::x11 {

// The XInput2 event types the window selects and handles.
inline constexpr int kXIButtonPress = 4;
inline constexpr int kXIButtonRelease = 5;
inline constexpr int kXIMotion = 6;
inline constexpr int kXILeave = 8;
inline constexpr int kXIHierarchyChanged = 11;
// The detail of a leave into a child window: the pointer is still inside.
inline constexpr int kXINotifyInferior = 2;

// The four valuator labels a pen is read from.
inline constexpr std::string_view kLabelPressure = "Abs Pressure";
inline constexpr std::string_view kLabelTiltX = "Abs Tilt X";
inline constexpr std::string_view kLabelTiltY = "Abs Tilt Y";
inline constexpr std::string_view kLabelWheel = "Abs Wheel";

// One valuator of a device while the device list is scanned. Label is one of the four labels
// above, or empty.
struct Valuator {
  std::string label;
  int number = 0;
  double min = 0;
  double max = 0;
  int resolution = 0;
};

// One pointer event of a device. Mask is the event's valuator mask; values hold one value per set
// bit of the mask, in bit order, and are filled only for a device the registry knows as a pen.
struct XIEvent {
  int evtype = 0;
  int source = 0;    // the physical device that caused it
  int button = 0;    // the event's detail
  f32::Point pos{};  // window pixels, fractions kept
  std::chrono::nanoseconds time{0};
  std::vector<uint8_t> mask;
  std::vector<double> values;
};

// Whether an event's valuator mask says the pointer moved: valuator 0 (x) or 1 (y) changed.
// Motion that changes only other valuators (scroll valuators, for one) is no movement.
bool MovesPointer(std::span<const uint8_t> mask);

// One valuator of a pen: number -1 when the device has none.
struct Axis {
  int number = -1;
  double min = 0;
  double max = 0;
  int resolution = 0;  // for tilt: units per radian
  double value = 0;    // the last value reported
  bool live = false;   // rotation only: it has reported a non-zero value

  // 0..1 of the range; 0 for an empty range.
  float Pressure() const;
  // Degrees within [-90, 90]; a resolution of 0 or 57 means the value is in degrees already.
  float Tilt() const;
  // Degrees in [0, 360), 90 at the range's start; 0 until the wheel has reported a non-zero value.
  float Rotation() const;
};

struct PenKind {
  bool pen = false;
  bool eraser = false;
  friend bool operator==(const PenKind&, const PenKind&) = default;
};

// Tells a pen from the other tools of a tablet by the device's name: the last word of the name,
// without a trailing "(…)" or ":N", lower-cased. A device without a pressure valuator, or with a
// touch class, is never a pen.
PenKind PenTool(std::string_view name, bool has_pressure, bool has_touch);

// A pen device with its held buttons and axes.
struct PenDevice {
  std::string name;
  bool eraser = false;
  Axis pressure, tilt_x, tilt_y, rotation;
  io::pointer::Buttons buttons{};

  // Takes the values of the set bits of mask, in bit order, into the axes they belong to.
  void SetValuators(std::span<const uint8_t> mask, std::span<const double> values);
  // Writes Source Pen, the held buttons and the pen fields; pressure only while the tip
  // (ButtonPrimary) is down.
  void Fill(io::pointer::Event& e) const;
};

// The device as a pen, or none when it is not one.
std::optional<PenDevice> NewPenDevice(std::string name, std::span<const Valuator> valuators, bool touch);

// The event that ends a pen stroke or hover that had no release: Kind Cancel, Source Pen, every
// other field zero.
io::pointer::Event PenCancel();

class Pens {
 public:
  using Devices = std::map<int, PenDevice>;

  // The devices of a new scan. A device present before under the same id and name keeps its
  // state (held buttons, axis values); an active pen that is gone ends its stroke (one cancel).
  std::span<const io::pointer::Event> SetDevices(Devices devices);

  struct Handled {
    std::span<const io::pointer::Event> events;
    bool pen = false;  // false: the event is the mouse's (events may still hold a cancel)
  };
  // A button press, release or motion. A pen's buttons 1-3 and its motion become pen events; its
  // other buttons (the wheel) and every other device's events are left to the mouse, after a
  // cancel when they take over from an active pen.
  Handled Handle(io::key::Modifiers mods, const XIEvent& e);

  // The pointer left the window: an active pen that caused it ends its stroke (one cancel). A
  // leave into a child window (detail NotifyInferior) is no leave.
  std::span<const io::pointer::Event> Leave(int source, int detail);

  bool IsPen(int id) const { return devices_.contains(id); }
  const Devices& devices() const { return devices_; }
  // The pen of the last pen event; 0 when none.
  int active() const { return active_; }

 private:
  std::span<const io::pointer::Event> Result(size_t n) const { return {buf_.data(), n}; }
  // Ends the active pen's stroke into buf_[0].
  void CancelActive();

  Devices devices_;
  int active_ = 0;
  std::array<io::pointer::Event, 2> buf_{};
};

}  // namespace teglo::app::x11
