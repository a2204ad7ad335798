// Fetching the live keymap: the compositor's seat, else the X server, else the configured default.
#include <xkbcommon/xkbcommon.h>

#include "src/base/env.h"
#include "src/input/xkbmap/fetch.h"

namespace zorvik::input::xkbmap {

Fetchers LiveFetchers() { return Fetchers{FetchWaylandKeymap, FetchX11Keymap}; }

Result<Keymap> Load() { return LoadWith(LiveFetchers()); }

Result<Keymap> LoadWith(const Fetchers& fetch) {
  ContextPtr ctx(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!ctx) return Fail("xkbmap: cannot create an xkb context");

  if (!env::Get(env::kWaylandDisplay).empty() && fetch.wayland) {
    if (std::optional<std::string> text = fetch.wayland()) {
      KeymapPtr keymap(xkb_keymap_new_from_string(ctx.get(), text->c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS));
      if (keymap) return Build(keymap.get(), 0, "wayland");
    }
  }

  if (!env::Get(env::kDisplay).empty() && fetch.x11) {
    X11Keymap x11 = fetch.x11(ctx.get());
    if (x11.keymap) return Build(x11.keymap.get(), x11.group, "x11");
  }

  xkb_rule_names names{};
  KeymapPtr keymap(xkb_keymap_new_from_names(ctx.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (keymap) return Build(keymap.get(), 0, "names");
  return Fail("xkbmap: no display server answered and no default layout compiled");
}

}  // namespace zorvik::input::xkbmap
