// Fetching the live keymap: the compositor's seat, else the X server, else the configured default.
#include <xkbcommon/xkbcommon.h>

#include <strings.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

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

namespace {

// The keymap text read as xkbcommon's scanner reads it, one token at a time: white space,
// comments and strings skipped, a keycode name ("<AE01>") one token, a word or a number one token.
class Tokens {
 public:
  enum class Kind { kEnd, kKeyName, kWord, kNumber, kOther };
  struct Token {
    Kind kind = Kind::kEnd;
    std::string_view text;
  };

  explicit Tokens(const char* text) : p_(text) {}

  Token Next() {
    for (;;) {
      p_ += std::strspn(p_, " \t\n\r\f\v");
      if (*p_ == '"') {
        const char* past = PastString(p_);
        if (past == nullptr) return {};
        p_ = past;
        continue;
      }
      const char* past = PastComment(p_);
      if (past == nullptr) return {};
      if (past == p_) break;
      p_ = past;
    }
    const char* start = p_;
    const auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    Kind kind = Kind::kOther;
    if (*p_ == '\0') return {};
    if (*p_ == '<') {
      const char* close = std::strchr(p_, '>');
      if (close == nullptr) return {};
      p_ = close + 1;
      kind = Kind::kKeyName;
    } else if (is_word(*p_)) {
      kind = std::isdigit(static_cast<unsigned char>(*p_)) != 0 ? Kind::kNumber : Kind::kWord;
      while (is_word(*p_)) ++p_;
    } else {
      ++p_;
    }
    return {kind, std::string_view(start, static_cast<size_t>(p_ - start))};
  }

 private:
  const char* p_;
};

bool SameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A number as xkbcommon reads one (decimal, or hexadecimal after "0x"); anything that does not fit
// reads as the largest value.
uint64_t NumberValue(std::string_view digits) {
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  return ec == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

}  // namespace

bool DeclaresKeycodeBeyond(const char* text, uint64_t limit) {
  Tokens tokens(text);
  Tokens::Token before, last;
  for (Tokens::Token t = tokens.Next(); t.kind != Tokens::Kind::kEnd; t = tokens.Next()) {
    // "<NAME> = N", "minimum = N" and "maximum = N" are where a keymap gives a keycode.
    if (t.kind == Tokens::Kind::kNumber && last.text == "=" &&
        (before.kind == Tokens::Kind::kKeyName || SameWord(before.text, "minimum") ||
         SameWord(before.text, "maximum")) &&
        NumberValue(t.text) > limit) {
      return true;
    }
    before = last;
    last = t;
  }
  return false;
}

KeymapPtr CompileKeymapText(xkb_context* ctx, const std::string& text) {
  // xkbcommon reads the text up to its first NUL.
  if (OpensWithComma(text.c_str()) || DeclaresKeycodeBeyond(text.c_str(), kMaxKeycode)) return nullptr;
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
