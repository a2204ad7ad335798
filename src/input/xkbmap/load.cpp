// Fetching the live keymap: the compositor's seat, else the X server, else the configured default.
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <string_view>

#include "src/base/env.h"
#include "src/input/xkbmap/fetch.h"

namespace zorvik::input::xkbmap {

Fetchers LiveFetchers() { return Fetchers{FetchWaylandKeymap, FetchX11Keymap}; }

Result<Keymap> Load() { return LoadWith(LiveFetchers()); }

namespace {

// Whether a "{" is followed by a "," with nothing but white space and comments between, outside
// strings: the one construct known to crash the parser of xkbcommon 1.5.
bool OpensWithComma(std::string_view text) {
  bool after_brace = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    if (c == '#' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
      i = std::min(text.find('\n', i), text.size());
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 1;
      continue;
    }
    if (c == ',' && after_brace) return true;
    after_brace = c == '{';
    // A string ends at the next quote. Were an escaped quote to continue it, a "{," seen in its
    // rest would only refuse a text that compiles; it never lets one through.
    if (c == '"') i = std::min(text.find('"', i + 1), text.size());
  }
  return false;
}

}  // namespace

KeymapPtr CompileKeymapText(xkb_context* ctx, const std::string& text) {
  // xkbcommon reads the text up to its first NUL.
  if (OpensWithComma(std::string_view(text.c_str()))) return nullptr;
  return KeymapPtr(
      xkb_keymap_new_from_string(ctx, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

Result<Keymap> LoadWith(const Fetchers& fetch) {
  ContextPtr ctx(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!ctx) return Fail("xkbmap: cannot create an xkb context");

  if (!env::Get(env::kWaylandDisplay).empty() && fetch.wayland) {
    if (std::optional<std::string> text = fetch.wayland()) {
      if (KeymapPtr keymap = CompileKeymapText(ctx.get(), *text)) return Build(keymap.get(), 0, "wayland");
    }
  }

  if (!env::Get(env::kDisplay).empty() && fetch.x11) {
    X11Keymap x11 = fetch.x11(ctx.get());
    if (x11.keymap) return Build(x11.keymap.get(), x11.group, "x11");
  }

  xkb_rule_names names{};
  KeymapPtr keymap(xkb_keymap_new_from_names(ctx.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (keymap) return Build(keymap.get(), 0, "names");
  return Fail("xkbmap: no display server answered and no default layout compiled");
}

}  // namespace zorvik::input::xkbmap
