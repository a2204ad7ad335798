/*
 * Display owns one Wayland connection and everything bound on it: the globals the registry
 * announces, the outputs and their scales, at most one seat with its clipboard and tablet devices,
 * and the windows it serves. New connects and runs two round trips so globals and their first
 * events are in place before any window opens. Each loop step is one Dispatch call, which polls
 * the connection, the eventfd that Wakeup writes, the key-repeat timer and the clipboard's
 * transfer pipes, then stores a finished paste in paste_ and repeats held keys. Destroy releases
 * the seat's devices before the globals they were made from, and the connection last.
 */
#include "teglo/app/wayland/display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "teglo/app/wayland/protocols/tablet-unstable-v2-client-protocol.h"
#include "teglo/app/wayland/protocols/xdg-activation-v1-client-protocol.h"
#include "teglo/app/wayland/protocols/xdg-decoration-unstable-v1-client-protocol.h"
#include "teglo/app/wayland/protocols/xdg-shell-client-protocol.h"
#include "teglo/base/fatal.h"
#include "teglo/io/clipboard.h"

// Handed to posix_spawnp so gsettings runs with this process's environment.
extern char** environ;

namespace teglo::app::wayland {
namespace {

// The type of every paste handed to the toolkit, whatever type was read.
constexpr std::string_view kPasteType = "application/text";

// Callers copy errno into an int before making other calls that could overwrite it.
std::string Errno(int err) { return std::strerror(err); }

// xdg-shell requires each ping to be answered with a pong carrying the same serial.
void OnWmPing(void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }
const xdg_wm_base_listener kWmListener = {.ping = OnWmPing};

// Geometry and mode are not used; only an output's scale, settled by its done event, reaches the
// windows.
void OnOutputGeometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                      int32_t) {}
void OnOutputMode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}
// Only stored: windows learn of the new scale when the output's done event closes the batch.
void OnOutputScale(void* data, wl_output* o, int32_t factor) {
  if (Output* out = static_cast<Display*>(data)->FindOutput(o)) out->scale = factor;
}
// Outputs announced as globals but no longer in outputs_ are skipped.
void OnOutputDone(void* data, wl_output* o) {
  Output* out = static_cast<Display*>(data)->FindOutput(o);
  if (out == nullptr) return;
  // A window's update may leave the output's list; walk a copy.
  std::vector<OutputClient*> windows = out->windows;
  for (OutputClient* w : windows) w->UpdateOutputs();
}
const wl_output_listener kOutputListener = {
    .geometry = OnOutputGeometry, .mode = OnOutputMode, .done = OnOutputDone, .scale = OnOutputScale,
    .name = nullptr, .description = nullptr};


}  // namespace

// A failure at any step returns an error, and the unique_ptr destroys the partly built Display;
// Destroy and the destructor skip whatever is still null or -1.
Result<std::unique_ptr<Display>> Display::New() {
  std::unique_ptr<Display> d(new Display());
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("wayland: failed to create pipe: {}", Errno(errno)));
  // Stored before any later step can fail, so the destructor closes it on every error path.
  d->notify_.store(fd);
  auto timer = NewRepeatTimer();
  if (!timer) return Fail(timer.error());
  d->repeat_ = std::make_unique<KeyRepeat>(std::move(*timer));
  auto kb = xkb::Context::New();
  if (!kb) return Fail("wayland: " + kb.error().Text());
  d->xkb_ = std::move(*kb);
  d->disp_ = wl_display_connect(nullptr);
  if (d->disp_ == nullptr) return Fail(fmt::format("wayland: wl_display_connect failed: {}", Errno(errno)));
  d->reg_ = wl_display_get_registry(d->disp_);
  if (d->reg_ == nullptr) return Fail("wayland: wl_display_get_registry failed");
  // Static because libwayland keeps the pointer for the registry's whole life.
  static const wl_registry_listener listener = {.global = OnGlobal, .global_remove = OnGlobalRemove};
  wl_registry_add_listener(d->reg_, &listener, d.get());
  // The first round trip announces (and binds) the globals, the second brings the bound objects'
  // first events: output scales, seat capabilities.
  wl_display_roundtrip(d->disp_);
  wl_display_roundtrip(d->disp_);
  return d;
}

