// Where Load gets a live keymap from: the Wayland compositor's seat and the X server's core
// keyboard. Each fetch is a function value, so tests can replace one and watch Load fall through.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "src/base/error.h"
#include "src/input/xkbmap/xkb_handles.h"
#include "src/input/xkbmap/xkbmap.h"

namespace zorvik::input::xkbmap {

// A keymap from the X server together with the keyboard's current layout index.
struct X11Keymap {
  KeymapPtr keymap;
  uint32_t group = 0;
};

struct Fetchers {
  // The compositor's keymap text (xkb text format v1), or nullopt when no seat, keyboard or usable
  // keymap answered.
  std::function<std::optional<std::string>()> wayland;
  // The X server's keymap, or a null keymap when no X server or XKB extension answered.
  std::function<X11Keymap(xkb_context*)> x11;
};

// Larger announced keymaps are refused: a real one is a few tens of KiB.
inline constexpr uint64_t kMaxWaylandKeymapBytes = 16u << 20;

std::optional<std::string> FetchWaylandKeymap();

// The compositor's keymap text compiled, or null when it does not compile. Text that the
// xkbcommon of Debian 12 (1.5) would crash on is refused without compiling: a symbols body that
// opens with a comma ("key <X> { , [a] };") makes its parser write through a null pointer, and a
// keycode past kMaxKeycode fails an assertion in its key table's growth.
KeymapPtr CompileKeymapText(xkb_context* ctx, const std::string& text);
// Whether the NUL-terminated text has a "{" followed by a "," with nothing but white space and
// comments between, outside strings and comments: the construct CompileKeymapText refuses.
bool OpensWithComma(const char* text);
// The highest keycode a keymap text may give. Kernel key codes end at 0x2ff, which X and Wayland
// offset by 8; xkbcommon 1.5 sizes its key table by the highest keycode a text declares and aborts
// the process (an assertion in its array growth) when that table cannot be sized, and allocates
// the whole table for any lower one, so CompileKeymapText refuses a text past this bound.
inline constexpr uint64_t kMaxKeycode = 0xfff;
// Whether the NUL-terminated text gives a keycode above limit ("<NAME> = N", "minimum = N" or
// "maximum = N", outside strings and comments, words in any case, numbers decimal or "0x" hex).
bool DeclaresKeycodeBeyond(const char* text, uint64_t limit);
X11Keymap FetchX11Keymap(xkb_context* ctx);

// Fetchers{FetchWaylandKeymap, FetchX11Keymap}.
Fetchers LiveFetchers();

// Load with the given fetchers; Load() is LoadWith(LiveFetchers()).
Result<Keymap> LoadWith(const Fetchers& fetch);

}  // namespace zorvik::input::xkbmap
