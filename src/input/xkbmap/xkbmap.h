// Keyboard-layout lookup: which keys, with which modifier keys held, type each character on the
// layout the desktop uses right now.
//
//   ZORVIK_TRY_ASSIGN(xkbmap::Keymap km, xkbmap::Load());
//   for (const xkbmap::Run& run : km.Split(text)) { ... run.chords ... }
//
// Load fetches the live keymap (the Wayland compositor's seat, else the X server's core keyboard,
// else xkbcommon's configured default) and Build walks every key under every useful modifier
// combination into two tables: characters that a key produces directly, and combining accents
// that a dead key produces. The Keymap is a plain value that holds no xkbcommon object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/base/error.h"

struct xkb_keymap;

namespace zorvik::input::xkbmap {

// One key stroke: the evdev key code (xkb keycode minus 8) and the evdev codes of the modifier
// keys held around it, in the order they are pressed.
struct Chord {
  uint16_t key = 0;
  std::vector<uint16_t> mods;

  friend bool operator==(const Chord&, const Chord&) = default;
};

// A stretch of text of one reachability: an exact substring of the text and the chords that type
// it (none for a run the layout cannot reach).
struct Run {
  std::string text;
  std::vector<Chord> chords;

  bool Reachable() const { return !chords.empty(); }
  friend bool operator==(const Run&, const Run&) = default;
};

class Keymap {
 public:
  using Table = std::unordered_map<char32_t, Chord>;

  Keymap() = default;
  Keymap(std::string source, std::string layout, Table direct, Table dead)
      : source_(std::move(source)),
        layout_(std::move(layout)),
        direct_(std::move(direct)),
        dead_(std::move(dead)) {}

  // "wayland", "x11" or "names".
  const std::string& Source() const { return source_; }
  // The layout's descriptive name ("English (US)"), empty when the keymap has none.
  const std::string& Layout() const { return layout_; }
  // Characters a key produces, and combining marks a dead key produces.
  const Table& Direct() const { return direct_; }
  const Table& Dead() const { return dead_; }

  // The chords that type r, or nullopt when the layout cannot reach it. A line feed types the key
  // of a carriage return; a character no key has may come from a dead key followed by its base
  // letter, and a spacing accent from its dead key followed by the space bar.
  std::optional<std::vector<Chord>> Chords(char32_t r) const;

  // The text cut into runs that alternate strictly between reachable and unreachable. A malformed
  // UTF-8 byte counts as one U+FFFD and keeps its byte in the run's text. Empty text: no runs.
  std::vector<Run> Split(std::string_view text) const;

 private:
  std::string source_;
  std::string layout_;
  Table direct_;
  Table dead_;
};

// The live keymap, or "xkbmap: cannot create an xkb context" / "xkbmap: no display server
// answered and no default layout compiled".
Result<Keymap> Load();

// The chord tables of a compiled keymap, read in the given layout (group) index. Pure: it only
// reads the keymap.
Keymap Build(xkb_keymap* keymap, uint32_t layout_index, std::string source);

}  // namespace zorvik::input::xkbmap
