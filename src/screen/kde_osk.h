// Switching KWin's on-screen keyboard off while the program runs ("Suppress On-Screen Keyboard"):
// the keyboard's "enabled" property is read, remembered and set to false, and the remembered
// value is put back later. Nothing checks which desktop runs: elsewhere the property cannot be
// read and the suppression is skipped with a log line.
//
//   screen::SuppressVirtualKeyboard();   // start-up, or the setting switched on
//   screen::RestoreVirtualKeyboard();    // shutdown, or the setting switched off
//
// Both may be called in any order and any number of times; one process-wide state under a mutex
// makes each one step.
#pragma once

#include "src/base/error.h"

namespace zorvik::screen {

void SuppressVirtualKeyboard();
void RestoreVirtualKeyboard();

// The property itself, each over a session-bus connection of its own.
Result<bool> KwinVirtualKeyboardEnabled();
Status SetKwinVirtualKeyboardEnabled(bool enabled);

// Tests: back to "not suppressed".
void ResetVirtualKeyboardStateForTesting();

}  // namespace zorvik::screen
