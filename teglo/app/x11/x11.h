// The X11 window driver: one top-level X window per toolkit window, on a display connection of
// its own. Keyboard input through XKB and xkbcommon-x11, mouse input through XInput2 (core pointer
// events on a server without XInput 2.2), tablet pens through XInput2 as pointer events with Source
// Pen, the CLIPBOARD and PRIMARY selections, EWMH window modes, Xcursor cursors and the Xft.dpi
// scale.
// It is the driver a window falls back to when no Wayland compositor can be reached:
//
//   teglo::app::SetX11Driver(&teglo::app::x11::NewWindow);
//
// X protocol errors never end the process: every Xlib user goes through teglo/x11's one error
// layer. A lost X server closes the window with a DestroyEvent carrying an "x11: …" error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "teglo/app/driver.h"
#include "teglo/base/error.h"
#include "teglo/io/pointer.h"

struct _XDisplay;

namespace teglo::app::x11 {

// Makes, registers (Callbacks::SetDriver) and maps an X11 window on the display DISPLAY names.
Status NewWindow(Callbacks& cb, std::span<const Option> options);

// What makes the GPU context of an X11 window (EGL on the window): registered by the program;
// without one, NewContext fails with "x11: no available GPU backends".
using ContextConstructor =
    std::function<Result<std::unique_ptr<GPUContext>>(_XDisplay* display, unsigned long window)>;
void SetContextConstructor(ContextConstructor ctor);

// What makes a Vulkan context on an X11 window (teglo/app/vulkan), given a function that returns
// the window's size in pixels as its configuration has it. It is kept when registered, but an
// X11 window's NewContext tries only the EGL constructor above.
using VulkanContextConstructor = std::function<Result<std::unique_ptr<GPUContext>>(
    _XDisplay* display, unsigned long window, std::function<image::Point()> size)>;
void SetVulkanContextConstructor(VulkanContextConstructor ctor);

// EGL with OpenGL ES on the window: the display's EGL display, a window surface (sRGB where EGL
// offers it) made current once to switch vsync on, then released. What a program registers with
// SetContextConstructor.
Result<std::unique_ptr<GPUContext>> NewEGLContext(_XDisplay* display, unsigned long window);

// The UI scale of an Xft.dpi resource value: value / 96. A missing, unparsable, zero, negative or
// non-finite value gives 1.
float ScaleOfDpi(const char* value);
// The UI scale from the display's resource database (Xft.dpi); 1 without one.
float DetectUIScale(_XDisplay* display);

// The X cursor name of a cursor shape; none for Cursor::kNone (hidden).
std::optional<std::string_view> CursorName(io::pointer::Cursor c);

}  // namespace teglo::app::x11
