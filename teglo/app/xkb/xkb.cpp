/*
 * Turns key codes into the toolkit's key and text events through xkbcommon. A Context owns an xkb
 * context, a keymap with its state, and an optional compose table and state. The keymap is either
 * compiled from a file descriptor (LoadKeymap) or handed over ready (SetKeymap), and until one
 * exists DispatchKey, Modifiers and IsRepeatKey give empty results. UpdateMask keeps the state's
 * modifiers in step with what the server reports. DispatchKey reads those modifiers to name keys
 * and to decide whether a press types text. Keysym names come from fixed tables, and typed text
 * passes through the compose state and is cut down to printable characters.
 */
#include "teglo/app/xkb/xkb.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "teglo/base/log.h"
#include "teglo/base/utf8.h"

namespace teglo::app::xkb {

namespace {

namespace key = io::key;

// One-character names for the printable ASCII keysyms, which name themselves.
constexpr std::array<std::array<char, 2>, 128> kAscii = [] {
  // Each entry holds its character followed by a zero and is filled at compile time, so views into
  // the table stay valid for the whole program.
  std::array<std::array<char, 2>, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = {static_cast<char>(c), 0};
  return t;
}();

// Callers pass only values below 128; a larger value would index past the table.
std::string_view Ascii(uint32_t c) { return {kAscii[c].data(), 1}; }

struct Named {
  uint32_t sym;
  std::string_view name;
};

// ConvertKeysym searches this front to back, and the first match wins. Several keysyms share one
// name, and 0x20 is listed here because ConvertKeysym's printable range starts above it.
constexpr Named kNamed[] = {
    {0x20, key::kNameSpace},     {0xff80, key::kNameSpace},   {0xff09, key::kNameTab},
    {0xff89, key::kNameTab},     {0xfe20, key::kNameTab},     {0xff08, key::kNameDeleteBackward},
    {0xff0d, key::kNameReturn},  {0xff8d, key::kNameEnter},   {0xff1b, key::kNameEscape},
    {0xff50, key::kNameHome},    {0xff95, key::kNameHome},    {0xff9d, key::kNameHome},
    {0xff57, key::kNameEnd},     {0xff9c, key::kNameEnd},     {0xff55, key::kNamePageUp},
    {0xff56, key::kNamePageDown}, {0xff51, key::kNameLeftArrow}, {0xff96, key::kNameLeftArrow},
    {0xff52, key::kNameUpArrow}, {0xff97, key::kNameUpArrow}, {0xff53, key::kNameRightArrow},
    {0xff98, key::kNameRightArrow}, {0xff54, key::kNameDownArrow}, {0xff99, key::kNameDownArrow},
    {0xffff, key::kNameDeleteForward}, {0xff9f, key::kNameDeleteForward}, {0xffbe, key::kNameF1},
    {0xffbf, key::kNameF2},      {0xffc0, key::kNameF3},      {0xffc1, key::kNameF4},
    {0xffc2, key::kNameF5},      {0xffc3, key::kNameF6},      {0xffc4, key::kNameF7},
    {0xffc5, key::kNameF8},      {0xffc6, key::kNameF9},      {0xffc7, key::kNameF10},
    {0xffc8, key::kNameF11},     {0xffc9, key::kNameF12},     {0xff91, key::kNameF1},
    {0xff92, key::kNameF2},      {0xff93, key::kNameF3},      {0xff94, key::kNameF4},
    {0xffaa, "*"},               {0xffab, "+"},               {0xffad, "-"},
    {0xffae, "."},               {0xffaf, "/"},               {0xffbd, "="},
    {0xffe1, key::kNameShift},   {0xffe2, key::kNameShift},   {0xffe3, key::kNameCtrl},
    {0xffe4, key::kNameCtrl},    {0xffe9, key::kNameAlt},     {0xffea, key::kNameAlt},
    {0xffeb, key::kNameSuper},   {0xffec, key::kNameSuper},
};

// Also listed in kNamed as Tab; DispatchKey adds Shift when it sees this keysym.
constexpr uint32_t kISOLeftTab = 0xfe20;

// Letters, marks, numbers, punctuation and symbols, and the ASCII space.
bool Printable(char32_t c) {
  // Space is let in by value because its general category is not one of the five in the mask;
  // control characters and other separators are dropped.
  if (c == 0x20) return true;
  constexpr uint32_t kMask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kMask) != 0;
}

// Each kept rune's bytes are copied unchanged. "a" followed by a carriage return gives "a", and a
// lone carriage return gives an empty string, for which DispatchKey sends no text.
std::string KeepPrintable(std::string_view text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::DecodeRune(text, pos);
    if (Printable(d.rune)) out.append(text.substr(pos, d.size));
    pos += d.size;
  }
  return out;
}

