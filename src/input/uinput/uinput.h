// The Linux input back-end: five virtual input devices created through /dev/uinput.
//
//   ZORVIK_TRY_ASSIGN(auto backend, input::uinput::New());
//   backend->PenInput(...);   // from any thread; operations are serialised inside
//   backend->Close();         // once, at shutdown
//
// New opens /dev/uinput once per device and creates, in this order, a relative mouse with wheels,
// a keyboard (key codes 1..255), a gamepad, a pen tablet (pressure, distance, tilt, rotation) and
// an absolute pointer. Each operation of input::Backend becomes a short fixed group of kernel
// input events on one of them, closed by a SYN_REPORT. Besides input::Backend the result offers
// input::ShortcutRunner (whole chords under one lock), input::RawMover and input::DesktopSizer.
#pragma once

#include <functional>
#include <memory>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/input/backend.h"
#include "src/input/text_routes.h"
#include "src/input/xkbmap/xkbmap.h"

namespace zorvik::input::uinput {

struct Options {
  // The text routes: probed on a thread of their own by New, closed first by Close. Null: routes
  // that do nothing.
  std::shared_ptr<TextRoutes> routes = nullptr;
  // Time for the scroll accumulators, the click and double-click pauses and event time stamps.
  // Null: the real clock.
  Clock* clock = nullptr;
  // Loads the keyboard layout that TypeText types with (at most once every 3 s, by the clock
  // above). Null: xkbmap::Load.
  std::function<Result<xkbmap::Keymap>()> load_keymap = nullptr;
};

// Creates the five devices. On failure none is left behind, and the error reads
// "open mouse: ...", "setup tablet: ..." and so on, keeping the system error of the failed call
// (IsPermissionError finds a refused /dev/uinput; Errno() gives ENODEV or ENOENT for a missing one).
Result<std::unique_ptr<Backend>> New(Options options = {});

// The pause between the key chords of a typed text, for the whole process (2 ms at start). A
// negative delay is ignored; a change applies from the next pause and is logged.
void SetChordDelay(Duration delay);

// True when the first errno along the error's chain is EACCES, or when the error itself is a
// failed system call with EPERM (an EPERM under a wrapping does not count).
bool IsPermissionError(const Error& err);

}  // namespace zorvik::input::uinput
