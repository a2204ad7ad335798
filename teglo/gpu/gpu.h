// The GPU renderer a window draws with: one per GPU context. Every frame the window calls Clear
// (with opaque white) and then Frame with its operation list, the context's render target and its
// drawable size in pixels; when the context goes away it calls Release.
//
//   auto gpu = gpu::New(context.API());            // or NewWithDevice(device)
//   gpu->Clear({255, 255, 255, 255});
//   gpu->Frame(ops, context.RenderTarget(), size);
//   ...
//   gpu->Release();                                // with the context current
//
// A renderer and its device belong to the window's rendering thread, with its GPU context
// current; the operation list is not written while Frame reads it.
#pragma once

#include <memory>
#include <string>

#include "teglo/base/error.h"
#include "teglo/gpu/driver/driver.h"
#include "teglo/image/image.h"
#include "teglo/op/ops.h"

namespace teglo::gpu {

// The device is gone ("GPU device lost"): the window releases the renderer and makes a new one.
inline constexpr const ErrorKind& kErrDeviceLost = driver::kDeviceLost;

class GPU {
 public:
  virtual ~GPU() = default;
  // The next frame (only) starts by clearing the window to c (sRGB, straight alpha).
  virtual void Clear(image::NRGBA c) = 0;
  // Draws the operation list into target, a window of viewport pixels. Device failures inside a
  // frame stop the program; the result is always success.
  virtual Status Frame(const op::Ops& ops, driver::RenderTarget target, image::Point viewport) = 0;
  // Always empty: no GPU timing is collected.
  virtual std::string Profile() = 0;
  // Releases the renderer's GPU objects, then the device; the last call. The destructor calls it
  // when it has not run.
  virtual void Release() = 0;
};

// The renderer on the device NewDevice makes for api; its error unchanged when that fails.
Result<std::unique_ptr<GPU>> New(const driver::API& api);
// The renderer on dev. Fails with "no available GPU driver" when the device lacks float render
// targets or sRGB support (the device is released then).
Result<std::unique_ptr<GPU>> NewWithDevice(std::unique_ptr<driver::Device> dev);

}  // namespace teglo::gpu