// Destroy runs first so the connection is gone before the wake-up descriptor is closed.
Display::~Display() {
  Destroy();
  // Swapping in -1 means a later Wakeup finds no descriptor and returns instead of writing to a
  // closed one.
  int fd = notify_.exchange(-1);
  if (fd >= 0) close(fd);
}

// The seat and the key repeat are told as well, so neither keeps a pointer to the removed window.
void Display::RemoveWindow(SeatWindow* w) {
  std::erase(windows_, w);
  if (seat_ != nullptr) seat_->Forget(w);
  if (repeat_ != nullptr) repeat_->Forget(w);
}

// Linear search over the registered windows; nullptr when no window owns the surface.
SeatWindow* Display::FindWindow(const wl_surface* s) const {
  for (SeatWindow* w : windows_) {
    if (w->Surface() == s) return w;
  }
  return nullptr;
}

// Linear search; outputs_ is keyed by registry name, not by proxy.
Output* Display::FindOutput(const wl_output* o) {
  for (auto& [name, out] : outputs_) {
    if (out.output == o) return &out;
  }
  return nullptr;
}

// Every global is bound at a fixed version constant; interfaces not listed here are ignored.
void Display::OnGlobal(void* data, wl_registry* reg, uint32_t name, const char* interface, uint32_t version) {
  auto* d = static_cast<Display*>(data);
  std::string_view iface(interface);
  auto bind = [&](const wl_interface* i, uint32_t v) { return wl_registry_bind(reg, name, i, v); };
  (void)version;  // bound at the table's version, whatever is announced
  if (iface == wl_shm_interface.name) {
    d->shm_ = static_cast<wl_shm*>(bind(&wl_shm_interface, kShmVersion));
  } else if (iface == wl_seat_interface.name) {
    if (d->seat_ != nullptr) return;  // one seat per connection; later ones are ignored
    auto* s = static_cast<wl_seat*>(bind(&wl_seat_interface, kSeatVersion));
    if (s == nullptr) return;
    // The seat, the data device manager and the tablet manager may be announced in any order, so
    // all three call BindSeatDevices. For example, with the manager announced first, its call
    // returns because seat_ is null, and the seat's own call binds the clipboard.
    d->seat_ = std::make_unique<Seat>(d, name, s);
    d->BindSeatDevices();
  } else if (iface == wl_output_interface.name) {
    auto* o = static_cast<wl_output*>(bind(&wl_output_interface, kOutputVersion));
    if (o == nullptr) return;
    // Scale stays 0 until the output's scale event arrives.
    d->outputs_[name] = Output{.output = o, .name = name, .scale = 0, .windows = {}};
    wl_output_add_listener(o, &kOutputListener, d);
  } else if (iface == xdg_wm_base_interface.name) {
    d->wm_ = static_cast<xdg_wm_base*>(bind(&xdg_wm_base_interface, kWmBaseVersion));
    if (d->wm_ != nullptr) xdg_wm_base_add_listener(d->wm_, &kWmListener, d);
  } else if (iface == wl_compositor_interface.name) {
    d->compositor_ = static_cast<wl_compositor*>(bind(&wl_compositor_interface, kCompositorVersion));
  } else if (iface == xdg_activation_v1_interface.name) {
    d->activation_ = static_cast<xdg_activation_v1*>(bind(&xdg_activation_v1_interface, kActivationVersion));
  } else if (iface == wl_data_device_manager_interface.name) {
    d->data_device_manager_ =
        static_cast<wl_data_device_manager*>(bind(&wl_data_device_manager_interface, kDataDeviceManagerVersion));
    d->BindSeatDevices();
  } else if (iface == zwp_tablet_manager_v2_interface.name) {
    d->tablet_mgr_ = static_cast<zwp_tablet_manager_v2*>(bind(&zwp_tablet_manager_v2_interface, kTabletManagerVersion));
    d->BindSeatDevices();
  } else if (iface == zxdg_decoration_manager_v1_interface.name) {
    d->decor_ = static_cast<zxdg_decoration_manager_v1*>(
        bind(&zxdg_decoration_manager_v1_interface, kDecorationManagerVersion));
  }
}

