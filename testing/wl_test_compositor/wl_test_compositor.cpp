// A small Wayland compositor for tests: it offers a seat and, depending on its mode, a keyboard
// with an xkb keymap sent through a memfd. It draws nothing and has no outputs.
//
//   wl_test_compositor [--socket NAME] [--mode MODE] [--layout LAYOUTS] [--global INTERFACE]...
//
// Modes: keyboard (default), no-seat, no-keyboard (the seat offers a pointer only), no-keymap
// (the keyboard announces that it has no keymap), bad-size (the keymap's announced size exceeds
// the file by 1 MiB). --global advertises an extra global by interface name only, with no
// requests, for capability probes. It listens on $XDG_RUNTIME_DIR/NAME, prints "ready" once the
// socket exists and runs until SIGTERM or SIGINT.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <wayland-server.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

struct Config {
  std::string socket = "wl-test-0";
  std::string mode = "keyboard";
  std::string layout = "us";
  std::deque<std::string> globals;
  std::string keymap;  // the keymap text, NUL included
};
Config g_config;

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

void KeyboardRelease(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
const struct wl_keyboard_interface kKeyboardImpl = {.release = KeyboardRelease};

void SendKeymap(wl_resource* keyboard) {
  if (g_config.mode == "no-keymap") {
    int fd = MakeKeymapFd("");
    wl_keyboard_send_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_NO_KEYMAP, fd, 0);
    close(fd);
    return;
  }
  int fd = MakeKeymapFd(g_config.keymap);
  if (fd < 0) return;
  uint32_t size = static_cast<uint32_t>(g_config.keymap.size());
  if (g_config.mode == "bad-size") size += 1u << 20;
  wl_keyboard_send_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, size);
  close(fd);
}

void PointerSetCursor(wl_client*, wl_resource*, uint32_t, wl_resource*, int32_t, int32_t) {}
void PointerRelease(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
const struct wl_pointer_interface kPointerImpl = {.set_cursor = PointerSetCursor, .release = PointerRelease};

void TouchRelease(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
const struct wl_touch_interface kTouchImpl = {.release = TouchRelease};

void SeatGetPointer(wl_client* client, wl_resource* seat, uint32_t id) {
  wl_resource* r = wl_resource_create(client, &wl_pointer_interface, wl_resource_get_version(seat), id);
  if (r == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(r, &kPointerImpl, nullptr, nullptr);
}
void SeatGetKeyboard(wl_client* client, wl_resource* seat, uint32_t id) {
  wl_resource* r = wl_resource_create(client, &wl_keyboard_interface, wl_resource_get_version(seat), id);
  if (r == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(r, &kKeyboardImpl, nullptr, nullptr);
  SendKeymap(r);
}
void SeatGetTouch(wl_client* client, wl_resource* seat, uint32_t id) {
  wl_resource* r = wl_resource_create(client, &wl_touch_interface, wl_resource_get_version(seat), id);
  if (r == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(r, &kTouchImpl, nullptr, nullptr);
}
void SeatRelease(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
const struct wl_seat_interface kSeatImpl = {
    .get_pointer = SeatGetPointer,
    .get_keyboard = SeatGetKeyboard,
    .get_touch = SeatGetTouch,
    .release = SeatRelease,
};

constexpr int kSeatVersion = 5;

void BindSeat(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource* r = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  if (r == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(r, &kSeatImpl, nullptr, nullptr);
  uint32_t caps = g_config.mode == "no-keyboard" ? WL_SEAT_CAPABILITY_POINTER : WL_SEAT_CAPABILITY_KEYBOARD;
  wl_seat_send_capabilities(r, caps);
  if (version >= WL_SEAT_NAME_SINCE_VERSION) wl_seat_send_name(r, "seat0");
}

// Globals advertised by name only: an interface with no requests and no events.
std::deque<wl_interface> g_named;

void BindNamed(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* iface = static_cast<const wl_interface*>(data);
  if (wl_resource_create(client, iface, static_cast<int>(version), id) == nullptr)
    wl_client_post_no_memory(client);
}

int OnSignal(int, void* data) {
  wl_display_terminate(static_cast<wl_display*>(data));
  return 0;
}

std::string CompileKeymap(const std::string& layout) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (ctx == nullptr) return {};
  xkb_rule_names names{
      .rules = "evdev", .model = "pc105", .layout = layout.c_str(), .variant = "", .options = ""};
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

}  // namespace

int main(int argc, char** argv) {
  // A test that dies without stopping us must not leave us running.
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--socket") {
      g_config.socket = value;
    } else if (flag == "--mode") {
      g_config.mode = value;
    } else if (flag == "--layout") {
      g_config.layout = value;
    } else if (flag == "--global") {
      g_config.globals.push_back(value);
    } else {
      std::fprintf(stderr, "wl_test_compositor: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (g_config.mode != "keyboard" && g_config.mode != "no-seat" && g_config.mode != "no-keyboard" &&
      g_config.mode != "no-keymap" && g_config.mode != "bad-size") {
    std::fprintf(stderr, "wl_test_compositor: unknown mode %s\n", g_config.mode.c_str());
    return 2;
  }
  g_config.keymap = CompileKeymap(g_config.layout);
  if (g_config.keymap.empty()) {
    std::fprintf(stderr, "wl_test_compositor: layout %s does not compile\n", g_config.layout.c_str());
    return 1;
  }

  wl_display* display = wl_display_create();
  if (display == nullptr) return 1;
  if (g_config.mode != "no-seat" &&
      wl_global_create(display, &wl_seat_interface, kSeatVersion, nullptr, BindSeat) == nullptr) {
    return 1;
  }
  for (const std::string& name : g_config.globals) {
    wl_interface& iface = g_named.emplace_back();
    iface = wl_interface{name.c_str(), 1, 0, nullptr, 0, nullptr};
    if (wl_global_create(display, &iface, 1, &iface, BindNamed) == nullptr) return 1;
  }
  wl_event_loop* loop = wl_display_get_event_loop(display);
  wl_event_loop_add_signal(loop, SIGTERM, OnSignal, display);
  wl_event_loop_add_signal(loop, SIGINT, OnSignal, display);
  if (wl_display_add_socket(display, g_config.socket.c_str()) != 0) {
    std::fprintf(stderr, "wl_test_compositor: cannot listen on %s\n", g_config.socket.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  wl_display_run(display);
  wl_display_destroy_clients(display);
  wl_display_destroy(display);
  return 0;
}
