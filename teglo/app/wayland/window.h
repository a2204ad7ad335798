// The Wayland window driver: one toolkit window as an xdg toplevel on a display connection of its
// own, presenting through EGL or Vulkan (context.h).
//
//   app::SetWaylandDriver(&wayland::NewWindow);
//
// It follows the compositor's configures and decoration mode, the outputs its surface is on (the
// largest output scale becomes its buffer scale), paces animation with frame callbacks, raises
// itself through xdg activation and turns size, limits, title and mode options into toplevel
// requests. Pointer, touch and keyboard input come from the display's seat (seat.h): positions in
// pixels, scroll batched per pointer frame, kinetic scrolling after a touchpad scroll, the resize
// borders and move areas that hand a drag to the compositor, focus and keys.
//
// Threads: the window's event-loop thread, except Invalidate and the wake-up of Perform.
#pragma once

#include <span>

#include "teglo/app/driver.h"

namespace teglo::app::wayland {

// The driver constructor: opens the display, makes the toplevel, registers itself with the
// window, applies the options, commits the surface and reports the view. Errors: the display's,
// "wayland: no compositor available", "wayland: no xdg_wm_base available", "wayland: no wl_shm
// available", "wayland: no outputs available", "wayland: wl_compositor_create_surface failed",
// "wayland: xdg_wm_base_get_xdg_surface failed", "wayland: xdg_surface_get_toplevel failed",
// "wayland: wl_cursor_theme_load failed", "wayland: wl_cursor_theme_get_cursor failed"; nothing
// is left behind.
Status NewWindow(Callbacks& cb, std::span<const Option> options);

// The cursor theme's name for a toolkit cursor; "" for kNone (no image).
std::string_view XCursorName(io::pointer::Cursor c);
// The theme size: XCURSOR_SIZE when it is a decimal number, else 32.
int CursorThemeSize(const char* xcursor_size);

// The resize border of a window the toolkit decorates: the xdg toplevel resize edge (top 1,
// bottom 2, left 4, top-left 5, bottom-left 6, right 8, top-right 9, bottom-right 10; 0 none) of
// the pixel pos (truncated toward zero) in a window of size pixels whose borders are border
// pixels wide. Corners win over sides.
uint32_t ResizeEdge(f32::Point pos, image::Point size, int border);
// The cursor shown over an edge; kDefault for none.
io::pointer::Cursor ResizeCursor(uint32_t edge);
// The border width in pixels: 3 dp at ppdp pixels per dp and the buffer scale, rounded half away
// from zero (a zero product counts as 1).
int ResizeBorder(float ppdp, int scale);

}  // namespace teglo::app::wayland
