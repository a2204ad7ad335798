// Fetching the live keymap: the compositor's seat, else the X server, else the configured default.
#include <xkbcommon/xkbcommon.h>

#include <cstring>

#include "src/base/env.h"
#include "src/input/xkbmap/fetch.h"

namespace zorvik::input::xkbmap {

Fetchers LiveFetchers() { return Fetchers{FetchWaylandKeymap, FetchX11Keymap}; }

Result<Keymap> Load() { return LoadWith(LiveFetchers()); }

namespace {

// The rest of a comment or string that starts at p, or nullptr when the text ends inside it.
const char* PastLineComment(const char* p) {
  const char* nl = std::strchr(p, '\n');
  return nl != nullptr ? nl + 1 : nullptr;
}
const char* PastBlockComment(const char* p) {
  const char* end = std::strstr(p + 2, "*/");
  return end != nullptr ? end + 2 : nullptr;
}
const char* PastString(const char* p) {
  // A string ends at the next quote. Were an escaped quote to continue it, a "{," seen in its
  // rest would only refuse a text that compiles; it never lets one through.
  const char* close = std::strchr(p + 1, '"');
  return close != nullptr ? close + 1 : nullptr;
}

// Where the comment starting at p ends, p itself when no comment starts there, or nullptr when
// the text ends inside the comment.
const char* PastComment(const char* p) {
  if (p[0] == '#' || (p[0] == '/' && p[1] == '/')) return PastLineComment(p);
  if (p[0] == '/' && p[1] == '*') return PastBlockComment(p);
  return p;
}

}  // namespace

bool OpensWithComma(const char* text) {
  // Keymaps run to tens of KiB and only braces, strings and comments matter here, so the C
  // library's scans skip the text in between rather than a loop over every byte.
  for (const char* p = text; p != nullptr;) {
    p += std::strcspn(p, "{\"#/");
    switch (*p) {
      case '\0':
        return false;
      case '"':
        p = PastString(p);
        break;
      case '{':
        ++p;
        // White space and comments may stand between the brace and the comma.
        for (;;) {
          p += std::strspn(p, " \t\n\r\f\v");
          const char* past = PastComment(p);
          if (past == nullptr) return false;
          if (past == p) break;
          p = past;
        }
        if (*p == ',') return true;
        // Whatever follows the brace is looked at afresh: it may open a string, a comment or
        // another brace.
        break;
      default: {  // '#' or '/'
        const char* past = PastComment(p);
        p = past == p ? p + 1 : past;
      }
    }
  }
  return false;
}

KeymapPtr CompileKeymapText(xkb_context* ctx, const std::string& text) {
  // xkbcommon reads the text up to its first NUL.
  if (OpensWithComma(text.c_str())) return nullptr;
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