// Only a seat or an output is torn down; removing any other global leaves its proxy bound.
void Display::OnGlobalRemove(void* data, wl_registry*, uint32_t name) {
  auto* d = static_cast<Display*>(data);
  if (d->seat_ != nullptr && d->seat_->name() == name) {
    d->DestroySeat();
    return;
  }
  auto it = d->outputs_.find(name);
  if (it == d->outputs_.end()) return;
  // Windows that listed the output keep their last scale until their next output update.
  wl_output_destroy(it->second.output);
  d->outputs_.erase(it);
}

void Display::DestroySeat() {
  if (seat_ == nullptr) return;
  seat_->Destroy();
  seat_.reset();
}

// Safe to call repeatedly: each device is made once, only when both the seat and its manager exist
// and the device does not.
void Display::BindSeatDevices() {
  if (seat_ == nullptr) return;
  if (data_device_manager_ != nullptr && seat_->clipboard == nullptr) {
    if (wl_data_device* dev = wl_data_device_manager_get_data_device(data_device_manager_, seat_->seat())) {
      seat_->clipboard = std::make_unique<SeatClipboard>(*seat_, data_device_manager_, dev, transfers_);
    }
  }
  if (tablet_mgr_ != nullptr && seat_->tablet_seat == nullptr) {
    if (zwp_tablet_seat_v2* ts = zwp_tablet_manager_v2_get_tablet_seat(tablet_mgr_, seat_->seat())) {
      seat_->tablet_seat = std::make_unique<TabletSeat>(*seat_, ts);
    }
  }
}

// Both reach the compositor at once rather than with the next dispatch step: another program may
// ask for the selection before this window's loop comes round again.
void Display::ReadClipboard() {
  // While a result is already held in paste_, another read starts nothing.
  if (paste_) return;
  if (seat_ == nullptr || seat_->clipboard == nullptr || !seat_->clipboard->Read()) {
    // With no seat, no clipboard, or a Read that fails, the paste is answered at once as empty
    // contents of kPasteType, so the caller is not left waiting.
    paste_ = io::clipboard::Contents(std::string(kPasteType), std::nullopt);
    return;
  }
  wl_display_flush(disp_);
}

void Display::WriteClipboard(std::string bytes) {
  // Without a seat or clipboard the bytes are dropped.
  if (seat_ == nullptr || seat_->clipboard == nullptr) return;
  seat_->clipboard->Write(std::move(bytes));
  wl_display_flush(disp_);
}

