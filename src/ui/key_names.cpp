/*
 * Translates between Linux input key codes, the toolkit's key names and the labels shown to the
 * user. Two constant tables hold the data: kLinuxLabels pairs codes with display labels, and
 * kTegloCodes pairs toolkit names with the code of the key that produces them on a US layout, so
 * shifted symbols such as "!" share their unshifted key's code. LinuxKeyName reads a compile-time
 * array indexed by code, while TegloToLinux searches a hash map built on its first call. Neither
 * lookup needs the other to run first, and the two span accessors hand out the raw tables as
 * written.
 */
#include "src/ui/key_names.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include "teglo/io/key.h"

namespace zorvik::ui {

namespace {

namespace key = teglo::io::key;

// Every label here is non-empty, which the index below relies on: an empty slot there means the
// code has no label.
constexpr KeyLabel kLinuxLabels[] = {
    {KEY_ESC, "Esc"},
    {KEY_1, "1"},
    {KEY_2, "2"},
    {KEY_3, "3"},
    {KEY_4, "4"},
    {KEY_5, "5"},
    {KEY_6, "6"},
    {KEY_7, "7"},
    {KEY_8, "8"},
    {KEY_9, "9"},
    {KEY_0, "0"},
    {KEY_MINUS, "-"},
    {KEY_EQUAL, "="},
    {KEY_BACKSPACE, "Backspace"},
    {KEY_TAB, "Tab"},
    {KEY_Q, "Q"},
    {KEY_W, "W"},
    {KEY_E, "E"},
    {KEY_R, "R"},
    {KEY_T, "T"},
    {KEY_Y, "Y"},
    {KEY_U, "U"},
    {KEY_I, "I"},
    {KEY_O, "O"},
    {KEY_P, "P"},
    {KEY_LEFTBRACE, "["},
    {KEY_RIGHTBRACE, "]"},
    {KEY_ENTER, "Enter"},
    {KEY_LEFTCTRL, "L-Ctrl"},
    {KEY_A, "A"},
    {KEY_S, "S"},
    {KEY_D, "D"},
    {KEY_F, "F"},
    {KEY_G, "G"},
    {KEY_H, "H"},
    {KEY_J, "J"},
    {KEY_K, "K"},
    {KEY_L, "L"},
    {KEY_SEMICOLON, ";"},
    {KEY_APOSTROPHE, "'"},
    {KEY_GRAVE, "`"},
    {KEY_LEFTSHIFT, "L-Shift"},
    {KEY_BACKSLASH, "\\"},
    {KEY_Z, "Z"},
    {KEY_X, "X"},
    {KEY_C, "C"},
    {KEY_V, "V"},
    {KEY_B, "B"},
    {KEY_N, "N"},
    {KEY_M, "M"},
    {KEY_COMMA, ","},
    {KEY_DOT, "."},
    {KEY_SLASH, "/"},
    {KEY_RIGHTSHIFT, "R-Shift"},
    {KEY_KPASTERISK, "KP *"},
    {KEY_LEFTALT, "L-Alt"},
    {KEY_SPACE, "Space"},
    {KEY_CAPSLOCK, "CapsLock"},
    {KEY_F1, "F1"},
    {KEY_F2, "F2"},
    {KEY_F3, "F3"},
    {KEY_F4, "F4"},
    {KEY_F5, "F5"},
    {KEY_F6, "F6"},
    {KEY_F7, "F7"},
    {KEY_F8, "F8"},
    {KEY_F9, "F9"},
    {KEY_F10, "F10"},
    {KEY_NUMLOCK, "NumLock"},
    {KEY_SCROLLLOCK, "ScrollLock"},
    {KEY_KP7, "KP 7"},
    {KEY_KP8, "KP 8"},
    {KEY_KP9, "KP 9"},
    {KEY_KPMINUS, "KP -"},
    {KEY_KP4, "KP 4"},
    {KEY_KP5, "KP 5"},
    {KEY_KP6, "KP 6"},
    {KEY_KPPLUS, "KP +"},
    {KEY_KP1, "KP 1"},
    {KEY_KP2, "KP 2"},
    {KEY_KP3, "KP 3"},
    {KEY_KP0, "KP 0"},
    {KEY_KPDOT, "KP ."},
    {KEY_F11, "F11"},
    {KEY_F12, "F12"},
    {KEY_KPENTER, "KP Enter"},
    {KEY_RIGHTCTRL, "R-Ctrl"},
    {KEY_KPSLASH, "KP /"},
    {KEY_RIGHTALT, "R-Alt"},
    {KEY_HOME, "Home"},
    {KEY_UP, "Up"},
    {KEY_PAGEUP, "PgUp"},
    {KEY_LEFT, "Left"},
    {KEY_RIGHT, "Right"},
    {KEY_END, "End"},
    {KEY_DOWN, "Down"},
    {KEY_PAGEDOWN, "PgDn"},
    {KEY_INSERT, "Insert"},
    {KEY_DELETE, "Delete"},
    {KEY_LEFTMETA, "L-Meta"},
    {KEY_RIGHTMETA, "R-Meta"},
    {KEY_F13, "F13"},
    {KEY_F14, "F14"},
    {KEY_F15, "F15"},
    {KEY_F16, "F16"},
    {KEY_F17, "F17"},
    {KEY_F18, "F18"},
    {KEY_F19, "F19"},
};

// The key behind each name the toolkit gives on a US layout. The toolkit has no constant for the
// Command mark; its key events carry it as "⌘".
constexpr KeyNameCode kTegloCodes[] = {
    {"A", KEY_A},
    {"B", KEY_B},
    {"C", KEY_C},
    {"D", KEY_D},
    {"E", KEY_E},
    {"F", KEY_F},
    {"G", KEY_G},
    {"H", KEY_H},
    {"I", KEY_I},
    {"J", KEY_J},
    {"K", KEY_K},
    {"L", KEY_L},
    {"M", KEY_M},
    {"N", KEY_N},
    {"O", KEY_O},
    {"P", KEY_P},
    {"Q", KEY_Q},
    {"R", KEY_R},
    {"S", KEY_S},
    {"T", KEY_T},
    {"U", KEY_U},
    {"V", KEY_V},
    {"W", KEY_W},
    {"X", KEY_X},
    {"Y", KEY_Y},
    {"Z", KEY_Z},
    {"1", KEY_1},
    {"2", KEY_2},
    {"3", KEY_3},
    {"4", KEY_4},
    {"5", KEY_5},
    {"6", KEY_6},
    {"7", KEY_7},
    {"8", KEY_8},
    {"9", KEY_9},
    {"0", KEY_0},
    {"-", KEY_MINUS},
    {"=", KEY_EQUAL},
    {"[", KEY_LEFTBRACE},
    {"]", KEY_RIGHTBRACE},
    {";", KEY_SEMICOLON},
    {"'", KEY_APOSTROPHE},
    {"`", KEY_GRAVE},
    {"\\", KEY_BACKSLASH},
    {",", KEY_COMMA},
    {".", KEY_DOT},
    {"/", KEY_SLASH},
    {"!", KEY_1},
    {"@", KEY_2},
    {"#", KEY_3},
    {"$", KEY_4},
    {"%", KEY_5},
    {"^", KEY_6},
    {"&", KEY_7},
    {"*", KEY_8},
    {"(", KEY_9},
    {")", KEY_0},
    {"_", KEY_MINUS},
    {"+", KEY_EQUAL},
    {"{", KEY_LEFTBRACE},
    {"}", KEY_RIGHTBRACE},
    {":", KEY_SEMICOLON},
    {"\"", KEY_APOSTROPHE},
    {"~", KEY_GRAVE},
    {"|", KEY_BACKSLASH},
    {"<", KEY_COMMA},
    {">", KEY_DOT},
    {"?", KEY_SLASH},
    {key::kNameEscape, KEY_ESC},
    {key::kNameDeleteBackward, KEY_BACKSPACE},
    {key::kNameTab, KEY_TAB},
    {key::kNameReturn, KEY_ENTER},
    {key::kNameSpace, KEY_SPACE},
    {key::kNameLeftArrow, KEY_LEFT},
    {key::kNameRightArrow, KEY_RIGHT},
    {key::kNameUpArrow, KEY_UP},
    {key::kNameDownArrow, KEY_DOWN},
    {key::kNameHome, KEY_HOME},
    {key::kNameEnd, KEY_END},
    {key::kNamePageUp, KEY_PAGEUP},
    {key::kNamePageDown, KEY_PAGEDOWN},
    {key::kNameDeleteForward, KEY_DELETE},
    {key::kNameF1, KEY_F1},
    {key::kNameF2, KEY_F2},
    {key::kNameF3, KEY_F3},
    {key::kNameF4, KEY_F4},
    {key::kNameF5, KEY_F5},
    {key::kNameF6, KEY_F6},
    {key::kNameF7, KEY_F7},
    {key::kNameF8, KEY_F8},
    {key::kNameF9, KEY_F9},
    {key::kNameF10, KEY_F10},
    {key::kNameF11, KEY_F11},
    {key::kNameF12, KEY_F12},
    {key::kNameCtrl, KEY_LEFTCTRL},
    {key::kNameShift, KEY_LEFTSHIFT},
    {key::kNameAlt, KEY_LEFTALT},
    {key::kNameSuper, KEY_LEFTMETA},
    {"⌘", KEY_LEFTMETA},
};

// The labels indexed by code: the codes are small and dense, so a lookup is one array read.
constexpr uint16_t kMaxLabelledCode = std::ranges::max(kLinuxLabels, {}, &KeyLabel::code).code;

// Makes one slot per code from zero up to the largest labelled code, so the array holds
// kMaxLabelledCode + 1 views; codes in the gaps of the table keep a default, empty view. If a code
// were listed twice, the later entry would overwrite the earlier one.
constexpr std::array<std::string_view, kMaxLabelledCode + 1> MakeLabelIndex() {
  std::array<std::string_view, kMaxLabelledCode + 1> index{};
  for (const KeyLabel& k : kLinuxLabels) index[k.code] = k.label;
  return index;
}

// Evaluated at compile time, so LinuxKeyName builds nothing at run time and costs one bounds check
// plus one read.
constexpr auto kLabelIndex = MakeLabelIndex();

// Built once, on first use, with room for every entry up front.
const std::unordered_map<std::string_view, uint16_t>& TegloIndex() {
  // The map is allocated once and never freed, so the returned reference stays valid even during
  // program shutdown; a static local's initialiser also runs only once when several threads make
  // the first call together.
  static const auto* const index = [] {
    auto* m = new std::unordered_map<std::string_view, uint16_t>();
    m->reserve(std::size(kTegloCodes));
    // emplace keeps the first entry for a repeated name. Several names may share one code, as the
    // Super name and the Command mark both give the left Meta key, so this map cannot be inverted
    // without losing names.
    for (const KeyNameCode& k : kTegloCodes) m->emplace(k.name, k.code);
    return m;
  }();
  return *index;
}

}  // namespace

std::optional<std::string_view> LinuxKeyName(uint16_t code) {
  // A code beyond the end of the index, or one that falls in a gap between listed codes, gives
  // nullopt rather than an empty label.
  if (code >= kLabelIndex.size() || kLabelIndex[code].empty()) return std::nullopt;
  return kLabelIndex[code];
}

// Matching is exact and case-sensitive: "a" finds nothing, only "A" gives the A key, and the name
// must be the toolkit's own spelling.
std::optional<uint16_t> TegloToLinux(std::string_view name) {
  const auto& index = TegloIndex();
  auto it = index.find(name);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

// Both spans cover the static tables, so they stay valid for the program's lifetime and list the
// entries in the order written above.
std::span<const KeyLabel> LinuxKeyLabels() { return kLinuxLabels; }
std::span<const KeyNameCode> TegloKeyCodes() { return kTegloCodes; }

}  // namespace zorvik::ui
