// What only tests reach of a window: the renderer it makes on its GPU context (a recording stand-in
// where no GPU is wanted, or a real renderer that the test observes), and the input its driver
// delivers (and input handed to it as if its driver delivered it).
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
  // f sees each input event the driver delivers, as delivered, on the window's event-loop thread.
  static void ObserveInput(Window& w, std::function<void(const io::event::Event&)> f) {
    w.input_observer_ = std::move(f);
  }
  // Hands e to the window as its driver would. Only on the window's event-loop thread, between
  // frames or at the start of a frame function: the frame's handlers then see it in that frame.
  static void Deliver(Window& w, const io::event::Event& e) { (void)w.ProcessInput(e); }
};

}  // namespace teglo::app
