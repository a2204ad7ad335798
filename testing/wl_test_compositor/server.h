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
// announces no keymap), bad-size (the keymap's announced size exceeds the file by 1 MiB).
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

  struct State;

 private:
  Server() = default;
  int AddOutputNow(int scale);
  std::unique_ptr<State> st_;
  std::jthread thread_;
};

}  // namespace zorvik::testing::wl
