// Walking a compiled keymap into the chord tables.
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <span>
#include <utility>

#include "src/input/xkbmap/xkb_handles.h"
#include "src/input/xkbmap/xkbmap.h"

namespace zorvik::input::xkbmap {
namespace {

// xkb keycodes are evdev codes plus 8; chords carry evdev codes of at most 255, the range of the
// virtual keyboard.
constexpr xkb_keycode_t kEvdevOffset = 8;
constexpr xkb_keycode_t kFirstKeycode = 8;
constexpr xkb_keycode_t kLastKeycode = 263;

// Dead keysyms and the combining mark each one puts on the next letter.
constexpr std::array<std::pair<xkb_keysym_t, char32_t>, 29> kDeadMarks{{
    {0xfe50, 0x0300},  // dead_grave
    {0xfe51, 0x0301},  // dead_acute
    {0xfe52, 0x0302},  // dead_circumflex
    {0xfe53, 0x0303},  // dead_tilde
    {0xfe54, 0x0304},  // dead_macron
    {0xfe55, 0x0306},  // dead_breve
    {0xfe56, 0x0307},  // dead_abovedot
    {0xfe57, 0x0308},  // dead_diaeresis
    {0xfe61, 0x0309},  // dead_hook
    {0xfe58, 0x030A},  // dead_abovering
    {0xfe59, 0x030B},  // dead_doubleacute
    {0xfe5a, 0x030C},  // dead_caron
    {0xfe66, 0x030F},  // dead_doublegrave
    {0xfe6d, 0x0311},  // dead_invertedbreve
    {0xfe64, 0x0313},  // dead_abovecomma
    {0xfe65, 0x0314},  // dead_abovereversedcomma
    {0xfe62, 0x031B},  // dead_horn
    {0xfe60, 0x0323},  // dead_belowdot
    {0xfe6c, 0x0324},  // dead_belowdiaeresis
    {0xfe67, 0x0325},  // dead_belowring
    {0xfe6e, 0x0326},  // dead_belowcomma
    {0xfe5b, 0x0327},  // dead_cedilla
    {0xfe5c, 0x0328},  // dead_ogonek
    {0xfe69, 0x032D},  // dead_belowcircumflex
    {0xfe6b, 0x032E},  // dead_belowbreve
    {0xfe6a, 0x0330},  // dead_belowtilde
    {0xfe68, 0x0331},  // dead_belowmacron
    {0xfe63, 0x0338},  // dead_stroke
    {0xfe5d, 0x0345},  // dead_iota
}};

// Modifier keys, found by keysym at the first shift level; when several keys carry the keysym the
// preferred evdev keys win in order, else the lowest keycode.
constexpr std::array<xkb_keysym_t, 2> kShiftSyms{0xffe1, 0xffe2};   // Shift_L, Shift_R
constexpr std::array<uint16_t, 2> kShiftKeys{42, 54};               // KEY_LEFTSHIFT, KEY_RIGHTSHIFT
constexpr std::array<xkb_keysym_t, 2> kLevel3Syms{0xfe03, 0xff7e};  // ISO_Level3_Shift, Mode_switch
constexpr std::array<uint16_t, 4> kLevel3Keys{100, 56, 97, 126};    // RIGHTALT, LEFTALT, RIGHTCTRL, RIGHTMETA
constexpr std::array<xkb_keysym_t, 1> kLevel5Syms{0xfe11};          // ISO_Level5_Shift
constexpr std::array<uint16_t, 3> kLevel5Keys{100, 97, 126};        // RIGHTALT, RIGHTCTRL, RIGHTMETA

bool UsableKeycode(xkb_keycode_t kc) { return kc >= kFirstKeycode && kc <= kLastKeycode; }

std::optional<char32_t> DeadMark(xkb_keysym_t sym) {
  for (const auto& [dead, mark] : kDeadMarks) {
    if (dead == sym) return mark;
  }
  return std::nullopt;
}

// The xkb keycode of the key that carries one of the keysyms at its first level, or 0.
xkb_keycode_t FindModifier(xkb_keymap* keymap, xkb_layout_index_t layout, xkb_keycode_t min,
                           xkb_keycode_t max, std::span<const xkb_keysym_t> wanted,
                           std::span<const uint16_t> preferred) {
  std::vector<xkb_keycode_t> matches;
  for (xkb_keycode_t kc = min; kc <= max && kc >= min; ++kc) {
    if (!UsableKeycode(kc)) continue;
    const xkb_keysym_t* syms = nullptr;
    int n = xkb_keymap_key_get_syms_by_level(keymap, kc, layout, 0, &syms);
    for (xkb_keysym_t want : wanted) {
      for (int i = 0; i < n; ++i) {
        if (syms[i] == want) matches.push_back(kc);
      }
    }
  }
  if (matches.empty()) return 0;
  for (uint16_t code : preferred) {
    for (xkb_keycode_t kc : matches) {
      if (kc - kEvdevOffset == code) return kc;
    }
  }
  return matches.front();
}

}  // namespace

Keymap Build(xkb_keymap* keymap, uint32_t layout_index, std::string source) {
  xkb_keycode_t min = xkb_keymap_min_keycode(keymap);
  xkb_keycode_t max = xkb_keymap_max_keycode(keymap);

  xkb_keycode_t shift = FindModifier(keymap, layout_index, min, max, kShiftSyms, kShiftKeys);
  xkb_keycode_t level3 = FindModifier(keymap, layout_index, min, max, kLevel3Syms, kLevel3Keys);
  xkb_keycode_t level5 = FindModifier(keymap, layout_index, min, max, kLevel5Syms, kLevel5Keys);

  const char* name = xkb_keymap_layout_get_name(keymap, layout_index);
  std::string layout = name != nullptr ? name : "";

  // Fewer and earlier modifiers first, so the simplest way to type a character wins. A
  // combination that needs a modifier the layout lacks is not tried at all.
  constexpr bool S = true, N = false;
  constexpr std::array<std::array<bool, 3>, 8> kCombos{
      {{N, N, N}, {S, N, N}, {N, S, N}, {S, S, N}, {N, N, S}, {S, N, S}, {N, S, S}, {S, S, S}}};
  const std::array<xkb_keycode_t, 3> mod_keys{shift, level3, level5};

  Keymap::Table direct, dead;
  for (const auto& combo : kCombos) {
    std::vector<xkb_keycode_t> held;
    bool usable = true;
    for (size_t i = 0; i < 3; ++i) {
      if (!combo[i]) continue;
      if (mod_keys[i] == 0) usable = false;
      held.push_back(mod_keys[i]);
    }
    if (!usable) continue;

    StatePtr state(xkb_state_new(keymap));
    if (!state) continue;
    if (layout_index != 0) xkb_state_update_mask(state.get(), 0, 0, 0, 0, 0, layout_index);
    Chord chord;
    for (xkb_keycode_t kc : held) {
      xkb_state_update_key(state.get(), kc, XKB_KEY_DOWN);
      chord.mods.push_back(static_cast<uint16_t>(kc - kEvdevOffset));
    }
    for (xkb_keycode_t kc = min; kc <= max && kc >= min; ++kc) {
      if (!UsableKeycode(kc)) continue;
      chord.key = static_cast<uint16_t>(kc - kEvdevOffset);
      if (uint32_t cp = xkb_state_key_get_utf32(state.get(), kc); cp != 0) {
        direct.try_emplace(static_cast<char32_t>(cp), chord);
      } else if (auto mark = DeadMark(xkb_state_key_get_one_sym(state.get(), kc))) {
        dead.try_emplace(*mark, chord);
      }
    }
  }
  return Keymap(std::move(source), std::move(layout), std::move(direct), std::move(dead));
}

}  // namespace zorvik::input::xkbmap