// Reads a text of a length-returning xkbcommon call into buf, growing it to length + 1 bytes
// when the text did not fit.
template <class Read>
std::string_view ReadText(std::vector<char>& buf, Read read) {
  // The call returns the full length without the terminating zero, so n >= buf.size() means the
  // text was cut short. With a one-byte buffer and a two-byte text, n is 2, the buffer grows to 3
  // and the second read fits. The returned view points into buf and is valid only until the next
  // read into it.
  int n = read(buf.data(), buf.size());
  if (n < 0) return {};
  if (static_cast<size_t>(n) >= buf.size()) {
    buf.assign(static_cast<size_t>(n) + 1, 0);
    n = read(buf.data(), buf.size());
    if (n < 0) return {};
  }
  return {buf.data(), static_cast<size_t>(n)};
}

}  // namespace

// Lower-case letters map to upper-case names, so a and A both give "A"; for example 0x62 - 0x20 =
// 0x42, which gives "B". Upper-case letters and the rest of printable ASCII then name themselves.
std::optional<std::string_view> ConvertKeysym(uint32_t sym) {
  if (sym >= 0x61 && sym <= 0x7a) return Ascii(sym - 0x20);
  // The ten keysyms from 0xffb0 map onto '0'..'9'; for example 0xffb3 gives '0' + 3, which is "3".
  if (sym >= 0xffb0 && sym <= 0xffb9) return Ascii('0' + (sym - 0xffb0));
  if (sym >= 0x21 && sym <= 0x7e) return Ascii(sym);
  // A keysym found nowhere gives none, and DispatchKey then sends no key event for it.
  for (const Named& n : kNamed) {
    if (n.sym == sym) return n.name;
  }
  return std::nullopt;
}

// Returns the first non-empty value of LC_ALL, LC_CTYPE and LANG, or "C" if all are empty. It is
// computed once under call_once, so later changes to the environment are not seen, and callers
// that arrive at the same time wait for the single reading.
std::string DefaultLocale() {
  static std::once_flag once;
  static std::string locale;
  std::call_once(once, [] {
    locale = "C";
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* v = std::getenv(name);  // read once per process, before windows open
      if (v != nullptr && *v != 0) {
        locale = v;
        break;
      }
    }
  });
  return locale;
}

Result<std::unique_ptr<Context>> Context::New(std::string_view locale) {
  // Every early return destroys c, and its destructor releases whatever had been made so far.
  std::unique_ptr<Context> c(new Context());
  c->ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (c->ctx_ == nullptr) return Fail("newXKB: xkb_context_new failed");
  const std::string loc = locale.empty() ? DefaultLocale() : std::string(locale);
  // Without a compose table for the locale typing still works, only dead keys and the Compose
  // key do not: fall back to the "C" table, then to none, rather than failing every window.
  c->comp_table_ = xkb_compose_table_new_from_locale(c->ctx_, loc.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS);
  if (c->comp_table_ == nullptr && loc != "C") {
    c->comp_table_ = xkb_compose_table_new_from_locale(c->ctx_, "C", XKB_COMPOSE_COMPILE_NO_FLAGS);
    LogLine(fmt::format("xkb: no compose table for the locale \"{}\"{}", loc,
                        c->comp_table_ != nullptr ? "; using the \"C\" table" : "; typing without compose"));
  } else if (c->comp_table_ == nullptr) {
    LogLine("xkb: no compose table for the locale \"C\"; typing without compose");
  }
  // comp_state_ stays null when no table was found, and DispatchKey then treats every press as
  // XKB_COMPOSE_NOTHING.
  if (c->comp_table_ != nullptr) {
    c->comp_state_ = xkb_compose_state_new(c->comp_table_, XKB_COMPOSE_STATE_NO_FLAGS);
    if (c->comp_state_ == nullptr) return Fail("newXKB: xkb_compose_state_new failed");
  }
  return c;
}

