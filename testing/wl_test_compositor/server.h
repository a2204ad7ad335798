// The test compositor's server: a real libwayland-server peer for what weston cannot be made to
// send. It offers a seat with a keyboard whose keymap travels in a memfd (modes as below), extra
// globals by interface name, and on request a desktop: wl_compositor (surfaces, regions, frame
// callbacks), wl_shm, outputs with a chosen scale, the xdg shell (configures, close, ping), the
// toplevel decoration manager with a chosen mode and xdg activation. It records the binds with
// their versions and the requests with their arguments, and scripted events (configures, close,
// output enter and leave, global removal, new outputs) are posted to it from the test.
//
// libwayland-server is called only on the server's own thread: Post runs a closure there (woken
// through an eventfd) and waits for it; the records are read under a lock.
//
// Seat modes: keyboard (default), no-seat, no-keyboard (a pointer only), no-keymap (the keyboard
// announces no keymap), bad-size (the keymap's announced size exceeds the file by 1 MiB). A test
// switches the capabilities at run time and sends pointer, touch and keyboard events with the
// timestamps and serials it chooses, to the last surface given a role (the toplevel's). Requests
// on the seat's devices are recorded too ("wl_seat.get_pointer", "wl_pointer.release",
// "wl_pointer.set_cursor <serial> <hotspot x> <hotspot y>" or "... <serial> none").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/wl_test_compositor/server_extras.h"

struct wl_display;

namespace zorvik::testing::wl {

struct ServerOptions {
  std::string mode = "keyboard";
  std::string layout = "us";
  std::vector<std::string> globals;  // announced by interface name only
  // The desktop globals: wl_compositor 4, wl_shm, xdg_wm_base 2 and the outputs below.
  bool desktop = false;
  std::vector<int> output_scales = {1};
  // Desktop globals left out ("wl_compositor", "wl_shm", "xdg_wm_base", "wl_output").
  std::set<std::string> omit;
  // Frame callbacks are held until FrameDone (else each is done as soon as it is asked for).
  bool hold_frames = false;
  // Announce the decoration manager; each toplevel decoration is configured with this mode
  // (1 client side, 2 server side).
  std::optional<uint32_t> decoration_mode;
  bool activation = false;
  // A second seat after the first.
  bool second_seat = false;
  // The first capabilities sent; by default the mode's (keyboard, or pointer for no-keyboard).
  std::optional<uint32_t> capabilities;
  // The data-device manager and the tablet manager (server_extras.h).
  bool data_device = false;
  bool tablet = false;
};

class Server {
 public:
  // Listens on socket (an absolute path, or a name under XDG_RUNTIME_DIR). nullptr on failure.
  static std::unique_ptr<Server> Create(const ServerOptions& opts, const std::string& socket, std::string* error);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs on a thread of the server's own until the destructor.
  void StartThread();
  // Runs on the calling thread until SIGTERM or SIGINT (the program).
  void RunUntilSignal();

  // Runs f on the server's thread and waits for it.
  void Post(const std::function<void()>& f);

  // Records.
  struct Bind {
    std::string interface;
    uint32_t version;
    friend bool operator==(const Bind&, const Bind&) = default;
  };
  std::vector<Bind> Binds();
  // "interface.request args" in order, e.g. "wl_surface.set_buffer_scale 2".
  std::vector<std::string> Requests();
  // Whether a request line with this prefix was recorded.
  bool Saw(const std::string& prefix);

  // Scripted events (each runs on the server's thread and flushes the clients). Outputs and
  // seats are named by index in the order they were made.
  int AddOutput(int scale);
  void RemoveOutput(int index);
  void RemoveSeat(int index);
  // With hold_frames: sends done to every frame callback held so far; returns how many.
  int FrameDone();
  // A ping on the last xdg_wm_base bound; its pong is recorded ("xdg_wm_base.pong <serial>").
  void Ping(uint32_t serial);
  // The last toplevel's configure with this size, then its xdg surface's with a new serial.
  void ConfigureToplevel(int width, int height);
  void CloseToplevel();
  // The last surface enters (or leaves) the output, as bound by that surface's client.
  void EnterOutput(int index, bool enter = true);
  void ConfigureDecoration(uint32_t mode);

  // The seat: capabilities (WL_SEAT_CAPABILITY_* bits) sent to every bound seat object now.
  void SetCapabilities(uint32_t caps);
  // To every keyboard.
  void RepeatInfo(int32_t rate, int32_t delay_ms);
  // kind "keymap" (layout compiled, the default), "no-keymap" or "bad-size", to every keyboard.
  void SendKeymap(const std::string& kind, const std::string& layout = "us");
  // Input events to the devices of the last surface's client, on that surface. Times in
  // milliseconds; positions in surface units.
  void PointerEnter(uint32_t serial, double x, double y);
  void PointerLeave(uint32_t serial);
  void PointerMotion(uint32_t time, double x, double y);
  void PointerButton(uint32_t serial, uint32_t time, uint32_t button, bool pressed);
  void PointerAxis(uint32_t time, uint32_t axis, double value);
  void PointerAxisSource(uint32_t source);
  void PointerAxisDiscrete(uint32_t axis, int32_t steps);
  void PointerAxisStop(uint32_t time, uint32_t axis);
  void PointerFrame();
  void TouchDown(uint32_t serial, uint32_t time, int32_t id, double x, double y);
  void TouchUp(uint32_t serial, uint32_t time, int32_t id);
  void TouchMotion(uint32_t time, int32_t id, double x, double y);
  void TouchFrame();
  void TouchCancel();
  void KeyboardEnter(uint32_t serial);
  void KeyboardLeave(uint32_t serial);
  // key: the kernel key code (KEY_A 30).
  void Key(uint32_t serial, uint32_t time, uint32_t key, bool pressed);
  void Modifiers(uint32_t serial, uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group);
  // The extra globals the options asked for; nullptr otherwise.
  DataDeviceServer* data_devices();
  TabletServer* tablets();

  struct State;

 private:
  Server() = default;
  int AddOutputNow(int scale);
  std::unique_ptr<State> st_;
  std::jthread thread_;
};

}  // namespace zorvik::testing::wl
