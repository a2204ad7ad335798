#include "src/input/uinput/type_text.h"

#include <fmt/format.h>
#include <linux/input-event-codes.h>

#include <atomic>
#include <thread>
#include <vector>

#include "src/base/utf8.h"
#include "src/input/uinput/uinput.h"
#include "src/input/uinput/virtual_backend.h"
#include "src/logging/log.h"

namespace zorvik::input::uinput {
namespace {

// Written by the application's task while device tasks type; read at every pause.
std::atomic<int64_t> g_chord_delay_ns{std::chrono::nanoseconds(std::chrono::milliseconds(2)).count()};

// "1 character", "5 characters": what an error says in place of the text itself.
std::string CountText(std::string_view text) {
  size_t n = utf8::RuneCount(text);
  return fmt::format("{} character{}", n, n == 1 ? "" : "s");
}

Result<void> TypeChord(KeyWriter& keys, const xkbmap::Chord& chord) {
  std::vector<uint16_t> down;
  // Releases the modifiers already down, last pressed first; every release is attempted and the
  // first failure among them is returned.
  auto release = [&]() -> Result<void> {
    Result<void> first;
    for (auto it = down.rbegin(); it != down.rend(); ++it) {
      Result<void> r = keys.Strike(*it, false);
      if (!r && first) first = std::move(r);
    }
    return first;
  };
  for (uint16_t mod : chord.mods) {
    if (Result<void> r = keys.Strike(mod, true); !r) {
      (void)release();
      return r;
    }
    down.push_back(mod);
  }
  if (Result<void> r = keys.Strike(chord.key, true); !r) {
    (void)release();
    return r;
  }
  Result<void> up = keys.Strike(chord.key, false);
  Result<void> released = release();
  if (!up) return up;
  return released;
}

Result<void> TypeChords(KeyWriter& keys, const std::vector<xkbmap::Chord>& chords) {
  for (size_t i = 0; i < chords.size(); ++i) {
    if (i > 0) {
      Duration pause = ChordDelay();
      if (pause > Duration::zero()) std::this_thread::sleep_for(pause);
    }
    ZORVIK_TRY(TypeChord(keys, chords[i]));
  }
  return {};
}

// The virtual keyboard as a key writer: KEY key value, then SYN.
class KeyboardWriter final : public KeyWriter {
 public:
  explicit KeyboardWriter(Device& keyboard) : keyboard_(keyboard) {}
  Result<void> Strike(uint16_t key, bool down) override {
    ZORVIK_TRY(keyboard_.WriteEvent(EV_KEY, key, down ? 1 : 0));
    return keyboard_.Sync();
  }

 private:
  Device& keyboard_;
};

}  // namespace

KeymapCache::KeymapCache(Clock& clock, KeymapLoader load)
    : clock_(clock), load_(load ? std::move(load) : KeymapLoader(xkbmap::Load)) {}

Result<std::shared_ptr<const xkbmap::Keymap>> KeymapCache::Get() {
  std::lock_guard lock(mu_);
  SteadyTime now = clock_.Now();
  if (loaded_ && now - *loaded_ < kKeymapReuse) return last_;
  Result<xkbmap::Keymap> loaded = load_();
  if (loaded) {
    last_ = std::make_shared<const xkbmap::Keymap>(std::move(*loaded));
  } else {
    last_ = Fail(std::move(loaded).error());
  }
  loaded_ = now;
  return last_;
}

Duration ChordDelay() { return Duration(g_chord_delay_ns.load(std::memory_order_relaxed)); }

void SetChordDelay(Duration delay) {
  if (delay < Duration::zero()) return;
  g_chord_delay_ns.store(delay.count(), std::memory_order_relaxed);
  log::Info("uinput: typing pace set", {{"per_chord", delay}});
}

Result<void> TypeTextWith(KeyWriter& keys, KeymapCache& cache, TextRoutes& routes, std::string_view text) {
  Result<std::shared_ptr<const xkbmap::Keymap>> keymap = cache.Get();
  if (!keymap) {
    log::Debug("typetext: no keyboard layout available", {{"error", keymap.error()}});
    Result<void> routed = routes.Type(text);
    if (routed) return {};
    std::string msg = fmt::format("TypeText: no keyboard layout ({}), and {}", keymap.error().Text(),
                                  routed.error().Text());
    return Fail(WrapAs(std::move(msg), std::move(routed).error()));
  }

  const xkbmap::Keymap& km = **keymap;
  std::vector<xkbmap::Run> runs = km.Split(text);
  log::Debug("typetext: planned the text", {{"layout", km.Layout()},
                                            {"source", km.Source()},
                                            {"chars", utf8::RuneCount(text)},
                                            {"runs", runs.size()}});

  bool unreachable = false;
  for (const xkbmap::Run& run : runs) unreachable = unreachable || !run.Reachable();
  if (unreachable && routes.Available()) {
    Result<void> routed = routes.Type(text);
    if (!routed) return Fail(Wrap("TypeText", std::move(routed).error()));
    return {};
  }

  for (const xkbmap::Run& run : runs) {
    if (run.Reachable()) {
      Result<void> typed = TypeChords(keys, run.chords);
      if (!typed) return Fail(Wrap("TypeText: typing " + CountText(run.text), std::move(typed).error()));
    } else {
      Result<void> routed = routes.Type(run.text);
      if (!routed) return Fail(Wrap("TypeText", std::move(routed).error()));
    }
  }
  return {};
}

Result<void> VirtualBackend::TypeText(std::string_view text) {
  std::lock_guard lock(mu_);
  if (keyboard_.Closed()) return Fail("device is closed");
  if (text.empty()) return {};
  KeyboardWriter keys(keyboard_);
  return TypeTextWith(keys, layout_, *routes_, text);
}

}  // namespace zorvik::input::uinput
