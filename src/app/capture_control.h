// Screen capture as devices enter and leave pencil mode. Capture is costly (and on Wayland asks
// the user), so it starts only when a device switches to pencil mode and stops when none is left
// in it. A start runs on a thread of its own; a generation counter drops a back-end that finished
// starting after capture was stopped meanwhile (it is closed at once).
//
//   CaptureControl capture(cfg, deps.new_screen_backend, [&] { return control.Server(); });
//   capture.Start();   // a device entered pencil mode
//   capture.Stop();    // no device left in pencil mode
//   capture.Close();   // shutdown, after the device server closed
//
// mu_ guards the published back-end, the starting flag and the generation; it is never held while
// a back-end is created, closed or handed to the device server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "src/base/error.h"
#include "src/config/config.h"
#include "src/screen/screen.h"
#include "src/server/server.h"

namespace zorvik::app {

class CaptureControl {
 public:
  using NewBackend = std::function<Result<std::unique_ptr<screen::Backend>>(const screen::Options&)>;

  // new_backend empty: screen::New. server gives the device server, or null while there is none.
  CaptureControl(config::Manager& cfg, NewBackend new_backend, std::function<server::Server*()> server);
  // Waits for a start still running and closes what it holds, without telling the device server
  // (which may be gone by then): the shutdown's Close did that.
  ~CaptureControl();
  CaptureControl(const CaptureControl&) = delete;
  CaptureControl& operator=(const CaptureControl&) = delete;

  // Does nothing while a back-end is published or a start runs; otherwise starts one.
  void Start();
  // Takes the published back-end out of use: the device server drops it, then it is closed.
  void Stop();
  // Stop, then waits for a start still running (a back-end it brings is closed at once).
  void Close();

 private:
  void RunStart(uint64_t gen);
  void Publish(screen::Backend* backend, uint64_t gen);
  // The device server's reading threads may still be inside a call on a back-end it just dropped
  // (its slot hands out plain pointers), so a closed back-end stays allocated until the end.
  void Retire(std::unique_ptr<screen::Backend> backend);

  config::Manager& cfg_;
  NewBackend new_backend_;
  std::function<server::Server*()> server_;

  std::mutex mu_;
  std::unique_ptr<screen::Backend> screen_backend_;  // published
  bool screen_starting_ = false;
  uint64_t screen_gen_ = 0;
  std::jthread starter_;  // the last start task

  // Held while the device server is given a back-end or none: a publish that saw its generation
  // current finishes before a stop clears the slot and closes that back-end.
  std::mutex publish_mu_;

  std::mutex retired_mu_;
  std::vector<std::unique_ptr<screen::Backend>> retired_;
};

}  // namespace zorvik::app
