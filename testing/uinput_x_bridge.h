// Plays what a program writes to the fake /dev/uinput (testing/fake_uinput/) on a test's X server
// through XTest, standing in for the kernel's input stack and the X server's input driver: the
// X server then sees the pointer move and the buttons go as the program injected them.
//
//   auto bridge = UinputXBridge::Start(xvfb->display(), &why);
//   // the program under test runs under the shim with
//   //   ZORVIK_FAKE_UINPUT_FORWARD=<bridge->socket_path()>
//
// Each report (the events up to SYN_REPORT) of a pointing device is played as one batch, at once,
// and waited for until the X server has handled it:
//   - a device announcing ABS_X and ABS_Y with BTN_TOUCH, BTN_TOOL_PEN or BTN_LEFT (a pen tablet,
//     an absolute mouse) moves the pointer to the absolute position: each axis's range
//     [min, max] spans the screen's pixels 0 .. size - 1 (ToScreen);
//   - REL_X and REL_Y of a relative mouse move it by that many pixels (the X server clamps);
//   - BTN_LEFT and BTN_TOUCH are button 1, BTN_MIDDLE and BTN_STYLUS button 2, BTN_RIGHT and
//     BTN_STYLUS2 button 3; REL_WHEEL detents are buttons 4 (up) and 5 (down), REL_HWHEEL 6 (left)
//     and 7 (right), one click per detent.
// Other devices (keyboard, gamepad) and other events are not played. Every played report is kept
// with the shim's stamp of its write and the moment its requests were flushed, so a benchmark can
// read the bridge's own delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace zorvik::testing {

class UinputXBridge {
 public:
  struct Report {
    int device = 0;
    int64_t written_ns = 0;  // CLOCK_MONOTONIC (steady_clock): the shim took the report's last write
    int64_t played_ns = 0;   // the X server had handled its XTest requests
    bool absolute = false;   // moved the pointer to (x, y)
    int x = 0, y = 0;
    int dx = 0, dy = 0;      // relative motion played
    std::vector<std::pair<unsigned, bool>> buttons;  // X buttons pressed (true) or released, in order
  };

  // Connects to `display` (needs XTest) and binds the forwarding socket; nullptr with `error` set
  // when either fails.
  static std::unique_ptr<UinputXBridge> Start(const std::string& display, std::string* error = nullptr);
  ~UinputXBridge();
  UinputXBridge(const UinputXBridge&) = delete;
  UinputXBridge& operator=(const UinputXBridge&) = delete;

  // The socket for ZORVIK_FAKE_UINPUT_FORWARD.
  std::string socket_path() const { return (dir_ / "uinput.sock").string(); }
  // Every report played so far, in order.
  std::vector<Report> Reports() const;
  // Waits until at least `n` reports have been played; false at the limit.
  bool WaitForReports(size_t n, std::chrono::milliseconds limit) const;

  // The pixel an absolute axis value lands on: [min, max] over 0 .. size - 1, clamped.
  static int ToScreen(int64_t v, int64_t min, int64_t max, int size);

 private:
  UinputXBridge() = default;
  void Run(std::stop_token st);

  TempDir dir_;
  int fd_ = -1;
  void* dpy_ = nullptr;  // Display*
  int width_ = 0, height_ = 0;
  mutable std::mutex mu_;
  std::vector<Report> reports_;
  std::jthread thread_;
};

}  // namespace zorvik::testing
