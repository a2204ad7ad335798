/*
 * Opens an Xlib display connection with one mapped window for the tests and tears both down again;
 * Close does nothing on a handle whose display never opened.
 */
#include "teglo/app/vulkan/vulkan_test_x11.h"

#include <X11/Xlib.h>

namespace teglo::app::vulkan::testx11 {

XWindow Open(const std::string& display, int width, int height) {
  XWindow w;
  w.display = XOpenDisplay(display.c_str());
  if (w.display == nullptr) return w;
  w.window = XCreateSimpleWindow(w.display, DefaultRootWindow(w.display), 0, 0, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, 0, 0);
  XMapWindow(w.display, w.window);
  // XSync waits until the server has processed the create and map requests before returning.
  XSync(w.display, False);
  return w;
}

void Close(XWindow& w) {
  if (w.display == nullptr) return;
  XDestroyWindow(w.display, w.window);
  XCloseDisplay(w.display);
  w = {};
}

}  // namespace teglo::app::vulkan::testx11
