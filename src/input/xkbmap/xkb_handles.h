// Owning handles for xkbcommon objects, so every way out of a function releases them. Internal to
// the keyboard-layout lookup and its tests.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include "src/base/unique_fd.h"

namespace zorvik::input::xkbmap {

using ContextPtr = CHandle<xkb_context, xkb_context_unref>;
using KeymapPtr = CHandle<xkb_keymap, xkb_keymap_unref>;
using StatePtr = CHandle<xkb_state, xkb_state_unref>;

}  // namespace zorvik::input::xkbmap
