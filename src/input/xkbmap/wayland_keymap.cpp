// The compositor's keymap, read from the first seat's keyboard.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "src/base/unique_fd.h"
#include "src/input/xkbmap/fetch.h"

namespace zorvik::input::xkbmap {
namespace {

// Highest wl_seat version whose events the listeners below know.
constexpr uint32_t kSeatVersion = 4;

struct Fetch {
  CHandle<wl_seat, wl_seat_destroy> seat;
  CHandle<wl_keyboard, wl_keyboard_destroy> keyboard;
  std::optional<std::string> text;
};

// The keymap file as the compositor sent it, or nullopt. The announced size is trusted only as
// far as the file reaches: mapping past the end of a shorter file and reading there would kill
// the process with SIGBUS.
std::optional<std::string> ReadKeymapFile(int fd, uint32_t size) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::nullopt;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) < size || size > kMaxWaylandKeymapBytes) {
    return std::nullopt;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return std::nullopt;
  std::string text(static_cast<const char*>(map), size);
  munmap(map, size);
  // The compositor counts the terminating NUL in the size; the text ends at the first NUL.
  text.resize(strnlen(text.c_str(), text.size()));
  return text;
}

void KeyboardKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  UniqueFd owned(fd);  // closed on every way out
  auto* f = static_cast<Fetch*>(data);
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || f->text || size == 0) return;
  f->text = ReadKeymapFile(owned.Get(), size);
}
void KeyboardEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void KeyboardLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void KeyboardKey(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void KeyboardModifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void KeyboardRepeat(void*, wl_keyboard*, int32_t, int32_t) {}

const wl_keyboard_listener kKeyboardListener = {
    .keymap = KeyboardKeymap,
    .enter = KeyboardEnter,
    .leave = KeyboardLeave,
    .key = KeyboardKey,
    .modifiers = KeyboardModifiers,
    .repeat_info = KeyboardRepeat,
};

void SeatCapabilities(void* data, wl_seat* seat, uint32_t caps) {
  auto* f = static_cast<Fetch*>(data);
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) == 0 || f->keyboard) return;
  f->keyboard.reset(wl_seat_get_keyboard(seat));
  if (f->keyboard) wl_keyboard_add_listener(f->keyboard.get(), &kKeyboardListener, f);
}
void SeatName(void*, wl_seat*, const char*) {}

const wl_seat_listener kSeatListener = {
    .capabilities = SeatCapabilities,
    .name = SeatName,
};

void RegistryGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
                    uint32_t version) {
  auto* f = static_cast<Fetch*>(data);
  if (f->seat || std::strcmp(interface, wl_seat_interface.name) != 0) return;
  f->seat.reset(static_cast<wl_seat*>(
      wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, kSeatVersion))));
}
void RegistryRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {
    .global = RegistryGlobal,
    .global_remove = RegistryRemove,
};

}  // namespace

std::optional<std::string> FetchWaylandKeymap() {
  CHandle<wl_display, wl_display_disconnect> display(wl_display_connect(nullptr));
  if (!display) return std::nullopt;
  Fetch f;
  {
    CHandle<wl_registry, wl_registry_destroy> registry(wl_display_get_registry(display.get()));
    if (!registry) return std::nullopt;
    wl_registry_add_listener(registry.get(), &kRegistryListener, &f);
    if (wl_display_roundtrip(display.get()) < 0) return std::nullopt;
    if (f.seat) {
      wl_seat_add_listener(f.seat.get(), &kSeatListener, &f);
      if (wl_display_roundtrip(display.get()) >= 0 && f.keyboard) wl_display_roundtrip(display.get());
    }
    // Proxies go before the display they belong to.
    f.keyboard.reset();
    f.seat.reset();
  }
  return std::move(f.text);
}

}  // namespace zorvik::input::xkbmap
