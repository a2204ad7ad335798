// Screenshots of X11 windows for tests: the window's pixels as the X server has them.
//
//   image::RGBAImage img = teglo::testing::GrabWindow(dpy, window).value();
//   EXPECT_TRUE(gputest::CompareImages(img, expected));
//   gputest::WritePNG(path, img);   // to look at it
#pragma once

#include "teglo/base/error.h"
#include "teglo/image/image.h"

struct _XDisplay;

namespace teglo::testing {

// XGetImage of the whole window (24- or 32-bit TrueColor), as opaque RGBA.
// Errors: "grab: XGetWindowAttributes failed", "grab: XGetImage failed",
// "grab: unsupported pixel format".
Result<image::RGBAImage> GrabWindow(_XDisplay* display, unsigned long window);

}  // namespace teglo::testing
