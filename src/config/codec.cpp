// server.json's form: the record mapped field by field to an ordered JSON object and back.
#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "src/base/utf8.h"
#include "src/config/internal.h"

namespace zorvik::config::internal {
namespace {

// Reading looks every key up by name, so the parsed document need not keep the file's order; the
// ordered kind would also copy each member's whole subtree whenever its storage grows.
using Tree = nlohmann::json;
// Writing keeps the members in the file's order.
using Json = nlohmann::ordered_json;

// ---- Decoding ----

// Where a value sits in the file ("devices[0].name"), for error messages. Kept as a chain of keys
// and list positions and spelled out only when a message needs it: a good file needs none.
struct Where {
  const Where* parent = nullptr;
  std::string_view key;  // a member's name; empty for a list element
  size_t index = 0;      // a list element's position

  std::string Text() const {
    std::string out = parent != nullptr ? parent->Text() : std::string();
    if (key.empty()) return out + fmt::format("[{}]", index);
    if (!out.empty()) out += '.';
    out += key;
    return out;
  }
};

std::string TypeName(const Tree& v) {
  if (v.is_number()) return "number " + v.dump();
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return v.type_name();
}

Error TypeError(const std::string& where, std::string_view want, const Tree& v) {
  return Error(fmt::format("cannot decode {} into \"{}\" ({} wanted)", TypeName(v), where, want));
}
Error TypeError(const Where& where, std::string_view want, const Tree& v) {
  return TypeError(where.Text(), want, v);
}

// The value of key in obj, or nullptr when the key is missing or null.
const Tree* Field(const Tree& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Status ReadText(const Tree& v, const Where& where, std::string& out) {
  if (!v.is_string()) return Fail(TypeError(where, "text", v));
  out = v.get_ref<const std::string&>();
  return {};
}

Status ReadBool(const Tree& v, const Where& where, bool& out) {
  if (!v.is_boolean()) return Fail(TypeError(where, "bool", v));
  out = v.get<bool>();
  return {};
}

// Integers only: a fraction or an exponent (which the parser keeps as a float) does not fit, and
// neither does a number outside [lo, hi].
template <class T>
Status ReadInt(const Tree& v, const Where& where, T& out) {
  constexpr int64_t kLo = static_cast<int64_t>(std::numeric_limits<T>::min());
  constexpr uint64_t kHi = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (!v.is_number_integer()) return Fail(TypeError(where, "integer", v));
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > kHi) return Fail(Error(fmt::format("number {} overflows \"{}\"", u, where.Text())));
    out = static_cast<T>(u);
    return {};
  }
  int64_t i = v.get<int64_t>();
  if (i < kLo || (i >= 0 && static_cast<uint64_t>(i) > kHi)) {
    return Fail(Error(fmt::format("number {} overflows \"{}\"", i, where.Text())));
  }
  out = static_cast<T>(i);
  return {};
}

// A list whose null elements are zero values, like missing keys.
template <class T, class Fn>
Status ReadList(const Tree& v, const Where& where, std::vector<T>& out, Fn read_one) {
  if (!v.is_array()) return Fail(TypeError(where, "list", v));
  out.clear();
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    T item{};
    if (!v[i].is_null()) ZORVIK_TRY(read_one(v[i], Where{&where, {}, i}, item));
    out.push_back(std::move(item));
  }
  return {};
}

template <class T, class Fn>
Status Optional(const Tree& obj, const char* key, const Where* parent, T& out, Fn read) {
  const Tree* v = Field(obj, key);
  if (v == nullptr) return {};
  return read(*v, Where{parent, key}, out);
}

template <class T>
auto IntReader() {
  return [](const Tree& v, const Where& where, T& out) { return ReadInt<T>(v, where, out); };
}
auto TextReader() {
  return [](const Tree& v, const Where& where, std::string& out) { return ReadText(v, where, out); };
}
auto BoolReader() {
  return [](const Tree& v, const Where& where, bool& out) { return ReadBool(v, where, out); };
}

