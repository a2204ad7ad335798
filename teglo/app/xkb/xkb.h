// The keyboard-map context of a display connection: turns XKB key codes into toolkit key events
// and typed text through xkbcommon, with dead keys and compose sequences from the compose table
// of the user's locale, and tracks the modifier state the display server reports.
//
//   auto kb = xkb::Context::New();                // the process's locale
//   kb.value()->LoadKeymap(format, fd, size);     // Wayland: the compositor's keymap
//   kb.value()->UpdateMask(dep, lat, lock, 0, 0, group);
//   for (const io::event::Event& e : kb.value()->DispatchKey(keycode, key::State::kPress)) ...
//
// One Context belongs to one display connection and is used only on the thread that dispatches
// that connection's events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "teglo/base/error.h"
#include "teglo/io/event.h"
#include "teglo/io/key.h"

struct xkb_context;
struct xkb_keymap;
struct xkb_state;
struct xkb_compose_table;
struct xkb_compose_state;

namespace teglo::app::xkb {

// The largest keymap LoadKeymap maps: a real keymap is some tens of kilobytes.
inline constexpr int64_t kMaxKeymapSize = 16 << 20;

class Context {
 public:
  // A context with the compose table of locale (an empty locale: the process's, read once from
  // LC_ALL, LC_CTYPE, LANG, else "C") and no keymap. A locale without a compose table falls back
  // to "C", then to no composing, with one warning; only a failing library context is an error
  // ("newXKB: xkb_context_new failed").
  static Result<std::unique_ptr<Context>> New(std::string_view locale = {});
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Releases the compose state, the compose table, the keymap and its state, then the library
  // context. Every release may be repeated.
  void Destroy();
  void DestroyKeymapState();
  // Takes ownership of a keymap and its state made elsewhere (X11: from the X server).
  void SetKeymap(xkb_keymap* keymap, xkb_state* state);
  // Replaces the keymap with the one in the first size bytes of fd (the last a terminating zero),
  // compiled as XKB text format version 1; format is not consulted. A size of 0, beyond the file
  // or above kMaxKeymapSize is refused. fd is neither closed nor kept. On failure no keymap is
  // left.
  Status LoadKeymap(int format, int fd, int64_t size);

  // The modifiers in effect now; 0 without a keymap.
  io::key::Modifiers Modifiers() const;
  // The events of one key press or release: at most one key event, then, for a press, at most one
  // edit event with the typed text. None without a keymap.
  std::vector<io::event::Event> DispatchKey(uint32_t keycode, io::key::State state);
  // Whether the keymap makes the key repeat.
  bool IsRepeatKey(uint32_t keycode) const;
  // The display server's modifier and group state.
  void UpdateMask(uint32_t depressed_mods, uint32_t latched_mods, uint32_t locked_mods, uint32_t depressed_group,
                  uint32_t latched_group, uint32_t locked_group);

  // The library context (the X11 driver compiles keymaps from the X server with it).
  xkb_context* Ctx() const { return ctx_; }
  bool HasKeymap() const { return state_ != nullptr; }
  bool HasCompose() const { return comp_state_ != nullptr; }
  // The size of the reusable text buffer (grows to fit the longest text read).
  size_t BufferSize() const { return utf8_buf_.size(); }

 private:
  Context() = default;
  // The text the key gives in the current state.
  std::string_view CharsForKeycode(uint32_t keycode);

  xkb_context* ctx_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  xkb_compose_table* comp_table_ = nullptr;
  xkb_compose_state* comp_state_ = nullptr;
  std::vector<char> utf8_buf_;
};

// The toolkit's key name of a keysym; none for a keysym without one.
std::optional<std::string_view> ConvertKeysym(uint32_t sym);

// The locale whose compose table New uses by default.
std::string DefaultLocale();

}  // namespace teglo::app::xkb