Context::~Context() { Destroy(); }

// Releases the compose state before its table and the keymap state before the context. Each
// pointer is nulled, so a second call does nothing.
void Context::Destroy() {
  if (comp_state_ != nullptr) {
    xkb_compose_state_unref(comp_state_);
    comp_state_ = nullptr;
  }
  if (comp_table_ != nullptr) {
    xkb_compose_table_unref(comp_table_);
    comp_table_ = nullptr;
  }
  DestroyKeymapState();
  if (ctx_ != nullptr) {
    xkb_context_unref(ctx_);
    ctx_ = nullptr;
  }
}

void Context::DestroyKeymapState() {
  if (state_ != nullptr) {
    xkb_state_unref(state_);
    state_ = nullptr;
  }
  if (keymap_ != nullptr) {
    xkb_keymap_unref(keymap_);
    keymap_ = nullptr;
  }
}

// Takes over both references and releases any keymap and state held before; the pair passed in is
// not checked.
void Context::SetKeymap(xkb_keymap* keymap, xkb_state* state) {
  DestroyKeymapState();
  keymap_ = keymap;
  state_ = state;
}

// The format argument is ignored, and the file is always compiled as text v1. The old keymap is
// cleared first, so a failed load leaves none, and later keys produce no events rather than
// following a stale layout.
Status Context::LoadKeymap(int /*format*/, int fd, int64_t size) {
  DestroyKeymapState();
  // A size beyond the file would map pages with nothing behind them, and compiling would then
  // read past the file's end (SIGBUS); the compositor is outside input.
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno, "newXKB: fstat of keymap failed"));
  // For example, a size of 8192 for a 4096-byte file fails here, before anything is mapped.
  if (size <= 0 || size > st.st_size || size > kMaxKeymapSize) {
    return Fail(fmt::format("newXKB: keymap size {} invalid for a file of {} bytes", size,
                            static_cast<int64_t>(st.st_size)));
  }
  void* data = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return Fail(Error::FromErrno(errno, "newXKB: mmap of keymap failed"));
  // Only size - 1 bytes are compiled, leaving the mapping's last byte out. The mapping is released
  // straight after compiling, and km is used only after that.
  xkb_keymap* km = xkb_keymap_new_from_buffer(ctx_, static_cast<const char*>(data), static_cast<size_t>(size - 1),
                                              XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  munmap(data, static_cast<size_t>(size));
  if (km == nullptr) return Fail("newXKB: xkb_keymap_new_from_buffer failed");
  xkb_state* s = xkb_state_new(km);
  if (s == nullptr) {
    xkb_keymap_unref(km);
    return Fail("newXKB: xkb_state_new failed");
  }
  keymap_ = km;
  state_ = s;
  return {};
}

// Reads the effective modifiers, so latched and locked modifiers count as well as held ones. Any
// result other than 1, including an error, leaves that bit clear.
key::Modifiers Context::Modifiers() const {
  if (state_ == nullptr) return {};
  key::Modifiers m{};
  const struct {
    const char* name;
    key::Modifiers mod;
  } kMods[] = {{XKB_MOD_NAME_CTRL, key::Modifiers::kCtrl},
               {XKB_MOD_NAME_SHIFT, key::Modifiers::kShift},
               {XKB_MOD_NAME_ALT, key::Modifiers::kAlt},
               {XKB_MOD_NAME_LOGO, key::Modifiers::kSuper}};
  for (const auto& x : kMods) {
    if (xkb_state_mod_name_is_active(state_, x.name, XKB_STATE_MODS_EFFECTIVE) == 1) m |= x.mod;
  }
  return m;
}