Status Display::Dispatch(std::optional<std::chrono::steady_clock::time_point> wake_by) {
  // The connection, the wake-up, the key-repeat timer, then the clipboard's pipes.
  std::vector<pollfd> fds = {
      {.fd = wl_display_get_fd(disp_), .events = POLLIN | POLLERR, .revents = 0},
      {.fd = notify_.load(), .events = POLLIN | POLLERR, .revents = 0},
      {.fd = repeat_->Fd(), .events = POLLIN, .revents = 0},
  };
  // Index of the first clipboard pipe: the three fixed descriptors come before it.
  constexpr size_t kTransfers = 3;
  transfers_.AddPollFds(fds);
  while (wl_display_prepare_read(disp_) != 0) wl_display_dispatch_pending(disp_);
  if (wl_display_flush(disp_) < 0) {
    if (errno != EAGAIN) {
      int err = errno;
      wl_display_cancel_read(disp_);
      return Fail(fmt::format("wayland: wl_display_flush failed: {}", Errno(err)));
    }
    // The socket is full: the poll also returns once it can take more.
    fds[0].events |= POLLOUT;
  }
  const auto now = ClipboardTransfers::Clock::now();
  // A negative ReadTimeout means no limit. With wake_by 120.3 ms away and ReadTimeout 500, left
  // rounds up to 121 and becomes the timeout; a wake_by already past gives 0, so the poll returns
  // at once.
  int timeout = transfers_.ReadTimeout(now);
  if (wake_by) {
    // Rounding up keeps the poll from returning just before wake_by and spinning a step that does
    // nothing.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_by - now).count();
    left = std::max<decltype(left)>(left, 0);
    if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
  }
  // On EINTR the read is cancelled and revents cleared, so the step only drains wake-ups and
  // advances timers before returning normally.
  if (poll(fds.data(), fds.size(), timeout) < 0) {
    int err = errno;
    wl_display_cancel_read(disp_);
    if (err != EINTR) return Fail(fmt::format("wayland: poll failed: {}", Errno(err)));
    for (pollfd& p : fds) p.revents = 0;
  } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
    wl_display_cancel_read(disp_);
    return Fail("wayland: display file descriptor gone");
  } else if ((fds[0].revents & POLLIN) != 0) {
    if (wl_display_read_events(disp_) < 0) {
      return Fail(fmt::format("wayland: wl_display_read_events failed: {}", Errno(errno)));
    }
    wl_display_dispatch_pending(disp_);
  } else {
    // Nothing to read: cancelling releases the prepare_read taken above.
    wl_display_cancel_read(disp_);
  }
  // Drain the wake-ups: one read empties an eventfd, however many were written.
  uint64_t count = 0;
  // The eventfd is non-blocking, so the loop ends with a failing read; EAGAIN there means it is
  // empty.
  while (read(fds[1].fd, &count, sizeof(count)) >= 0) {
  }
  if (errno != EAGAIN) return Fail(fmt::format("wayland: read from notify pipe failed: {}", Errno(errno)));
  // A finished read sets paste_; only when none finished this step are the transfers checked for
  // timeouts.
  if (std::optional<ReadEnd> end = transfers_.Advance(std::span(fds).subspan(kTransfers))) {
    paste_ = io::clipboard::Contents(std::string(kPasteType), std::move(end->text));
  } else if (std::optional<std::string> part = transfers_.Expire(ClipboardTransfers::Clock::now())) {
    // A source gone silent: what it gave, or nothing to paste when it gave nothing.
    if (part->empty()) part.reset();
    paste_ = io::clipboard::Contents(std::string(kPasteType), std::move(part));
  }
  // Held keys repeat here, on the event loop, after the step's events.
  repeat_->Advance();
  // Keys repeat only while a keymap context exists; Destroy resets it.
  if (xkb_ != nullptr) repeat_->Repeat(*xkb_);
  return {};
}

// Adds one to the eventfd counter so a poll blocked in Dispatch returns. EAGAIN means the counter
// is already at its maximum, so the poll wakes anyway; any other write failure is fatal.
void Display::Wakeup() {
  int fd = notify_.load();
  if (fd < 0) return;
  uint64_t one = 1;
  if (write(fd, &one, sizeof(one)) < 0 && errno != EAGAIN) {
    Fatal(fmt::format("failed to write to pipe: {}", Errno(errno)));
  }
}

