// Typing text as key chords of the live keyboard layout (internal to the uinput back-end).
//
// TypeText plans a text with the keymap (through a cache that loads it at most once every 3 s,
// failures included), strikes the chords of what the layout reaches on the virtual keyboard,
// pausing the chord delay between consecutive chords of a run, and hands what it cannot reach to
// the text routes. Errors and log lines name how many characters were typed, never the text:
// it may be a password.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/input/text_routes.h"
#include "src/input/xkbmap/xkbmap.h"

namespace zorvik::input::uinput {

using KeymapLoader = std::function<Result<xkbmap::Keymap>()>;

// How long a loaded keymap (or a failed load) is reused.
inline constexpr Duration kKeymapReuse = std::chrono::seconds(3);

class KeymapCache {
 public:
  // A null loader means xkbmap::Load.
  KeymapCache(Clock& clock, KeymapLoader load);

  // The keymap of the last load while it is under kKeymapReuse old, else a fresh load.
  Result<std::shared_ptr<const xkbmap::Keymap>> Get();

 private:
  std::mutex mu_;
  Clock& clock_;
  KeymapLoader load_;
  std::optional<SteadyTime> loaded_;
  Result<std::shared_ptr<const xkbmap::Keymap>> last_ = nullptr;
};

// Where chords go: one key event and its sync report on the virtual keyboard.
class KeyWriter {
 public:
  virtual ~KeyWriter() = default;
  virtual Result<void> Strike(uint16_t key, bool down) = 0;
};

// The pause between consecutive chords of one run (2 ms at start).
Duration ChordDelay();

// Plans and types a non-empty text; the caller holds the back-end mutex.
Result<void> TypeTextWith(KeyWriter& keys, KeymapCache& cache, TextRoutes& routes, std::string_view text);

}  // namespace zorvik::input::uinput
