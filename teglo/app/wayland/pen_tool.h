// The state of one tablet tool (a pen or its eraser end) between the compositor's tool frames,
// and the toolkit pointer events each frame turns into: presses and releases of the tip and the
// barrel buttons, moves, and a cancel when a stay over a window that reported anything ends.
//
//   PenTool pen;
//   pen.down = true; pen.SetPressure(32768); ...      // the tool's events of one frame
//   for (const pointer::Event& e : pen.Frame(t, mods)) deliver(e);
//
// The events returned stay valid until the next Frame. Pure state: the Wayland listeners feed it
// (tablet.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "teglo/f32/f32.h"
#include "teglo/io/key.h"
#include "teglo/io/pointer.h"

namespace teglo::app::wayland {

// Barrel buttons of the kernel's codes.
inline constexpr uint32_t kBtnStylus = 331;
inline constexpr uint32_t kBtnStylus2 = 332;
// The protocol's eraser tool type.
inline constexpr uint32_t kToolTypeEraser = 0x141;

struct PenTool {
  bool eraser = false;
  f32::Point pos{};               // window pixels
  float pressure = 0;             // 0..1
  f32::Point tilt{};              // degrees, each in [-90, 90]
  float rotation = 0;             // degrees in [0, 360)
  bool down = false;              // the tip touches the surface
  io::pointer::Buttons barrel{};  // ButtonSecondary, ButtonTertiary
  bool changed = false;           // a position or axis changed since the last frame
  bool out = false;               // the tool left proximity in this frame
  io::pointer::Buttons btns{};    // as last reported in events
  bool tracked = false;           // events were reported since the tool came into proximity

  // The protocol's units: pressure 0..65535, tilt and rotation in degrees.
  void SetPressure(uint32_t p);
  void SetTilt(float x, float y);
  void SetRotation(float degrees);
  // A barrel button's state (other codes are ignored).
  void SetButton(uint32_t code, bool pressed);

  // The events of one frame: releases first, then presses (unless the tool left), in the order
  // Primary, Secondary, Tertiary, else one Move when something changed; a frame that ends the stay
  // adds a cancel when the stay reported anything, and clears the button state.
  std::span<const io::pointer::Event> Frame(std::chrono::nanoseconds time, io::key::Modifiers mods);
  // The tool is gone: clears the button state; true when its stay had reported anything (the
  // window gets a cancel).
  bool Remove();

 private:
  void ClearStay();
  std::vector<io::pointer::Event> evts_;
};

}  // namespace teglo::app::wayland
