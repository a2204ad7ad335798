// The GPU contexts a Wayland window can make, and what they need of the window.
//
// A window's NewContext tries the EGL constructor, then the Vulkan one, each only when it is set,
// and returns the first context made; when every constructor tried fails, the last one's error;
// with none set, "wayland: no available GPU backends". EGL on a wl_egl_window
// (NewWaylandEGLContext) is set from the start; the program sets the Vulkan one (and may replace
// or unset either) before its first window opens, with the one call that registers every GPU
// context (teglo/app/vulkan/vulkan.h).
#pragma once

#include <functional>
#include <memory>

#include "teglo/app/driver.h"
#include "teglo/base/error.h"

struct wl_display;
struct wl_surface;

namespace teglo::app::wayland {

// What a GPU context needs of its Wayland window. Used on the window's event-loop thread.
class SurfaceHost {
 public:
  virtual ~SurfaceHost() = default;
  virtual wl_display* Display() = 0;
  // The window's surface; nullptr when it has none.
  virtual wl_surface* Surface() = 0;
  // The window's size times its scale.
  virtual int WidthPx() = 0;
  virtual int HeightPx() = 0;
};

class EGLWindowHost;  // egl_context.h: a SurfaceHost that also takes the EGL resize function

// A context constructor; the window hands itself.
using ContextConstructor = std::function<Result<std::unique_ptr<GPUContext>>(EGLWindowHost& win)>;

// An empty function unsets the constructor. Thread-safe; windows read them in NewContext.
void SetEGLContextConstructor(ContextConstructor ctor);
void SetVulkanContextConstructor(ContextConstructor ctor);

// The fallback itself, over the constructors set now.
Result<std::unique_ptr<GPUContext>> NewContext(EGLWindowHost& win);

}  // namespace teglo::app::wayland
