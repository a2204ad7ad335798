// Owning handles for xkbcommon objects, so every way out of a function releases them. Internal to
// the keyboard-layout lookup and its tests.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <memory>

namespace zorvik::input::xkbmap {

struct ContextFree {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapFree {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct StateFree {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};

using ContextPtr = std::unique_ptr<xkb_context, ContextFree>;
using KeymapPtr = std::unique_ptr<xkb_keymap, KeymapFree>;
using StatePtr = std::unique_ptr<xkb_state, StateFree>;

}  // namespace zorvik::input::xkbmap
