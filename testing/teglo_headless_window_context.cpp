/*
 * Builds the window's GPU context over a headless EGL pbuffer with an sRGB surface of the
 * requested size; the private constructor leaves New as the only way to make one.
 */
#include "testing/teglo_headless_window_context.h"

namespace teglo::testing {

Result<std::unique_ptr<HeadlessWindowContext>> HeadlessWindowContext::New(int width, int height) {
  using gputest::HeadlessEgl;
  std::unique_ptr<HeadlessEgl> egl =
      TEGLO_TRY(HeadlessEgl::New({.surface = HeadlessEgl::Surface::kSRGB, .width = width, .height = height}));
  return std::unique_ptr<HeadlessWindowContext>(new HeadlessWindowContext(std::move(egl)));
}

}  // namespace teglo::testing
