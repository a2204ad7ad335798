// The Gamepad tab of the Input Testing window: every game controller the program knows in a
// dropdown list, the selected one as a picture whose pressed parts light up and whose sticks move,
// and one bar per axis with its raw value. It draws from a snapshot of the GamepadTestState taken
// at the start of each frame; its clicks (the list's button and rows) are handled in the same
// Layout, before anything is drawn, so a row click shows its effect in that frame.
//
//   ui::GamepadTabStyle{}.Layout(gtx, theme, app.Ui().GamepadTest());   // every frame of tab 2
//
// Runs on the testing window's thread only; the state's controllers may change from any thread
// meanwhile.
#pragma once

#include <cstdint>

#include "src/ui/testing_state.h"
#include "src/ui/theme.h"
#include "teglo/layout/context.h"
#include "teglo/unit/unit.h"

namespace zorvik::ui {

inline constexpr const char* kGamepadEmptyText = "No controllers connected";
inline constexpr const char* kGamepadHintText = "Use your device gamepad to test controller input";
inline constexpr const char* kGamepadNoSelectionText = "Select controller...";
inline constexpr const char* kGamepadControllerHeader = "CONTROLLER";
inline constexpr const char* kGamepadAxesHeader = "AXES";

// The dropdown button's fixed height.
inline constexpr teglo::unit::Dp kGamepadDropdownHeight{36};

struct GamepadTabStyle {
  const ui::Theme* Theme = nullptr;
  GamepadTestState* State = nullptr;

  // Handles this frame's clicks, then draws the tab over the whole area it is given; returns that
  // area.
  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
  // The same with the theme and state given here, for a frame that keeps neither in the style.
  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx, const ui::Theme& th,
                                   GamepadTestState& state) const {
    return GamepadTabStyle{&th, &state}.Layout(gtx);
  }
};

// One axis's bar W pixels wide: a BgLight track with a Primary fill from the centre towards the
// value, and a faint centre mark. Returns W by 12 dp.
teglo::layout::Dimensions LayoutGamepadAxisBar(const teglo::layout::Context& gtx, const ui::Theme& th,
                                               int16_t value);

}  // namespace zorvik::ui
