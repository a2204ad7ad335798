/*
 * A Wayland compositor for tests. It runs a libwayland display loop and advertises a seat,
 * optional desktop globals (compositor, shm, xdg shell, outputs, decorations, activation) and bare
 * named globals. It records each seat, compositor, output, xdg_wm_base, decoration and activation
 * bind, and many client requests, as text. Test code never touches wayland objects itself: each
 * Server method wraps its work in a closure for Post, which queues it, wakes the loop through an
 * eventfd and blocks until OnWake has run it on the loop thread and flushed the clients. Post
 * waits for that loop, so it must be called from another thread after StartThread or
 * RunUntilSignal has started the loop.
 */
#include "testing/wl_test_compositor/server.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-server.h>
#include <xkbcommon/xkbcommon.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include "teglo/app/wayland/protocols/xdg-activation-v1-server-protocol.h"
#include "teglo/app/wayland/protocols/xdg-decoration-unstable-v1-server-protocol.h"
#include "teglo/app/wayland/protocols/xdg-shell-server-protocol.h"

namespace zorvik::testing::wl {

// Each resource and global made here carries a pointer to this State as user data, except outputs,
// which carry their OutputGlobal. That pointer is how the static handlers below reach it.
struct Server::State {
  ServerOptions opts;
  // CompileKeymap's text, so the size announced to clients counts the terminating byte. Create
  // refuses an empty keymap, so it is never empty once the server runs.
  std::string keymap;  // NUL included
  wl_display* display = nullptr;
  wl_event_loop* loop = nullptr;
  // An eventfd that Post writes and OnWake drains. It is non-blocking, so OnWake's drain loop ends
  // once the counter reads as empty.
  int wake_fd = -1;
  // The loop frees only the sources removed from it.
  wl_event_source* wake_source = nullptr;
  // The serial of the last xdg_surface.configure. SendConfigure increments it before sending, so
  // the first configure carries 1.
  uint32_t serial = 0;

  // Posted closures.
  std::mutex post_mu;
  // Notified after every finished closure, so each waiting Post can check whether its own ticket
  // has come.
  std::condition_variable post_cv;
  std::deque<std::function<void()>> posted;
  // Post numbers its closures from 1. Closures run in queue order, so done_count >= ticket means
  // that closure has run: with tickets 1 and 2 pending, the first waiter wakes at done_count 1 and
  // the second at 2.
  uint64_t posted_count = 0;
  uint64_t done_count = 0;

  // Records.
  std::mutex rec_mu;
  // One entry per recorded bind, in bind order; the test thread copies them through Binds under
  // rec_mu.
  std::vector<Bind> binds;
  // One line per recorded request, such as "xdg_toplevel.resize 9 8"; Requests and Saw read them
  // under rec_mu.
  std::vector<std::string> requests;

  // Server-thread objects.
  std::deque<wl_interface> named;
  // One slot per seat global. RemoveSeat nulls a slot instead of erasing it, so later indices
  // still name the same seat.
  std::vector<wl_global*> seats;
  // The capabilities each seat sends on bind; SetCapabilities replaces them and resends.
  uint32_t caps = 0;
  // Every bound wl_seat of every client, from all seat globals alike.
  std::vector<wl_resource*> seat_resources;
  // Device resources of all clients; ForDevices picks out those of the client owning last_surface.
  std::vector<wl_resource*> pointers;
  std::vector<wl_resource*> keyboards;
  std::vector<wl_resource*> touches;
  // The user data of one wl_output global. It lets BindOutput know its scale and where to list
  // bound resources, and points back to State for recording.
  struct OutputGlobal {
    State* st = nullptr;
    wl_global* global = nullptr;
    int scale = 1;
    std::vector<wl_resource*> resources;
  };
  // A deque, because emplace_back leaves the existing elements where they are, and each global
  // holds its element's address.
  std::deque<OutputGlobal> outputs;  // by index; a removed one keeps its slot with no global
  // The surface most recently given an xdg_surface role. Input and output enter/leave events go to
  // it, and it is cleared when that surface is destroyed.
  wl_resource* last_surface = nullptr;
  wl_resource* last_xdg_surface = nullptr;
  wl_resource* last_toplevel = nullptr;
  wl_resource* last_decoration = nullptr;
  bool toplevel_configured = false;  // the last toplevel had its first configure
  // Emptied by FrameDone; each callback's destroy handler removes it if the client destroys it
  // first.
  std::vector<wl_resource*> held_frames;  // with hold_frames: callbacks not yet done
  // The most recent xdg_wm_base binding, the target of Ping.
  wl_resource* last_wm = nullptr;
  // Made only when the options ask; they reach this State through ServerHooks.
  std::unique_ptr<DataDeviceServer> data_devices;
  std::unique_ptr<TabletServer> tablets;

