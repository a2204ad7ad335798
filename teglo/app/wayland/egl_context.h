// EGL with OpenGL ES on a Wayland window: the EGL layer's context on the window's own display
// connection, with a wl_egl_window on the window's surface sized to the window in pixels.
//
// The window reaches the context through EGLWindowHost; the context gives the window a resize
// function, which the window calls when its size in pixels changes, and takes it back on release.
// All calls run on the window's event-loop thread.
#pragma once

#include <functional>
#include <memory>

#include "teglo/app/driver.h"
#include "teglo/app/egl/egl.h"
#include "teglo/app/wayland/context.h"
#include "teglo/base/error.h"

namespace teglo::app::wayland {

// What the EGL context needs of its Wayland window: its surface and size, and a place for the
// resize function.
class EGLWindowHost : public SurfaceHost {
 public:
  // Installs the function the window calls with its new size in pixels; an empty function
  // removes it.
  virtual void SetEGLResize(std::function<void(int width, int height)> resize) = 0;
};

// The context, surface made, not current, swap interval 0 (the window paces frames by the
// compositor's frame callbacks). Errors: the EGL layer's, "wayland: no surface",
// "wayland: wl_egl_window_create failed"; what was made before a failure is released.
Result<std::unique_ptr<GPUContext>> NewWaylandEGLContext(EGLWindowHost& win,
                                                         egl::Calls& calls = egl::Calls::Real());

}  // namespace teglo::app::wayland
