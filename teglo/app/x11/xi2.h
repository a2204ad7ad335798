// The XInput2 side of an X11 window: switched on at creation when the server offers XInput 2.2,
// it turns the server's device events into pen events (through the pen registry, pens.h) or, for
// every other device, into the window's ordinary mouse events, and rescans the devices whenever
// the server's device hierarchy changes.
//
//   XI2 xi;
//   xi.Init(display, window, target);     // before the window is mapped
//   xi.Handle(display, ev, target);       // for each GenericEvent
//
// Every XInput2 failure is silent: without the extension the window keeps its core pointer events.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "teglo/app/x11/pens.h"
#include "teglo/io/key.h"
#include "teglo/io/pointer.h"

struct _XDisplay;
union _XEvent;

namespace teglo::app::x11 {

// What the XInput2 side needs of its window.
class XI2Target {
 public:
  virtual io::key::Modifiers Modifiers() = 0;
  virtual void DeliverPointer(const io::pointer::Event& e) = 0;
  // The mouse's events, as from core pointer events (X button numbers, window pixels).
  virtual void MouseButton(unsigned button, bool pressed, std::chrono::nanoseconds t, float x, float y) = 0;
  virtual void MouseMove(std::chrono::nanoseconds t, float x, float y) = 0;

 protected:
  ~XI2Target() = default;
};

// A button press, release or motion of a device: a pen's become the registry's events, every
// other device's (and a pen's wheel buttons) the mouse's, whose motion counts only when x or y
// changed; a cancel that ends an active pen's stroke comes first.
void DispatchDevice(Pens& pens, const XIEvent& e, XI2Target& target);

class XI2 {
 public:
  // Selects the events and scans the devices; leaves XInput2 off when the server lacks 2.2.
  void Init(_XDisplay* display, unsigned long window, XI2Target& target);
  // One generic event; events of other extensions, and any while XInput2 is off, are ignored.
  void Handle(_XDisplay* display, _XEvent& ev, XI2Target& target);
  // Rebuilds the pen registry from the server's device list; a failed query keeps it as it was.
  void Scan(_XDisplay* display, XI2Target& target);
  // One slave pointer of the last scan.
  struct Scanned {
    int id = 0;
    std::string name;
    friend bool operator==(const Scanned&, const Scanned&) = default;
  };

  bool enabled() const { return enabled_; }
  int opcode() const { return opcode_; }
  const Pens& pens() const { return pens_; }
  // The slave pointers the last scan found, and how many scans have run.
  const std::vector<Scanned>& scanned() const { return scanned_; }
  int scans() const { return scans_; }

 private:
  // The valuator label of an atom: one of the four pen labels, or empty.
  std::string_view Label(unsigned long atom) const;

  bool enabled_ = false;
  int opcode_ = 0;
  std::array<unsigned long, 4> label_atoms_{};
  Pens pens_;
  std::vector<Scanned> scanned_;
  int scans_ = 0;
};

}  // namespace teglo::app::x11
