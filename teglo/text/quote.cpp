/*
 * Builds a double-quoted copy of a string read as UTF-8. Undecodable bytes and the C0 controls
 * other than line feed, tab and carriage return, plus DEL, become \xNN. Quotes and backslashes get
 * a backslash, those three controls take their letter escapes, and every other rune is copied as
 * it stands.
 */
#include "teglo/text/quote.h"

#include <fmt/format.h>

#include "teglo/base/utf8.h"

namespace teglo::text {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t pos = 0; pos < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s, pos);
    if (d.rune == utf8::kRuneError && d.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[pos]));
    } else if (d.rune == '"' || d.rune == '\\') {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (d.rune == '\n') {
      out += "\\n";
    } else if (d.rune == '\t') {
      out += "\\t";
    } else if (d.rune == '\r') {
      out += "\\r";
    } else if (d.rune < 0x20 || d.rune == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(d.rune));
    } else {
      out.append(s.substr(pos, d.size));
    }
    pos += d.size;
  }
  out += '"';
  return out;
}

}  // namespace teglo::text
