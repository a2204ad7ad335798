// What must hold when the keyboard-layout lookup is handed whatever keymap a compositor or an X
// server offers: the text is compiled as the lookup compiles the compositor's keymap, and the
// chord tables are built for whatever layout index the server named. Shared by the fuzz target
// and the unit test that replays the checked-in corpus.
//
// Input layout: byte 0 is the layout index (the X server's group, any number); the rest is the
// keymap text in xkb text format v1.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/input/xkbmap/fetch.h"
#include "src/input/xkbmap/xkb_handles.h"
#include "src/input/xkbmap/xkbmap.h"

namespace zorvik::fuzzcheck {

namespace xkbcheck {

// A context of its own for each keymap, as the lookup makes one per load: a shared context keeps
// every name it has seen, and the memory it grows by would make each input look like a leak.
inline input::xkbmap::ContextPtr NewContext() {
  input::xkbmap::ContextPtr c(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  // The compiler reports every mistake of a broken keymap; the checks need none of it.
  if (c) xkb_context_set_log_level(c.get(), XKB_LOG_LEVEL_CRITICAL);
  return c;
}

inline std::string CheckChord(const input::xkbmap::Chord& c) {
  if (c.key > 255) return "a chord's key is outside the virtual keyboard's range";
  if (c.mods.size() > 3) return "a chord holds more than three modifiers";
  for (size_t i = 0; i < c.mods.size(); ++i) {
    if (c.mods[i] > 255) return "a chord's modifier is outside the virtual keyboard's range";
    for (size_t j = 0; j < i; ++j) {
      if (c.mods[j] == c.mods[i]) return "a chord holds the same modifier twice";
    }
  }
  return "";
}

}  // namespace xkbcheck

// An empty string when every property holds, otherwise what broke. compile(ctx, text) compiles
// the keymap text as CompileKeymapText does; the fuzz target wraps it to watch what xkbcommon
// allocates.
template <class Compile>
std::string CheckXkbKeymapWith(std::span<const uint8_t> data, Compile compile) {
  using namespace xkbcheck;
  namespace xk = input::xkbmap;
  if (data.empty()) return "";
  const input::xkbmap::ContextPtr ctx = NewContext();
  if (!ctx) return "no xkb context";
  // The compositor's text ends at its first NUL.
  const std::string text(reinterpret_cast<const char*>(data.data()) + 1, data.size() - 1);
  xk::KeymapPtr keymap = compile(ctx.get(), text);
  if (!keymap) return "";
  const xk::Keymap km = xk::Build(keymap.get(), data[0], "wayland");

  for (const auto* table : {&km.Direct(), &km.Dead()}) {
    for (const auto& [cp, chord] : *table) {
      if (std::string broken = CheckChord(chord); !broken.empty()) return broken;
    }
  }
  for (const auto& [cp, chord] : km.Direct()) {
    auto chords = km.Chords(cp);
    if (cp != U'\n' && (!chords || chords->size() != 1 || chords->front() != chord)) {
      return "a character of the direct table does not type with its own chord";
    }
  }
  // Splitting loses and adds nothing, and runs alternate between reachable and not.
  static constexpr std::string_view kSample =
      "Hello, w\xC3\xB6rld! 1+1=2 \xC3\xA7\xC3\xA9\xC3\xB1 \xE2\x82\xAC"
      "\xE6\x97\xA5\n\t\xFF~`^\xC2\xB4";
  const auto runs = km.Split(kSample);
  std::string joined;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].text.empty()) return "an empty run";
    if (i > 0 && runs[i].Reachable() == runs[i - 1].Reachable()) return "two neighbouring runs alike";
    for (const auto& c : runs[i].chords) {
      if (std::string broken = CheckChord(c); !broken.empty()) return broken;
    }
    joined += runs[i].text;
  }
  if (joined != kSample) return "the runs do not add up to the text";
  return "";
}

inline std::string CheckXkbKeymap(std::span<const uint8_t> data) {
  return CheckXkbKeymapWith(data, input::xkbmap::CompileKeymapText);
}

}  // namespace zorvik::fuzzcheck