template <class T, class Fn>
auto OptionalReader(Fn read) {
  return [read](const Tree& v, const Where& where, std::optional<T>& out) -> Status {
    T value{};
    ZORVIK_TRY(read(v, where, value));
    out = value;
    return {};
  };
}

template <class T, class Fn>
auto ListReader(Fn read_one) {
  return [read_one](const Tree& v, const Where& where, std::vector<T>& out) {
    return ReadList(v, where, out, read_one);
  };
}

Status ReadDevice(const Tree& v, const Where& where, Device& d) {
  if (!v.is_object()) return Fail(TypeError(where, "object", v));
  ZORVIK_TRY(Optional(v, "device_id", &where, d.device_id, TextReader()));
  ZORVIK_TRY(Optional(v, "name", &where, d.name, TextReader()));
  ZORVIK_TRY(Optional(v, "public_key", &where, d.public_key, TextReader()));
  ZORVIK_TRY(Optional(v, "last_seen", &where, d.last_seen, TextReader()));
  ZORVIK_TRY(Optional(v, "hello_tokens", &where, d.hello_tokens, ListReader<std::string>(TextReader())));
  return {};
}

Status ReadGesture(const Tree& v, const Where& where, GestureMapping& g) {
  if (!v.is_object()) return Fail(TypeError(where, "object", v));
  ZORVIK_TRY(Optional(v, "fingers", &where, g.fingers, IntReader<uint8_t>()));
  ZORVIK_TRY(Optional(v, "direction", &where, g.direction, IntReader<uint8_t>()));
  ZORVIK_TRY(Optional(v, "keys", &where, g.keys, ListReader<uint16_t>(IntReader<uint16_t>())));
  return {};
}

Status ReadTime(const Tree& v, const Where& where, Timestamp& out) {
  if (!v.is_string()) return Fail(TypeError(where, "RFC 3339 text", v));
  ZORVIK_TRY_ASSIGN(out, ParseRfc3339(v.get_ref<const std::string&>()));
  return {};
}

Status ReadConfig(const Tree& root, Config& c) {
  if (root.is_null()) return {};  // as if every key were missing
  if (!root.is_object()) return Fail(TypeError("(top level)", "object", root));
  constexpr const Where* kTop = nullptr;  // top-level keys are named alone
  ZORVIK_TRY(Optional(root, "server_id", kTop, c.server_id, TextReader()));
  ZORVIK_TRY(Optional(root, "friendly_name", kTop, c.friendly_name, TextReader()));
  ZORVIK_TRY(Optional(root, "port", kTop, c.port, IntReader<int64_t>()));
  ZORVIK_TRY(Optional(root, "max_connections", kTop, c.max_connections, IntReader<int64_t>()));
  ZORVIK_TRY(Optional(root, "auto_start", kTop, c.auto_start, BoolReader()));
  ZORVIK_TRY(Optional(root, "devices", kTop, c.devices, ListReader<Device>(ReadDevice)));
  ZORVIK_TRY(
      Optional(root, "gesture_mappings", kTop, c.gesture_mappings, ListReader<GestureMapping>(ReadGesture)));
  ZORVIK_TRY(Optional(root, "cosmic_display_map", kTop, c.cosmic_display_map, TextReader()));
  ZORVIK_TRY(Optional(root, "capture_display", kTop, c.capture_display, TextReader()));
  ZORVIK_TRY(
      Optional(root, "suppress_native_vkb", kTop, c.suppress_native_vkb, OptionalReader<bool>(BoolReader())));
  ZORVIK_TRY(Optional(root, "theme_mode", kTop, c.theme_mode, TextReader()));
  ZORVIK_TRY(Optional(root, "text_injection", kTop, c.text_injection, OptionalReader<bool>(BoolReader())));
  ZORVIK_TRY(Optional(root, "type_key_delay_ms", kTop, c.type_key_delay_ms,
                      OptionalReader<int64_t>(IntReader<int64_t>())));
  ZORVIK_TRY(Optional(root, "firewall_asked_for", kTop, c.firewall_asked_for, TextReader()));
  ZORVIK_TRY(Optional(root, "suppressed_app_notices", kTop, c.suppressed_app_notices,
                      ListReader<std::string>(TextReader())));
  ZORVIK_TRY(Optional(root, "update_check", kTop, c.update_check, OptionalReader<bool>(BoolReader())));
  ZORVIK_TRY(Optional(root, "update_auto_apply", kTop, c.update_auto_apply, BoolReader()));
  ZORVIK_TRY(Optional(root, "last_update_check", kTop, c.last_update_check, ReadTime));
  ZORVIK_TRY(Optional(root, "latest_version", kTop, c.latest_version, TextReader()));
  return {};
}

