// The Keys tab of the Input Testing window: the keys held now as pills (modifiers first, in their
// own colours; keys just tapped fade out) above a log of presses and releases. Its state,
// KeysTestState (testing_state.h), lives for the whole run; this is the drawing, built anew for
// every frame.
//
//   keys.Update(gtx);                                   // the window's own key events
//   KeysTabStyle{.Theme = &th, .State = &keys}.Layout(gtx);
#pragma once

#include <cstdint>
#include <string>

#include "src/ui/testing_state.h"
#include "src/ui/theme.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/unit/unit.h"

namespace zorvik::ui {

struct KeysTabColors {
  teglo::image::NRGBA KeyBg, KeyBorder, KeyText;
  teglo::image::NRGBA ModBg, ModBorder, ModText;
  teglo::image::NRGBA RecentBg, RecentBorder, RecentText;
  teglo::image::NRGBA LogPress, ArrowPress, ArrowRelease;
  friend bool operator==(const KeysTabColors&, const KeysTabColors&) = default;
};

KeysTabColors KeysColorsFor(const Theme& th);

// The label of an evdev code: its name, else "Key <code>".
std::string KeyLabelOf(uint16_t code);

inline constexpr teglo::unit::Dp kKeyLogRowHeight{22};
inline constexpr teglo::unit::Dp kHeldStripMinHeight{52};
inline constexpr const char* kNoKeysHeld = "No keys held";
inline constexpr const char* kKeysLogEmpty = "Press keys to see events";
inline constexpr const char* kKeysHint = "Type on your device to test keyboard input";

struct KeysTabStyle {
  const ui::Theme* Theme = nullptr;
  KeysTestState* State = nullptr;

  // Fills the whole area; asks for the next frame while a faded pill is shown.
  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

}  // namespace zorvik::ui
