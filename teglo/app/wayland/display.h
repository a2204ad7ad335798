// The Wayland display connection of one toolkit window: connecting, binding the compositor's
// globals at fixed versions, following outputs, seats and global removal, the dispatch step the
// window's event loop runs when it has no event to hand out, its wake-up, and the teardown.
//
// Every window opens its own connection. Listener user data is the owning record (the display for
// the registry, outputs and the shell; the seat for its own events), so no process-wide table maps
// objects to records; an event for an object the display does not know is ignored.
//
// Threads: everything runs on the window's event-loop thread except Wakeup, which any thread may
// call until the Display object is destroyed. The wake-up descriptor is an eventfd that only the
// destructor closes, so a late Wakeup after Destroy writes into it harmlessly and never into a
// reused descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "teglo/app/wayland/clipboard_io.h"
#include "teglo/app/wayland/key_repeat.h"
#include "teglo/app/wayland/seat.h"
#include "teglo/app/xkb/xkb.h"
#include "teglo/base/error.h"
#include "teglo/io/transfer.h"

struct wl_display;
struct wl_registry;
struct wl_compositor;
struct wl_shm;
struct wl_seat;
struct wl_output;
struct wl_data_device_manager;
struct xdg_wm_base;
struct xdg_activation_v1;
struct zxdg_decoration_manager_v1;
struct zwp_tablet_manager_v2;

namespace teglo::app::wayland {

class Display;

// A window whose surface entered an output; told when the output's settings are complete.
class OutputClient {
 public:
  virtual ~OutputClient() = default;
  virtual void UpdateOutputs() = 0;
};

// One bound output.
struct Output {
  wl_output* output = nullptr;
  uint32_t name = 0;
  // The buffer scale the output reported; 0 until its scale event.
  int32_t scale = 0;
  // The windows whose surface entered it, each once.
  std::vector<OutputClient*> windows;
};

// The versions the globals are bound at, whatever the compositor announces.
inline constexpr uint32_t kShmVersion = 1;
inline constexpr uint32_t kSeatVersion = 5;
inline constexpr uint32_t kOutputVersion = 2;
inline constexpr uint32_t kWmBaseVersion = 1;
inline constexpr uint32_t kCompositorVersion = 3;
inline constexpr uint32_t kActivationVersion = 1;
inline constexpr uint32_t kDataDeviceManagerVersion = 3;
inline constexpr uint32_t kDecorationManagerVersion = 1;
inline constexpr uint32_t kTabletManagerVersion = 1;

class Display {
 public:
  // Opens the connection to the default display (WAYLAND_DISPLAY, as libwayland reads it) and
  // binds the globals: two round trips, the second delivering the bound objects' first events.
  // Errors: "wayland: failed to create pipe: …", the repeat timer's, "wayland: <keyboard-map error>",
  // "wayland: wl_display_connect failed: …", "wayland: wl_display_get_registry failed"; the
  // partly opened record is released first.
  static Result<std::unique_ptr<Display>> New();
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // One blocking step: dispatches what is queued, flushes, polls the connection, the wake-up
  // descriptor and the key-repeat timer, reads and dispatches the connection's events, drains the
  // wake-ups, counts the timer's expirations and delivers the key repeats that came due. Errors:
  // "wayland: wl_display_flush failed: …", "wayland: poll failed: …", "wayland: display file
  // descriptor gone", "wayland: wl_display_read_events failed: …", "wayland: read from notify
  // pipe failed: …". With wake_by, the poll returns no later than then.
  Status Dispatch(std::optional<std::chrono::steady_clock::time_point> wake_by = std::nullopt);
  // Makes a running or the next Dispatch return. Any thread.
  void Wakeup();
  // Releases every protocol object and the connection, in order; repeatable. The wake-up
  // descriptor stays open until the destructor.
  void Destroy();

  wl_display* display() const { return disp_; }
  wl_compositor* compositor() const { return compositor_; }
  xdg_wm_base* wm() const { return wm_; }
  wl_shm* shm() const { return shm_; }
  wl_data_device_manager* data_device_manager() const { return data_device_manager_; }
  zxdg_decoration_manager_v1* decor() const { return decor_; }
  zwp_tablet_manager_v2* tablet_manager() const { return tablet_mgr_; }
  xdg_activation_v1* activation() const { return activation_; }
  Seat* seat() const { return seat_.get(); }
  xkb::Context* keyboard() const { return xkb_.get(); }
  KeyRepeat& repeat() { return *repeat_; }
  // The windows on this connection, found by their surface for the seat's events.
  void AddWindow(SeatWindow* w) { windows_.push_back(w); }
  void RemoveWindow(SeatWindow* w);
  SeatWindow* FindWindow(const wl_surface* s) const;
  // The clipboard: a paste reads in this display's poll set, and its answer is taken by the window
  // after the step that finished it; a copy replaces the seat's data source. Every paste is
  // answered: with the text read, or at once with nothing when there is nothing to read (no data
  // device, no offer with a text type, no pipe). A paste while one is pending or its answer not
  // yet taken is served by that answer.
  void ReadClipboard();
  void WriteClipboard(std::string bytes);
  std::optional<io::transfer::DataEvent> TakePaste() { return std::exchange(paste_, std::nullopt); }
  ClipboardTransfers& transfers() { return transfers_; }
  // Registry name to output.
  std::map<uint32_t, Output>& outputs() { return outputs_; }
  // The output record of a bound output object; nullptr for one the display does not know.
  Output* FindOutput(const wl_output* o);

  // The version each bound global's object has, by interface name (for checking the table).
  std::map<std::string, uint32_t> BoundVersions() const;

 private:
  Display() = default;
  static void OnGlobal(void* data, wl_registry* reg, uint32_t name, const char* interface, uint32_t version);
  static void OnGlobalRemove(void* data, wl_registry* reg, uint32_t name);
  void DestroySeat();
  // The seat's data device and tablet seat, once the seat and the matching manager are both bound
  // (whichever the compositor announced first).
  void BindSeatDevices();

  wl_display* disp_ = nullptr;
  wl_registry* reg_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  xdg_wm_base* wm_ = nullptr;
  wl_shm* shm_ = nullptr;
  wl_data_device_manager* data_device_manager_ = nullptr;
  zxdg_decoration_manager_v1* decor_ = nullptr;
  zwp_tablet_manager_v2* tablet_mgr_ = nullptr;
  ClipboardTransfers transfers_;
  std::optional<io::transfer::DataEvent> paste_;
  xdg_activation_v1* activation_ = nullptr;
  std::unique_ptr<Seat> seat_;
  std::unique_ptr<xkb::Context> xkb_;
  std::unique_ptr<KeyRepeat> repeat_;
  std::vector<SeatWindow*> windows_;
  std::map<uint32_t, Output> outputs_;
  // The wake-up eventfd; -1 once closed.
  std::atomic<int> notify_{-1};
};

// The desktop's text-scaling factor: `gsettings get org.gnome.desktop.interface
// text-scaling-factor`, run without a shell. 1 when the program cannot run, fails, or prints
// anything but a positive finite number.
float DetectUIScale();
// The factor from gsettings' output: trimmed, parsed as a float; 1 for anything but a positive
// finite number.
float ParseUIScale(std::string_view output);

}  // namespace teglo::app::wayland