// The parser's message without its "[json.exception.…] " tag.
std::string ParseErrorText(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  return "invalid JSON: " + std::string(what);
}

// Invalid UTF-8 inside a text reads as U+FFFD rather than spoiling the whole file. Bytes outside
// texts are ASCII in any valid file, so the replacement cannot change the document's structure.
Result<Tree> Parse(std::string_view bytes) {
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("unexpected end of JSON input");
  }
  try {
    return Tree::parse(utf8::ToValid(bytes));
  } catch (const nlohmann::json::exception& e) {
    return Fail(ParseErrorText(e));
  }
}

// ---- Encoding ----

// An object with room for its members from the start: growing an ordered object's storage copies
// every member already in it, subtrees included. A guess that falls short only costs that copy.
Json ObjectWithRoom(size_t members) {
  Json o = Json::object();
  o.get_ref<Json::object_t&>().reserve(members);
  return o;
}

Json Text(std::string_view s) { return Json(utf8::ToValid(s)); }

Json TextList(const std::vector<std::string>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(Text(s));
  return a;
}

Json EncodeDevice(const Device& d) {
  Json o = ObjectWithRoom(5);
  o["device_id"] = Text(d.device_id);
  o["name"] = Text(d.name);
  if (!d.public_key.empty()) o["public_key"] = Text(d.public_key);
  o["last_seen"] = Text(d.last_seen);
  if (!d.hello_tokens.empty()) o["hello_tokens"] = TextList(d.hello_tokens);
  return o;
}

Json EncodeGesture(const GestureMapping& g) {
  Json o = ObjectWithRoom(3);
  o["fingers"] = g.fingers;
  o["direction"] = g.direction;
  Json keys = Json::array();
  for (uint16_t k : g.keys) keys.push_back(k);
  o["keys"] = std::move(keys);
  return o;
}

Result<Json> EncodeTime(const Timestamp& t) {
  // Only what reads back: four-digit years, offsets under a day, a proper fraction.
  using namespace std::chrono;
  constexpr int64_t kFirst = sys_days{year{0} / 1 / 1}.time_since_epoch().count() * int64_t{86400};
  constexpr int64_t kEnd = sys_days{year{10000} / 1 / 1}.time_since_epoch().count() * int64_t{86400};
  constexpr int64_t kMaxSpan = int64_t{1} << 60;
  bool sane = t.unix_seconds > -kMaxSpan && t.unix_seconds < kMaxSpan && t.nanos < 1'000'000'000 &&
              t.offset_seconds > -86400 && t.offset_seconds < 86400;
  int64_t local = t.unix_seconds + t.offset_seconds;
  if (!sane || local < kFirst || local >= kEnd) {
    return Fail(
        fmt::format("time {}s (offset {}s) is outside years 0000..9999", t.unix_seconds, t.offset_seconds));
  }
  return Json(FormatRfc3339(t, Fraction::kNanosTrimmed));
}

