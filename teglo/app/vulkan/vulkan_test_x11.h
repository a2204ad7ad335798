// A plain Xlib window for the Vulkan context tests, kept apart so that Xlib's macros (Status,
// Bool, None, Window) stay out of the tests' own file.
#pragma once

#include <string>

struct _XDisplay;

namespace teglo::app::vulkan::testx11 {

struct XWindow {
  _XDisplay* display = nullptr;
  unsigned long window = 0;
};

// A connection to the display and a mapped width × height window on it, the request flushed; all
// zero when the display cannot be opened.
XWindow Open(const std::string& display, int width, int height);
// Destroys the window and closes the connection.
void Close(XWindow& w);

}  // namespace teglo::app::vulkan::testx11