// Gives at most two events: a key event when the keysym has a name, then, on a press, an edit
// event with its text. Shift+a gives key "A" with Shift and text "A"; Ctrl+c gives key "C" with
// Ctrl and no text.
std::vector<io::event::Event> Context::DispatchKey(uint32_t keycode, key::State state) {
  std::vector<io::event::Event> events;
  if (state_ == nullptr) return events;
  // ReadText needs a buffer of at least one byte so that its first call can learn the text's
  // length.
  if (utf8_buf_.empty()) utf8_buf_.resize(1);
  const xkb_keysym_t sym = xkb_state_key_get_one_sym(state_, keycode);
  if (std::optional<std::string_view> name = ConvertKeysym(sym)) {
    key::Modifiers mods = Modifiers();
    // A physical back-tab key reads as Shift+Tab.
    if (sym == kISOLeftTab) mods |= key::Modifiers::kShift;
    events.push_back(key::Event{std::string(*name), mods, state});
  }
  if (state != key::State::kPress) {
    // Releases do not reach the compose state: a tapped dead key or Compose key would otherwise
    // be completed or cancelled by its own release.
    return events;
  }
  std::string_view text;
  enum xkb_compose_status status = XKB_COMPOSE_NOTHING;
  if (comp_state_ != nullptr) {
    xkb_compose_state_feed(comp_state_, sym);
    status = xkb_compose_state_get_status(comp_state_);
  }
  // While a sequence is still composing, or after it was cancelled, only the key event goes out. A
  // finished sequence's text is read before the state is reset, because the reset clears it.
  switch (status) {
    case XKB_COMPOSE_COMPOSING:
    case XKB_COMPOSE_CANCELLED:
      return events;
    case XKB_COMPOSE_COMPOSED:
      text = ReadText(utf8_buf_, [&](char* b, size_t n) { return xkb_compose_state_get_utf8(comp_state_, b, n); });
      xkb_compose_state_reset(comp_state_);
      break;
    case XKB_COMPOSE_NOTHING:
      // Ctrl, Alt or Super held suppress the key's own text, so shortcuts do not type; Shift alone
      // does not.
      if (!Any(Modifiers(), key::Modifiers::kCtrl | key::Modifiers::kAlt | key::Modifiers::kSuper)) {
        text = CharsForKeycode(keycode);
      }
      break;
  }
  // text points into utf8_buf_, so it is filtered before anything reads into that buffer again.
  std::string printable = KeepPrintable(text);
  if (!printable.empty()) events.push_back(key::EditEvent{{}, std::move(printable)});
  return events;
}

// The text follows the state's current modifiers and layout, and the view is valid until the next
// read into utf8_buf_.
std::string_view Context::CharsForKeycode(uint32_t keycode) {
  return ReadText(utf8_buf_, [&](char* b, size_t n) { return xkb_state_key_get_utf8(state_, keycode, b, n); });
}

// False without a keymap state; otherwise the answer comes from the state's own keymap.
bool Context::IsRepeatKey(uint32_t keycode) const {
  if (state_ == nullptr) return false;
  return xkb_keymap_key_repeats(xkb_state_get_keymap(state_), keycode) == 1;
}

// Does nothing until a keymap exists. Masks sent before that are not kept, so modifiers reported
// before LoadKeymap are missing until the next update.
void Context::UpdateMask(uint32_t depressed_mods, uint32_t latched_mods, uint32_t locked_mods,
                         uint32_t depressed_group, uint32_t latched_group, uint32_t locked_group) {
  if (state_ == nullptr) return;
  xkb_state_update_mask(state_, depressed_mods, latched_mods, locked_mods, depressed_group, latched_group,
                        locked_group);
}

}  // namespace teglo::app::xkb
