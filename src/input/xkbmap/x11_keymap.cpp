// The X server's keymap and current layout, read over xcb with the XKB extension.
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <memory>

#include "src/base/unique_fd.h"
#include "src/input/xkbmap/fetch.h"

namespace zorvik::input::xkbmap {
namespace {}  // namespace

X11Keymap FetchX11Keymap(xkb_context* ctx) {
  X11Keymap out;
  // xcb_connect returns an error object rather than null on failure; it must still be
  // disconnected.
  CHandle<xcb_connection_t, xcb_disconnect> conn(xcb_connect(nullptr, nullptr));
  if (!conn || xcb_connection_has_error(conn.get()) != 0) return out;
  if (xkb_x11_setup_xkb_extension(conn.get(), 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                  nullptr, nullptr) == 0) {
    return out;
  }
  int32_t device = xkb_x11_get_core_keyboard_device_id(conn.get());
  if (device == -1) return out;
  out.keymap.reset(xkb_x11_keymap_new_from_device(ctx, conn.get(), device, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (out.keymap) {
    StatePtr state(xkb_x11_state_new_from_device(out.keymap.get(), conn.get(), device));
    if (state) out.group = xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE);
  }
  return out;
}

}  // namespace zorvik::input::xkbmap
