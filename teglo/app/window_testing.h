// What only tests reach of a window: the renderer it makes on its GPU context (a recording stand-in
// where no GPU is wanted, or a real renderer that the test observes).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "teglo/app/window.h"

namespace teglo::app {

class WindowTesting {
 public:
  using NewGPU = std::function<Result<std::unique_ptr<gpu::GPU>>(const gpu::driver::API&)>;
  static void SetRenderer(Window& w, NewGPU f) { w.new_gpu_ = std::move(f); }
  static const EditorState& Ime(const Window& w) { return w.ime_; }
};

}  // namespace teglo::app