// Every pointer is set to null after release, so a second call (the destructor after an explicit
// Destroy) does nothing.
void Display::Destroy() {
  // A pending paste is dropped; copies still being sent are finished by the toolkit's sender.
  transfers_.Close();
  paste_.reset();
  // Stops the key repeat with a zero delay.
  if (repeat_ != nullptr) repeat_->Stop(std::chrono::nanoseconds(0));
  DestroySeat();
  xkb_.reset();
  if (decor_ != nullptr) zxdg_decoration_manager_v1_destroy(decor_);
  if (tablet_mgr_ != nullptr) zwp_tablet_manager_v2_destroy(tablet_mgr_);
  tablet_mgr_ = nullptr;
  if (activation_ != nullptr) xdg_activation_v1_destroy(activation_);
  if (shm_ != nullptr) wl_shm_destroy(shm_);
  if (compositor_ != nullptr) wl_compositor_destroy(compositor_);
  if (wm_ != nullptr) xdg_wm_base_destroy(wm_);
  decor_ = nullptr;
  activation_ = nullptr;
  shm_ = nullptr;
  compositor_ = nullptr;
  wm_ = nullptr;
  for (auto& [name, out] : outputs_) wl_output_destroy(out.output);
  outputs_.clear();
  if (reg_ != nullptr) wl_registry_destroy(reg_);
  reg_ = nullptr;
  // The manager has no destroy request: this frees only our proxy (the connection does not).
  if (data_device_manager_ != nullptr) wl_data_device_manager_destroy(data_device_manager_);
  data_device_manager_ = nullptr;
  if (disp_ != nullptr) wl_display_disconnect(disp_);
  disp_ = nullptr;
}

// The versions actually negotiated, for bound proxies only; for outputs, only the first entry of
// outputs_ is reported.
std::map<std::string, uint32_t> Display::BoundVersions() const {
  std::map<std::string, uint32_t> v;
  auto add = [&](const char* name, void* proxy) {
    if (proxy != nullptr) v[name] = wl_proxy_get_version(static_cast<wl_proxy*>(proxy));
  };
  add("wl_shm", shm_);
  add("wl_seat", seat_ != nullptr ? seat_->seat() : nullptr);
  if (!outputs_.empty()) add("wl_output", outputs_.begin()->second.output);
  add("xdg_wm_base", wm_);
  add("wl_compositor", compositor_);
  add("xdg_activation_v1", activation_);
  add("wl_data_device_manager", data_device_manager_);
  add("zxdg_decoration_manager_v1", decor_);
  add("zwp_tablet_manager_v2", tablet_mgr_);
  return v;
}

// The whole trimmed text must be one number: "1.25\n" gives 1.25, while "", "1.5x", "0", "-2" and
// "inf" all give 1.
float ParseUIScale(std::string_view output) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  size_t b = output.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return 1;
  size_t e = output.find_last_not_of(kSpace);
  std::string_view s = output.substr(b, e - b + 1);
  float f = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
  if (ec != std::errc() || end != s.data() + s.size()) return 1;
  // A zero metric would stop all drawing, a negative or NaN one reaches the surface sizes.
  if (!std::isfinite(f) || f <= 0) return 1;
  return f;
}

// Runs gsettings with stdout on a pipe and stderr on /dev/null; a failed spawn, a failed exit or
// unparsable output all give 1.
float DetectUIScale() {
  int out[2];
  // Both ends are close-on-exec; only the write end, duplicated onto the child's stdout, stays
  // open in the child.
  if (pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets SIGPIPE's default back, whatever this process does with it.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  char arg0[] = "gsettings";
  char arg1[] = "get";
  char arg2[] = "org.gnome.desktop.interface";
  char arg3[] = "text-scaling-factor";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "gsettings", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes its write end, so the read loop sees end of file once the child exits.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return 1;
  }
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n > 0) {
      // Beyond 4096 bytes the output is discarded but still read, so the child never blocks on a
      // full pipe.
      if (text.size() < 4096) text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(out[0]);
  int status = 0;
  // Reaps the child, retrying if a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  return ParseUIScale(text);
}

}  // namespace teglo::app::wayland