  // Called by handlers on the loop thread while the test thread may read, hence the lock.
  void Record(std::string line) {
    std::lock_guard l(rec_mu);
    requests.push_back(std::move(line));
  }
  void RecordBind(const char* iface, uint32_t version) {
    std::lock_guard l(rec_mu);
    binds.push_back({iface, version});
  }
};

namespace {

using State = Server::State;

// Valid only for resources whose user data is State: not outputs, which OutputOf reads, and not
// the bare resources of BindNamed.
State* Of(wl_resource* r) { return static_cast<State*>(wl_resource_get_user_data(r)); }
// Shared destructor request. Destroying runs the resource's destroy callback, which clears any
// last_* pointer or list entry that names it.
void Destroy(wl_client*, wl_resource* r) { wl_resource_destroy(r); }

// Writes the whole text into an anonymous memory file, looping over short writes. Returns -1,
// closing the file, on any failed or zero-byte write. Empty text gives an empty file.
int MakeKeymapFd(const std::string& text) {
  int fd = memfd_create("wl-test-keymap", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return fd;
}

// Builds the keymap from evdev rules, model pc105 and the layout list, such as "us,de". Returns
// the text with its terminating byte, or empty when the context, the compilation or the string
// fails. xkbcommon hands out malloc'd text, hence free.
std::string CompileKeymap(const std::string& layout) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (ctx == nullptr) return {};
  xkb_rule_names names{.rules = "evdev", .model = "pc105", .layout = layout.c_str(), .variant = "", .options = ""};
  xkb_keymap* km = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::string text;
  if (km != nullptr) {
    char* s = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (s != nullptr) text.assign(s, std::strlen(s) + 1);
    free(s);
    xkb_keymap_unref(km);
  }
  xkb_context_unref(ctx);
  return text;
}

// The seat.

// kind: "keymap", "no-keymap" or "bad-size".
void SendKeymap(wl_resource* keyboard, const std::string& kind, const std::string& keymap) {
  // An empty file, size 0 and the NO_KEYMAP format. libwayland sends a duplicate of the
  // descriptor, so the file is closed here after sending.
  if (kind == "no-keymap") {
    int fd = MakeKeymapFd("");
    wl_keyboard_send_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_NO_KEYMAP, fd, 0);
    close(fd);
    return;
  }
  int fd = MakeKeymapFd(keymap);
  if (fd < 0) return;
  // keymap.size() counts the terminating byte.
  uint32_t size = static_cast<uint32_t>(keymap.size());
  // bad-size adds 1 MiB to the announced size: a 40000-byte keymap is announced as 40000 + 1048576
  // = 1088576 bytes, more than the file holds.
  if (kind == "bad-size") size += 1u << 20;
  wl_keyboard_send_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, size);
  close(fd);
}
// Maps the server mode to a kind. keyboard and no-keyboard send the real keymap; no-keymap and
// bad-size pass through by name.
void SendKeymap(State* st, wl_resource* keyboard) {
  SendKeymap(keyboard, st->opts.mode == "keyboard" || st->opts.mode == "no-keyboard" ? "keymap" : st->opts.mode,
             st->keymap);
}

// Shared by wl_pointer, wl_keyboard, wl_touch and wl_seat. The class name makes the line, for
// example "wl_keyboard.release".
void Release(wl_client*, wl_resource* r) {
  Of(r)->Record(std::string(wl_resource_get_class(r)) + ".release");
  wl_resource_destroy(r);
}
// One destroy callback for all three device kinds: erasing r from a list that does not hold it
// does nothing.
void OnDeviceGone(wl_resource* r) {
  State* st = Of(r);
  std::erase(st->pointers, r);
  std::erase(st->keyboards, r);
  std::erase(st->touches, r);
}
void OnSeatGone(wl_resource* r) { std::erase(Of(r)->seat_resources, r); }
const struct wl_keyboard_interface kKeyboardImpl = {.release = Release};
// Records "wl_pointer.set_cursor 7 3 4" for serial 7 with hotspot 3,4. With a null surface, a
// hidden cursor, it records "wl_pointer.set_cursor 7 none".
void PointerSetCursor(wl_client*, wl_resource* r, uint32_t serial, wl_resource* surface, int32_t hx, int32_t hy) {
  Of(r)->Record("wl_pointer.set_cursor " + std::to_string(serial) +
                (surface == nullptr ? std::string(" none") : " " + std::to_string(hx) + " " + std::to_string(hy)));
}
const struct wl_pointer_interface kPointerImpl = {.set_cursor = PointerSetCursor, .release = Release};
const struct wl_touch_interface kTouchImpl = {.release = Release};

// On failure it reports out of memory to the client and returns null. Callers must check before
// storing the result.
wl_resource* Create(wl_client* client, const wl_interface* iface, int version, uint32_t id, const void* impl,
                    State* st, wl_resource_destroy_func_t on_destroy = nullptr) {
  wl_resource* r = wl_resource_create(client, iface, version, id);
  if (r == nullptr) {
    wl_client_post_no_memory(client);
    return nullptr;
  }
  wl_resource_set_implementation(r, impl, st, on_destroy);
  return r;
}

// Devices take the seat resource's version, the one the client bound, at most kSeatVersion (5).
void SeatGetPointer(wl_client* client, wl_resource* seat, uint32_t id) {
  State* st = Of(seat);
  st->Record("wl_seat.get_pointer");
  wl_resource* r =
      Create(client, &wl_pointer_interface, wl_resource_get_version(seat), id, &kPointerImpl, st, OnDeviceGone);
  if (r != nullptr) st->pointers.push_back(r);
}
void SeatGetKeyboard(wl_client* client, wl_resource* seat, uint32_t id) {
  State* st = Of(seat);
  st->Record("wl_seat.get_keyboard");
  wl_resource* r =
      Create(client, &wl_keyboard_interface, wl_resource_get_version(seat), id, &kKeyboardImpl, st, OnDeviceGone);
  if (r == nullptr) return;
  st->keyboards.push_back(r);
  // The keymap is sent as soon as the keyboard exists, in the form the server mode selects.
  SendKeymap(st, r);
}
void SeatGetTouch(wl_client* client, wl_resource* seat, uint32_t id) {
  State* st = Of(seat);
  st->Record("wl_seat.get_touch");
  wl_resource* r = Create(client, &wl_touch_interface, wl_resource_get_version(seat), id, &kTouchImpl, st, OnDeviceGone);
  if (r != nullptr) st->touches.push_back(r);
}
const struct wl_seat_interface kSeatImpl = {
    .get_pointer = SeatGetPointer, .get_keyboard = SeatGetKeyboard, .get_touch = SeatGetTouch, .release = Release};