// Texts are written with <, > and & as \u003c, \u003e and \u0026 (safe to embed in HTML), and the
// line and paragraph separators escaped as well. Those characters occur nowhere else in the
// output, so replacing them in the dumped text touches texts only.
std::string EscapeForFile(const std::string& dumped) {
  // Copied in stretches between the characters to escape rather than byte by byte: a saved file
  // is mostly plain text.
  constexpr const char* kStarts = "<>&\xE2";
  std::string out;
  out.reserve(dumped.size() + 16);
  size_t copied = 0;
  for (size_t i = dumped.find_first_of(kStarts); i != std::string::npos;
       i = dumped.find_first_of(kStarts, i)) {
    std::string_view escape;
    size_t length = 1;
    if (dumped[i] == '<') {
      escape = "\\u003c";
    } else if (dumped[i] == '>') {
      escape = "\\u003e";
    } else if (dumped[i] == '&') {
      escape = "\\u0026";
    } else if (i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      escape = dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      length = 3;
    } else {
      ++i;  // another character starting with 0xE2
      continue;
    }
    out.append(dumped, copied, i - copied);
    out += escape;
    i += length;
    copied = i;
  }
  out.append(dumped, copied);
  return out;
}

}  // namespace

Result<std::string> EncodeConfig(const Config& c) {
  constexpr size_t kFileKeys = 19;  // every key below
  Json o = ObjectWithRoom(kFileKeys);
  o["server_id"] = Text(c.server_id);
  o["friendly_name"] = Text(c.friendly_name);
  o["port"] = c.port;
  o["max_connections"] = c.max_connections;
  o["auto_start"] = c.auto_start;
  Json devices = Json::array();
  for (const auto& d : c.devices) devices.push_back(EncodeDevice(d));
  o["devices"] = std::move(devices);
  Json gestures = Json::array();
  for (const auto& g : c.gesture_mappings) gestures.push_back(EncodeGesture(g));
  o["gesture_mappings"] = std::move(gestures);
  if (!c.cosmic_display_map.empty()) o["cosmic_display_map"] = Text(c.cosmic_display_map);
  if (!c.capture_display.empty()) o["capture_display"] = Text(c.capture_display);
  if (c.suppress_native_vkb) o["suppress_native_vkb"] = *c.suppress_native_vkb;
  if (!c.theme_mode.empty()) o["theme_mode"] = Text(c.theme_mode);
  if (c.text_injection) o["text_injection"] = *c.text_injection;
  if (c.type_key_delay_ms) o["type_key_delay_ms"] = *c.type_key_delay_ms;
  if (!c.firewall_asked_for.empty()) o["firewall_asked_for"] = Text(c.firewall_asked_for);
  if (!c.suppressed_app_notices.empty()) o["suppressed_app_notices"] = TextList(c.suppressed_app_notices);
  if (c.update_check) o["update_check"] = *c.update_check;
  o["update_auto_apply"] = c.update_auto_apply;
  ZORVIK_TRY_ASSIGN(o["last_update_check"], EncodeTime(c.last_update_check));
  if (!c.latest_version.empty()) o["latest_version"] = Text(c.latest_version);
  try {
    std::string bytes = EscapeForFile(o.dump(2, ' ', false, Json::error_handler_t::replace));
    bytes += '\n';
    return bytes;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

Result<Config> DecodeConfig(std::string_view bytes) {
  ZORVIK_TRY_ASSIGN(Tree root, Parse(bytes));
  Config c;
  try {
    ZORVIK_TRY(ReadConfig(root, c));
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  return c;
}

std::optional<std::string> DecodeThemeMode(std::string_view bytes) {
  auto root = Parse(bytes);
  if (!root || !root->is_object()) return std::nullopt;
  std::string mode;
  const Tree* v = Field(*root, "theme_mode");
  if (v != nullptr && !ReadText(*v, Where{nullptr, "theme_mode"}, mode)) return std::nullopt;
  return mode;
}

}  // namespace zorvik::config::internal