// Every seat global shares this handler, so a second seat looks the same as the first, "seat0"
// included. Capabilities are those of st->caps at bind time.
void BindSeat(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* st = static_cast<State*>(data);
  st->RecordBind("wl_seat", version);
  wl_resource* r = Create(client, &wl_seat_interface, static_cast<int>(version), id, &kSeatImpl, st, OnSeatGone);
  if (r == nullptr) return;
  st->seat_resources.push_back(r);
  wl_seat_send_capabilities(r, st->caps);
  if (version >= WL_SEAT_NAME_SINCE_VERSION) wl_seat_send_name(r, "seat0");
}

// The global's data is its wl_interface, not State, so this bind is not recorded, and the resource
// gets no implementation.
void BindNamed(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* iface = static_cast<const wl_interface*>(data);
  if (wl_resource_create(client, iface, static_cast<int>(version), id) == nullptr) wl_client_post_no_memory(client);
}

// Surfaces and regions.

void RegionAdd(wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {}
// Regions are accepted and ignored; add and subtract share the same no-op.
const struct wl_region_interface kRegionImpl = {.destroy = Destroy, .add = RegionAdd, .subtract = RegionAdd};

void SurfaceAttach(wl_client*, wl_resource* r, wl_resource*, int32_t, int32_t) { Of(r)->Record("wl_surface.attach"); }
void SurfaceDamage(wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {}
void OnHeldFrameGone(wl_resource* cb) { std::erase(Of(cb)->held_frames, cb); }
// With hold_frames, the callback gets a destroy handler so that one the client destroys leaves
// held_frames. Otherwise it is done with time 0 and destroyed at once.
void SurfaceFrame(wl_client* client, wl_resource* r, uint32_t id) {
  // This compositor shows nothing, so every frame is done at once, unless the test paces them.
  wl_resource* cb = wl_resource_create(client, &wl_callback_interface, 1, id);
  if (cb == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  State* st = Of(r);
  st->Record("wl_surface.frame");
  if (st->opts.hold_frames) {
    wl_resource_set_implementation(cb, nullptr, st, OnHeldFrameGone);
    st->held_frames.push_back(cb);
    return;
  }
  wl_callback_send_done(cb, 0);
  wl_resource_destroy(cb);
}
void SurfaceOpaque(wl_client*, wl_resource* r, wl_resource*) { Of(r)->Record("wl_surface.set_opaque_region"); }
void SurfaceInput(wl_client*, wl_resource*, wl_resource*) {}
void SendConfigure(State* st, int width, int height);
// Every commit is recorded. The configure reply happens at most once per toplevel, and only for
// the surface holding the last xdg role.
void SurfaceCommit(wl_client*, wl_resource* r) {
  State* st = Of(r);
  st->Record("wl_surface.commit");
  // A toplevel's first commit is answered with its first configure, leaving the size to it.
  if (st->last_toplevel != nullptr && !st->toplevel_configured && r == st->last_surface) {
    st->toplevel_configured = true;
    // Width and height 0 leave the choice of size to the client.
    SendConfigure(st, 0, 0);
  }
}
void SurfaceTransform(wl_client*, wl_resource*, int32_t) {}
void SurfaceScale(wl_client*, wl_resource* r, int32_t scale) {
  Of(r)->Record("wl_surface.set_buffer_scale " + std::to_string(scale));
}
void SurfaceDamageBuffer(wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {}
// offset is a version 5 request. The compositor global is created at version 4, so clients cannot
// reach it.
const struct wl_surface_interface kSurfaceImpl = {
    .destroy = Destroy,
    .attach = SurfaceAttach,
    .damage = SurfaceDamage,
    .frame = SurfaceFrame,
    .set_opaque_region = SurfaceOpaque,
    .set_input_region = SurfaceInput,
    .commit = SurfaceCommit,
    .set_buffer_transform = SurfaceTransform,
    .set_buffer_scale = SurfaceScale,
    .damage_buffer = SurfaceDamageBuffer,
    .offset = nullptr,
};

void OnSurfaceGone(wl_resource* r) {
  State* st = Of(r);
  if (st->last_surface == r) st->last_surface = nullptr;
}
// The surface follows the compositor's bound version, at most 4.
void CompositorCreateSurface(wl_client* client, wl_resource* r, uint32_t id) {
  State* st = Of(r);
  Create(client, &wl_surface_interface, wl_resource_get_version(r), id, &kSurfaceImpl, st, OnSurfaceGone);
}
void CompositorCreateRegion(wl_client* client, wl_resource* r, uint32_t id) {
  Create(client, &wl_region_interface, 1, id, &kRegionImpl, Of(r));
}
const struct wl_compositor_interface kCompositorImpl = {.create_surface = CompositorCreateSurface,
                                                        .create_region = CompositorCreateRegion};
void BindCompositor(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* st = static_cast<State*>(data);
  st->RecordBind("wl_compositor", version);
  Create(client, &wl_compositor_interface, static_cast<int>(version), id, &kCompositorImpl, st);
}

// Outputs.

using OutputGlobal = State::OutputGlobal;
// For wl_output resources only, whose user data is their OutputGlobal.
OutputGlobal* OutputOf(wl_resource* r) { return static_cast<OutputGlobal*>(wl_resource_get_user_data(r)); }
void OnOutputGone(wl_resource* r) { std::erase(OutputOf(r)->resources, r); }
const struct wl_output_interface kOutputImpl = {.release = Destroy};
// Each bind gets geometry 300 × 200 mm at 0,0 and a current mode of 1920 × 1080 at 60000 mHz (60
// Hz). Scale and done go only to bindings at version 2 or later.
void BindOutput(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* out = static_cast<OutputGlobal*>(data);
  out->st->RecordBind("wl_output", version);
  wl_resource* r = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
  if (r == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(r, &kOutputImpl, out, OnOutputGone);
  out->resources.push_back(r);
  wl_output_send_geometry(r, 0, 0, 300, 200, WL_OUTPUT_SUBPIXEL_UNKNOWN, "zorvik", "test", WL_OUTPUT_TRANSFORM_NORMAL);
  wl_output_send_mode(r, WL_OUTPUT_MODE_CURRENT, 1920, 1080, 60000);
  if (version >= WL_OUTPUT_SCALE_SINCE_VERSION) wl_output_send_scale(r, out->scale);
  if (version >= WL_OUTPUT_DONE_SINCE_VERSION) wl_output_send_done(r);
}

// The xdg shell.

void ToplevelSetTitle(wl_client*, wl_resource* r, const char* t) { Of(r)->Record(std::string("xdg_toplevel.set_title ") + t); }
void ToplevelSetAppId(wl_client*, wl_resource* r, const char* id) { Of(r)->Record(std::string("xdg_toplevel.set_app_id ") + id); }
void ToplevelSetParent(wl_client*, wl_resource*, wl_resource*) {}
void ToplevelMenu(wl_client*, wl_resource*, wl_resource*, uint32_t, int32_t, int32_t) {}
void ToplevelMove(wl_client*, wl_resource* r, wl_resource*, uint32_t serial) {
  Of(r)->Record("xdg_toplevel.move " + std::to_string(serial));
}
void ToplevelResize(wl_client*, wl_resource* r, wl_resource*, uint32_t serial, uint32_t edges) {
  Of(r)->Record("xdg_toplevel.resize " + std::to_string(serial) + " " + std::to_string(edges));
}
void ToplevelMaxSize(wl_client*, wl_resource* r, int32_t w, int32_t h) {
  Of(r)->Record("xdg_toplevel.set_max_size " + std::to_string(w) + " " + std::to_string(h));
}
void ToplevelMinSize(wl_client*, wl_resource* r, int32_t w, int32_t h) {
  Of(r)->Record("xdg_toplevel.set_min_size " + std::to_string(w) + " " + std::to_string(h));
}
void ToplevelSetMaximized(wl_client*, wl_resource* r) { Of(r)->Record("xdg_toplevel.set_maximized"); }
void ToplevelUnsetMaximized(wl_client*, wl_resource* r) { Of(r)->Record("xdg_toplevel.unset_maximized"); }
void ToplevelSetFullscreen(wl_client*, wl_resource* r, wl_resource*) { Of(r)->Record("xdg_toplevel.set_fullscreen"); }
void ToplevelUnsetFullscreen(wl_client*, wl_resource* r) { Of(r)->Record("xdg_toplevel.unset_fullscreen"); }
void ToplevelSetMinimized(wl_client*, wl_resource* r) { Of(r)->Record("xdg_toplevel.set_minimized"); }
const struct xdg_toplevel_interface kToplevelImpl = {
    .destroy = Destroy,
    .set_parent = ToplevelSetParent,
    .set_title = ToplevelSetTitle,
    .set_app_id = ToplevelSetAppId,
    .show_window_menu = ToplevelMenu,
    .move = ToplevelMove,
    .resize = ToplevelResize,
    .set_max_size = ToplevelMaxSize,
    .set_min_size = ToplevelMinSize,
    .set_maximized = ToplevelSetMaximized,
    .unset_maximized = ToplevelUnsetMaximized,
    .set_fullscreen = ToplevelSetFullscreen,
    .unset_fullscreen = ToplevelUnsetFullscreen,
    .set_minimized = ToplevelSetMinimized,
};

// Does nothing unless both the last toplevel and the last xdg_surface exist. Sends an empty states
// array, then the xdg_surface configure with the next serial, so the client must ack that serial.
void SendConfigure(State* st, int width, int height) {
  if (st->last_toplevel == nullptr || st->last_xdg_surface == nullptr) return;
  wl_array states;
  wl_array_init(&states);
  xdg_toplevel_send_configure(st->last_toplevel, width, height, &states);
  wl_array_release(&states);
  xdg_surface_send_configure(st->last_xdg_surface, ++st->serial);
}

void OnToplevelGone(wl_resource* r) {
  if (Of(r)->last_toplevel == r) Of(r)->last_toplevel = nullptr;
}
// The newest toplevel replaces the last one. toplevel_configured is reset, so its surface's next
// commit is answered with a configure.
void XdgSurfaceGetToplevel(wl_client* client, wl_resource* r, uint32_t id) {
  State* st = Of(r);
  wl_resource* t = Create(client, &xdg_toplevel_interface, wl_resource_get_version(r), id, &kToplevelImpl, st, OnToplevelGone);
  if (t == nullptr) return;
  st->last_toplevel = t;
  st->toplevel_configured = false;
}
// Popups are refused with a protocol error, which disconnects the client.
void XdgSurfaceGetPopup(wl_client*, wl_resource* r, uint32_t, wl_resource*, wl_resource*) {
  wl_resource_post_error(r, XDG_WM_BASE_ERROR_ROLE, "no popups here");
}
void XdgSurfaceGeometry(wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {}
void XdgSurfaceAck(wl_client*, wl_resource* r, uint32_t serial) {
  Of(r)->Record("xdg_surface.ack_configure " + std::to_string(serial));
}
const struct xdg_surface_interface kXdgSurfaceImpl = {.destroy = Destroy,
                                                      .get_toplevel = XdgSurfaceGetToplevel,
                                                      .get_popup = XdgSurfaceGetPopup,
                                                      .set_window_geometry = XdgSurfaceGeometry,
                                                      .ack_configure = XdgSurfaceAck};

void OnXdgSurfaceGone(wl_resource* r) {
  if (Of(r)->last_xdg_surface == r) Of(r)->last_xdg_surface = nullptr;
}
// last_surface is set before the xdg_surface is created, so it changes even when creation fails.
void WmGetXdgSurface(wl_client* client, wl_resource* r, uint32_t id, wl_resource* surface) {
  State* st = Of(r);
  st->last_surface = surface;  // the last surface with a role
  wl_resource* s =
      Create(client, &xdg_surface_interface, wl_resource_get_version(r), id, &kXdgSurfaceImpl, st, OnXdgSurfaceGone);
  if (s != nullptr) st->last_xdg_surface = s;
}
void WmCreatePositioner(wl_client*, wl_resource* r, uint32_t) {
  wl_resource_post_error(r, XDG_WM_BASE_ERROR_ROLE, "no positioners here");
}
void WmPong(wl_client*, wl_resource* r, uint32_t serial) { Of(r)->Record("xdg_wm_base.pong " + std::to_string(serial)); }
const struct xdg_wm_base_interface kWmImpl = {.destroy = Destroy,
                                              .create_positioner = WmCreatePositioner,
                                              .get_xdg_surface = WmGetXdgSurface,
                                              .pong = WmPong};
// Only the latest binding is kept for Ping. The destroy lambda clears it only if it is still that
// binding.
void BindWm(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* st = static_cast<State*>(data);
  st->RecordBind("xdg_wm_base", version);
  st->last_wm = Create(client, &xdg_wm_base_interface, static_cast<int>(version), id, &kWmImpl, st, [](wl_resource* r) {
    if (Of(r)->last_wm == r) Of(r)->last_wm = nullptr;
  });
}

// Decorations.

void DecorationSetMode(wl_client*, wl_resource* r, uint32_t mode) {
  Of(r)->Record("zxdg_toplevel_decoration_v1.set_mode " + std::to_string(mode));
}
void DecorationUnsetMode(wl_client*, wl_resource* r) { Of(r)->Record("zxdg_toplevel_decoration_v1.unset_mode"); }
const struct zxdg_toplevel_decoration_v1_interface kDecorationImpl = {
    .destroy = Destroy, .set_mode = DecorationSetMode, .unset_mode = DecorationUnsetMode};
void OnDecorationGone(wl_resource* r) {
  if (Of(r)->last_decoration == r) Of(r)->last_decoration = nullptr;
}
// decoration_mode is set whenever this global exists, since Create makes it only then, so the
// dereference holds. A new decoration is configured with that mode at once.
void DecorManagerGet(wl_client* client, wl_resource* r, uint32_t id, wl_resource*) {
  State* st = Of(r);
  wl_resource* d = Create(client, &zxdg_toplevel_decoration_v1_interface, wl_resource_get_version(r), id,
                          &kDecorationImpl, st, OnDecorationGone);
  if (d == nullptr) return;
  st->last_decoration = d;
  zxdg_toplevel_decoration_v1_send_configure(d, *st->opts.decoration_mode);
}
const struct zxdg_decoration_manager_v1_interface kDecorManagerImpl = {.destroy = Destroy,
                                                                       .get_toplevel_decoration = DecorManagerGet};
void BindDecorManager(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* st = static_cast<State*>(data);
  st->RecordBind("zxdg_decoration_manager_v1", version);
  Create(client, &zxdg_decoration_manager_v1_interface, static_cast<int>(version), id, &kDecorManagerImpl, st);
}

// Activation.

void TokenSetSerial(wl_client*, wl_resource* r, uint32_t serial, wl_resource*) {
  Of(r)->Record("xdg_activation_token_v1.set_serial " + std::to_string(serial));
}
void TokenSetAppId(wl_client*, wl_resource*, const char*) {}
void TokenSetSurface(wl_client*, wl_resource* r, wl_resource*) { Of(r)->Record("xdg_activation_token_v1.set_surface"); }
// Every token is "token-1", so an activation with it records "xdg_activation_v1.activate token-1".
void TokenCommit(wl_client*, wl_resource* r) {
  Of(r)->Record("xdg_activation_token_v1.commit");
  xdg_activation_token_v1_send_done(r, "token-1");
}
const struct xdg_activation_token_v1_interface kTokenImpl = {.set_serial = TokenSetSerial,
                                                             .set_app_id = TokenSetAppId,
                                                             .set_surface = TokenSetSurface,
                                                             .commit = TokenCommit,
                                                             .destroy = Destroy};
void ActivationGetToken(wl_client* client, wl_resource* r, uint32_t id) {
  Create(client, &xdg_activation_token_v1_interface, 1, id, &kTokenImpl, Of(r));
}
void ActivationActivate(wl_client*, wl_resource* r, const char* token, wl_resource*) {
  Of(r)->Record(std::string("xdg_activation_v1.activate ") + token);
}
const struct xdg_activation_v1_interface kActivationImpl = {
    .destroy = Destroy, .get_activation_token = ActivationGetToken, .activate = ActivationActivate};
void BindActivation(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* st = static_cast<State*>(data);
  st->RecordBind("xdg_activation_v1", version);
  Create(client, &xdg_activation_v1_interface, static_cast<int>(version), id, &kActivationImpl, st);
}

void BindShm(wl_client*, void*, uint32_t, uint32_t) {}

// Runs on the loop thread whenever Post has written to wake_fd.
int OnWake(int fd, uint32_t, void* data) {
  auto* st = static_cast<State*>(data);
  uint64_t n = 0;
  // An eventfd read returns and resets the whole counter. The descriptor is non-blocking, so the
  // loop stops when nothing is left.
  while (read(fd, &n, sizeof(n)) > 0) {
  }
  // Only what was posted before this wake-up: a later post wakes the loop again, and the clients'
  // requests are read in between. (Taking posts until none is left starved the clients when a
  // test posted its next one before this loop looked again: their requests went unread.)
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard l(st->post_mu);
    // The swap is done under the lock and the closures run outside it. A test thread can queue a
    // new post meanwhile, and that post's write wakes the loop again.
    batch.swap(st->posted);
  }
  for (std::function<void()>& f : batch) {
    f();
    // Flushing after each closure gets its events to the clients before its Post returns.
    wl_display_flush_clients(st->display);
    std::lock_guard l(st->post_mu);
    ++st->done_count;
    st->post_cv.notify_all();
  }
  return 0;
}

int OnSignal(int, void* data) {
  wl_display_terminate(static_cast<wl_display*>(data));
  return 0;
}

}  // namespace

// Steps run in order: check mode, compile keymap, create display, set up the wake fd, then seats,
// named globals, desktop globals and hooks. The socket comes last, so no client connects before
// every global exists. On any failure fail stores the reason and returns null, and the partial
// Server's destructor releases what was made; no thread is running yet.
std::unique_ptr<Server> Server::Create(const ServerOptions& opts, const std::string& socket, std::string* error) {
  auto fail = [&](std::string why) -> std::unique_ptr<Server> {
    if (error != nullptr) *error = std::move(why);
    return nullptr;
  };
  std::unique_ptr<Server> s(new Server());
  s->st_ = std::make_unique<State>();
  State& st = *s->st_;
  st.opts = opts;
  // These five are the only modes; any other name is refused before anything is created.
  if (opts.mode != "keyboard" && opts.mode != "no-seat" && opts.mode != "no-keyboard" && opts.mode != "no-keymap" &&
      opts.mode != "bad-size") {
    return fail("unknown mode " + opts.mode);
  }
  st.keymap = CompileKeymap(opts.layout);
  if (st.keymap.empty()) return fail("layout " + opts.layout + " does not compile");
  st.display = wl_display_create();
  if (st.display == nullptr) return fail("wl_display_create failed");
  st.loop = wl_display_get_event_loop(st.display);
  st.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // wake_source stays null if either the eventfd or its registration failed, so one check covers
  // both.
  if (st.wake_fd >= 0) st.wake_source = wl_event_loop_add_fd(st.loop, st.wake_fd, WL_EVENT_READABLE, OnWake, &st);
  if (st.wake_source == nullptr) return fail("no wake-up descriptor");
  constexpr int kSeatVersion = 5;
  // An explicit capabilities option wins. Otherwise no-keyboard gives a pointer-only seat, and
  // every other mode gives a keyboard-only seat.
  st.caps = opts.capabilities.value_or(opts.mode == "no-keyboard" ? WL_SEAT_CAPABILITY_POINTER
                                                                  : WL_SEAT_CAPABILITY_KEYBOARD);
  if (opts.mode != "no-seat") {
    int n = opts.second_seat ? 2 : 1;
    for (int i = 0; i < n; ++i) {
      wl_global* g = wl_global_create(st.display, &wl_seat_interface, kSeatVersion, &st, BindSeat);
      if (g == nullptr) return fail("no seat global");
      st.seats.push_back(g);
    }
  }
  for (const std::string& name : opts.globals) {
    // The deque keeps each wl_interface at a fixed address while more are added; the global holds
    // that address.
    wl_interface& iface = st.named.emplace_back();
    iface = wl_interface{name.c_str(), 1, 0, nullptr, 0, nullptr};
    if (wl_global_create(st.display, &iface, 1, &iface, BindNamed) == nullptr) return fail("no global " + name);
  }
  if (opts.desktop) {
    // omit names globals by interface name, for example "wl_output", to leave them out of the
    // desktop set.
    auto want = [&](const char* name) { return !opts.omit.contains(name); };
    if (want("wl_compositor")) wl_global_create(st.display, &wl_compositor_interface, 4, &st, BindCompositor);
    if (want("wl_shm")) {
      // libwayland's own wl_shm global, so its binds are not recorded.
      wl_display_init_shm(st.display);
      (void)BindShm;
    }
    if (want("xdg_wm_base")) wl_global_create(st.display, &xdg_wm_base_interface, 2, &st, BindWm);
    if (want("wl_output")) {
      // The loop is not running yet, so outputs are added directly: Post would wait for it
      // forever.
      for (int scale : opts.output_scales) s->AddOutputNow(scale);
    }
    if (opts.decoration_mode) {
      wl_global_create(st.display, &zxdg_decoration_manager_v1_interface, 1, &st, BindDecorManager);
    }
    if (opts.activation) wl_global_create(st.display, &xdg_activation_v1_interface, 1, &st, BindActivation);
  }
  if (opts.data_device || opts.tablet) {
    Server* server = s.get();
    // record and last_surface capture State by reference, and post captures the Server. Both
    // outlive the DataDeviceServer and TabletServer, which State owns.
    ServerHooks hooks{.display = st.display,
                      .record = [&st](std::string line) { st.Record(std::move(line)); },
                      .last_surface = [&st] { return st.last_surface; },
                      .post = [server](const std::function<void()>& f) { server->Post(f); }};
    if (opts.data_device) st.data_devices = std::make_unique<DataDeviceServer>(hooks);
    if (opts.tablet) st.tablets = std::make_unique<TabletServer>(hooks);
  }
  if (wl_display_add_socket(st.display, socket.c_str()) != 0) return fail("cannot listen on " + socket);
  return s;
}

// Only on the loop thread, or before the loop runs. The index is the slot: output_scales {1, 2}
// give 0 and 1, and a later AddOutput returns 2.
int Server::AddOutputNow(int scale) {
  State& st = *st_;
  OutputGlobal& out = st.outputs.emplace_back();
  out.st = &st;
  out.scale = scale;
  out.global = wl_global_create(st.display, &wl_output_interface, 3, &out, BindOutput);
  return static_cast<int>(st.outputs.size()) - 1;
}

// Capturing by reference works because Post returns only after the closure has set index.
int Server::AddOutput(int scale) {
  int index = 0;
  Post([&] { index = AddOutputNow(scale); });
  return index;
}

// The index must name an existing slot. Destroying the global keeps the slot, so other indices
// stay valid, and a second removal of the same index does nothing.
void Server::RemoveOutput(int index) {
  Post([&] {
    OutputGlobal& out = st_->outputs.at(static_cast<size_t>(index));
    if (out.global == nullptr) return;
    wl_global_destroy(out.global);
    out.global = nullptr;
  });
}

void Server::RemoveSeat(int index) {
  Post([&] {
    wl_global*& g = st_->seats.at(static_cast<size_t>(index));
    if (g == nullptr) return;
    wl_global_destroy(g);
    g = nullptr;
  });
}

// A configure with the given size for the last toplevel; nothing is sent without one.
void Server::ConfigureToplevel(int width, int height) { Post([&] { SendConfigure(st_.get(), width, height); }); }

void Server::CloseToplevel() {
  Post([&] {
    if (st_->last_toplevel != nullptr) xdg_toplevel_send_close(st_->last_toplevel);
  });
}

// Returns how many held callbacks were released, 0 when none were held. The list is swapped out
// first, so the destroy handlers that wl_resource_destroy runs erase from an empty list, not the
// one being walked.
int Server::FrameDone() {
  int n = 0;
  Post([&] {
    for (wl_resource* cb : std::exchange(st_->held_frames, {})) {
      wl_callback_send_done(cb, 0);
      wl_resource_destroy(cb);
      ++n;
    }
  });
  return n;
}

void Server::Ping(uint32_t serial) {
  Post([&] {
    if (st_->last_wm != nullptr) xdg_wm_base_send_ping(st_->last_wm, serial);
  });
}

// Sends enter or leave for the last role surface once per binding of this output by that surface's
// client. Nothing is sent with no role surface, or when that client never bound the output.
void Server::EnterOutput(int index, bool enter) {
  Post([&] {
    wl_resource* surface = st_->last_surface;
    if (surface == nullptr) return;
    for (wl_resource* r : st_->outputs.at(static_cast<size_t>(index)).resources) {
      if (wl_resource_get_client(r) != wl_resource_get_client(surface)) continue;
      if (enter) {
        wl_surface_send_enter(surface, r);
      } else {
        wl_surface_send_leave(surface, r);
      }
    }
  });
}

DataDeviceServer* Server::data_devices() { return st_->data_devices.get(); }
TabletServer* Server::tablets() { return st_->tablets.get(); }

void Server::ConfigureDecoration(uint32_t mode) {
  Post([&] {
    if (st_->last_decoration != nullptr) zxdg_toplevel_decoration_v1_send_configure(st_->last_decoration, mode);
  });
}

// The devices of the client that owns the last surface with a role, and that surface.
template <class F>
void ForDevices(State* st, const std::vector<wl_resource*>& devices, F f) {
  wl_resource* surface = st->last_surface;
  if (surface == nullptr) return;
  // Sending may not change the list, but a copy keeps the walk safe if it ever does.
  std::vector<wl_resource*> list = devices;
  for (wl_resource* r : list) {
    if (wl_resource_get_client(r) == wl_resource_get_client(surface)) f(r, surface);
  }
}

// Stored as well, so seats bound later get the new capabilities.
void Server::SetCapabilities(uint32_t caps) {
  Post([&] {
    st_->caps = caps;
    for (wl_resource* r : st_->seat_resources) wl_seat_send_capabilities(r, caps);
  });
}

// Keyboards bound below version 4 cannot get repeat_info and are skipped.
void Server::RepeatInfo(int32_t rate, int32_t delay_ms) {
  Post([&] {
    for (wl_resource* r : st_->keyboards) {
      if (wl_resource_get_version(r) >= WL_KEYBOARD_REPEAT_INFO_SINCE_VERSION) {
        wl_keyboard_send_repeat_info(r, rate, delay_ms);
      }
    }
  });
}

// The layout is compiled on the calling thread before posting. The keymap goes to every keyboard
// of every client, not only the role surface's.
void Server::SendKeymap(const std::string& kind, const std::string& layout) {
  std::string text = CompileKeymap(layout);
  Post([&] {
    for (wl_resource* r : st_->keyboards) wl::SendKeymap(r, kind, text);
  });
}

// Positions are surface-local and sent as 24.8 fixed point: x 10.5 becomes 2688.
void Server::PointerEnter(uint32_t serial, double x, double y) {
  Post([&] {
    ForDevices(st_.get(), st_->pointers, [&](wl_resource* r, wl_resource* s) {
      wl_pointer_send_enter(r, serial, s, wl_fixed_from_double(x), wl_fixed_from_double(y));
    });
  });
}
void Server::PointerLeave(uint32_t serial) {
  Post([&] {
    ForDevices(st_.get(), st_->pointers, [&](wl_resource* r, wl_resource* s) { wl_pointer_send_leave(r, serial, s); });
  });
}
void Server::PointerMotion(uint32_t time, double x, double y) {
  Post([&] {
    ForDevices(st_.get(), st_->pointers, [&](wl_resource* r, wl_resource*) {
      wl_pointer_send_motion(r, time, wl_fixed_from_double(x), wl_fixed_from_double(y));
    });
  });
}
void Server::PointerButton(uint32_t serial, uint32_t time, uint32_t button, bool pressed) {
  Post([&] {
    ForDevices(st_.get(), st_->pointers, [&](wl_resource* r, wl_resource*) {
      wl_pointer_send_button(r, serial, time, button,
                             pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    });
  });
}
void Server::PointerAxis(uint32_t time, uint32_t axis, double value) {
  Post([&] {
    ForDevices(st_.get(), st_->pointers,
               [&](wl_resource* r, wl_resource*) { wl_pointer_send_axis(r, time, axis, wl_fixed_from_double(value)); });
  });
}
void Server::PointerAxisSource(uint32_t source) {
  Post([&] {
    ForDevices(st_.get(), st_->pointers, [&](wl_resource* r, wl_resource*) { wl_pointer_send_axis_source(r, source); });
  });
}
void Server::PointerAxisDiscrete(uint32_t axis, int32_t steps) {
  Post([&] {
    ForDevices(st_.get(), st_->pointers,
               [&](wl_resource* r, wl_resource*) { wl_pointer_send_axis_discrete(r, axis, steps); });
  });
}
void Server::PointerAxisStop(uint32_t time, uint32_t axis) {
  Post([&] {
    ForDevices(st_.get(), st_->pointers, [&](wl_resource* r, wl_resource*) { wl_pointer_send_axis_stop(r, time, axis); });
  });
}
void Server::PointerFrame() {
  Post([&] { ForDevices(st_.get(), st_->pointers, [&](wl_resource* r, wl_resource*) { wl_pointer_send_frame(r); }); });
}
void Server::TouchDown(uint32_t serial, uint32_t time, int32_t id, double x, double y) {
  Post([&] {
    ForDevices(st_.get(), st_->touches, [&](wl_resource* r, wl_resource* s) {
      wl_touch_send_down(r, serial, time, s, id, wl_fixed_from_double(x), wl_fixed_from_double(y));
    });
  });
}
void Server::TouchUp(uint32_t serial, uint32_t time, int32_t id) {
  Post([&] {
    ForDevices(st_.get(), st_->touches, [&](wl_resource* r, wl_resource*) { wl_touch_send_up(r, serial, time, id); });
  });
}
void Server::TouchMotion(uint32_t time, int32_t id, double x, double y) {
  Post([&] {
    ForDevices(st_.get(), st_->touches, [&](wl_resource* r, wl_resource*) {
      wl_touch_send_motion(r, time, id, wl_fixed_from_double(x), wl_fixed_from_double(y));
    });
  });
}
void Server::TouchFrame() {
  Post([&] { ForDevices(st_.get(), st_->touches, [&](wl_resource* r, wl_resource*) { wl_touch_send_frame(r); }); });
}
void Server::TouchCancel() {
  Post([&] { ForDevices(st_.get(), st_->touches, [&](wl_resource* r, wl_resource*) { wl_touch_send_cancel(r); }); });
}
// Enters with an empty array of pressed keys.
void Server::KeyboardEnter(uint32_t serial) {
  Post([&] {
    ForDevices(st_.get(), st_->keyboards, [&](wl_resource* r, wl_resource* s) {
      wl_array keys;
      wl_array_init(&keys);
      wl_keyboard_send_enter(r, serial, s, &keys);
      wl_array_release(&keys);
    });
  });
}
void Server::KeyboardLeave(uint32_t serial) {
  Post([&] {
    ForDevices(st_.get(), st_->keyboards, [&](wl_resource* r, wl_resource* s) { wl_keyboard_send_leave(r, serial, s); });
  });
}
void Server::Key(uint32_t serial, uint32_t time, uint32_t key, bool pressed) {
  Post([&] {
    ForDevices(st_.get(), st_->keyboards, [&](wl_resource* r, wl_resource*) {
      wl_keyboard_send_key(r, serial, time, key,
                           pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    });
  });
}
void Server::Modifiers(uint32_t serial, uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group) {
  Post([&] {
    ForDevices(st_.get(), st_->keyboards, [&](wl_resource* r, wl_resource*) {
      wl_keyboard_send_modifiers(r, serial, depressed, latched, locked, group);
    });
  });
}

// Order matters here. The loop is stopped by a posted terminate, so it runs on the loop thread,
// then the thread is joined. Next the wake source is removed, since destroying the display does
// not free it. Clients and display are destroyed after that, and the eventfd is closed last.
Server::~Server() {
  if (st_ == nullptr) return;
  if (thread_.joinable()) {
    Post([this] { wl_display_terminate(st_->display); });
    thread_.join();
  }
  if (st_->wake_source != nullptr) wl_event_source_remove(st_->wake_source);
  if (st_->display != nullptr) {
    wl_display_destroy_clients(st_->display);
    wl_display_destroy(st_->display);
  }
  if (st_->wake_fd >= 0) close(st_->wake_fd);
}

// The loop runs on its own thread until the destructor's posted terminate stops it.
void Server::StartThread() {
  thread_ = std::jthread([this] { wl_display_run(st_->display); });
}

// Runs the loop on the calling thread until SIGTERM or SIGINT ends it through OnSignal.
void Server::RunUntilSignal() {
  wl_event_source* term = wl_event_loop_add_signal(st_->loop, SIGTERM, OnSignal, st_->display);
  wl_event_source* interrupt = wl_event_loop_add_signal(st_->loop, SIGINT, OnSignal, st_->display);
  wl_display_run(st_->display);
  // Destroying the display does not free the loop's sources; they go first.
  for (wl_event_source* s : {term, interrupt}) {
    if (s != nullptr) wl_event_source_remove(s);
  }
}

// Queues f under a ticket, wakes the loop, then blocks until done_count reaches that ticket.
// Callers may therefore capture locals by reference.
void Server::Post(const std::function<void()>& f) {
  State& st = *st_;
  uint64_t ticket;
  {
    std::lock_guard l(st.post_mu);
    st.posted.push_back(f);
    ticket = ++st.posted_count;
  }
  uint64_t one = 1;
  (void)!write(st.wake_fd, &one, sizeof(one));
  std::unique_lock l(st.post_mu);
  st.post_cv.wait(l, [&] { return st.done_count >= ticket; });
}

std::vector<Server::Bind> Server::Binds() {
  std::lock_guard l(st_->rec_mu);
  return st_->binds;
}
std::vector<std::string> Server::Requests() {
  std::lock_guard l(st_->rec_mu);
  return st_->requests;
}
// True when any recorded line starts with prefix: Saw("xdg_toplevel.move") matches
// "xdg_toplevel.move 12".
bool Server::Saw(const std::string& prefix) {
  std::lock_guard l(st_->rec_mu);
  for (const std::string& r : st_->requests) {
    if (r.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace zorvik::testing::wl
