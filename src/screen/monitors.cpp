/*
 * Reads monitor geometry over the session bus, from Mutter's GetCurrentState reply walked as
 * nested bus values and from KWin's supportInformation text scanned with patterns. Each public
 * question opens a connection and asks Mutter first, through MutterState and GnomeLogical. It
 * falls back to KWin's text on the same connection when Mutter yields nothing usable;
 * ConnectorNames instead stops at any Mutter reply whose monitor list parses. The logical-monitor
 * reader joins by connector against the map from ParseGnomeMonitors, so monitors are always parsed
 * first. The KWin readers share KdeScreensSection, except the bounding box, which finds its own
 * section and so accepts any underline.
 */
#include "src/screen/monitors.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "ostrand/conn.h"
#include "src/logging/log.h"
#include "src/screen/own_bus.h"
#include "src/screen/pattern.h"

namespace zorvik::screen {

using ostrand::Value;

namespace monitors {
namespace {

// Captures only width and height; the origin may be negative, and the separator before the size
// may be commas or blanks, as in "-1920,-200 1920x1080".
const Pattern& GeometryRe() {
  static const Pattern p(R"(Geometry:\s*-?\d+,-?\d+[,\s]+(\d+)x(\d+))");
  return p;
}
// The same line with the origin captured too: groups 1 to 4 are x, y, w and h, as FullGeometry
// reads them.
const Pattern& GeometryFullRe() {
  static const Pattern p(R"(Geometry:\s*(-?\d+),(-?\d+)[,\s]+(\d+)x(\d+))");
  return p;
}
// The line break in front of the next section's title: a line that begins with a non-blank,
// underlined by three or more "=".
const Pattern& SectionBoundaryRe() {
  // The match must begin with a newline, so a title on the text's very first line is never taken
  // for a boundary.
  static const Pattern p(R"(\n\S[^\n]*\n={3,}\n)");
  return p;
}
// The name runs only to the first blank, so any further words on the line are not part of it.
const Pattern& ConnectorNameRe() {
  static const Pattern p(R"(Name:\s+(\S+))");
  return p;
}

// The members of a structure or a list. The bus hands structures over as lists of values and
// arrays of them as arrays or lists; every level takes any of these forms.
std::optional<std::vector<Value>> Members(const Value& v) {
  // Each branch copies the members out, and an Array's items are rebuilt into a vector. Any other
  // value, such as a string, gives nullopt, which callers treat as a wrong shape.
  if (const auto* l = v.If<ostrand::List>()) return l->items;
  if (const auto* r = v.If<ostrand::Record>()) return r->fields;
  if (const auto* a = v.If<ostrand::Array>()) return std::vector<Value>(a->items.begin(), a->items.end());
  return std::nullopt;
}

// Integers of either sign and width, and doubles cut towards zero; anything else is 0.
int64_t Number(const Value& v) {
  if (const auto* n = v.If<int32_t>()) return *n;
  if (const auto* n = v.If<uint32_t>()) return *n;
  if (const auto* n = v.If<int64_t>()) return *n;
  // Values above INT64_MAX saturate instead of wrapping to a negative number.
  if (const auto* n = v.If<uint64_t>()) return static_cast<int64_t>(std::min<uint64_t>(*n, INT64_MAX));
  if (const auto* d = v.If<double>()) {
    if (!std::isfinite(*d)) return 0;
    // The ±9.2e18 bounds lie inside int64's range, so the cast is defined; 1919.9 gives 1919 and
    // -2.9 gives -2.
    return static_cast<int64_t>(std::clamp(std::trunc(*d), -9.2e18, 9.2e18));
  }
  return 0;
}

// Saturates, so an int64 of 5e9 becomes INT_MAX rather than wrapping.
int ToInt(int64_t n) { return static_cast<int>(std::clamp<int64_t>(n, INT_MIN, INT_MAX)); }

// Only these four kinds count; uint64, strings and non-finite doubles give 0, which the caller
// then replaces by 1.
double Scale(const Value& v) {
  if (const auto* n = v.If<uint32_t>()) return *n;
  if (const auto* n = v.If<int64_t>()) return static_cast<double>(*n);
  if (const auto* n = v.If<int32_t>()) return *n;
  if (const auto* d = v.If<double>()) return std::isfinite(*d) ? *d : 0;
  return 0;
}

std::string TypeName(const Value& v) {
  static constexpr const char* kNames[] = {"missing", "uint8",  "bool",   "int16",  "uint16", "int32",
                                           "uint32",  "int64",  "uint64", "double", "string", "object path",
                                           "signature", "fd",   "fd index", "variant", "array", "bytes",
                                           "map",     "struct", "struct"};
  static_assert(std::size(kNames) == std::variant_size_v<Value::Storage>);
  // The static_assert breaks the build when the storage gains or loses an alternative without the
  // table following, which keeps this index in bounds.
  return kNames[v.storage().index()];
}

// A mode's property map, of variants or of plain values, says it is the current one.
bool IsCurrent(const Value& props) {
  const auto* d = props.If<ostrand::Dict>();
  if (d == nullptr) return false;
  const Value* v = d->Find(Value(std::string("is-current")));
  if (v == nullptr) return false;
  // One level of Variant is unwrapped, so both the bus form and a plain bool are accepted; a
  // missing key or a non-bool value reads as not current.
  if (const auto* var = v->If<ostrand::Variant>()) v = &var->Content();
  const bool* b = v->If<bool>();
  return b != nullptr && *b;
}

std::optional<int> Decimal(std::string_view s) {
  int n = 0;
  // from_chars takes a leading minus but no plus or blanks, and a value beyond int's range fails
  // with result_out_of_range.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Trailing characters are refused as well: "12a" gives nullopt, not 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// x, y, w, h of a full geometry match, when all four parse and the size is positive.
std::optional<LogicalRect> FullGeometry(const Pattern::Match& m) {
  auto x = Decimal(m.Group(1));
  auto y = Decimal(m.Group(2));
  auto w = Decimal(m.Group(3));
  auto h = Decimal(m.Group(4));
  // The origin may be zero or negative; only the size must be positive, so "2560,0,0x1080" is
  // dropped.
  if (!x || !y || !w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  return LogicalRect{*x, *y, *w, *h};
}

}  // namespace

// Entries of any unexpected shape are skipped without error; only a top value that is not a list,
// record or array fails.
Result<std::map<std::string, GnomeMonitor>> ParseGnomeMonitors(const Value& v) {
  auto list = Members(v);
  if (!list) return Fail(fmt::format("monitors: expected slice, got {}", TypeName(v)));
  std::map<std::string, GnomeMonitor> out;
  for (const Value& monitor : *list) {
    auto m = Members(monitor);
    if (!m || m->size() < 2) continue;
    auto identity = Members((*m)[0]);
    if (!identity || identity->empty()) continue;
    const auto* connector = (*identity)[0].If<std::string>();
    // Skipping empty connectors means the returned map never has an empty key.
    if (connector == nullptr || connector->empty()) continue;
    auto modes = Members((*m)[1]);
    if (!modes) continue;
    for (const Value& mode : *modes) {
      auto md = Members(mode);
      // A mode needs at least seven members, its property map being the seventh.
      if (!md || md->size() < 7 || !IsCurrent((*md)[6])) continue;
      // The first current mode settles the monitor, usable or not.
      int w = ToInt(Number((*md)[1]));
      int h = ToInt(Number((*md)[2]));
      // Assignment by key: a connector met twice keeps the later monitor's mode, provided that one
      // has a usable current mode.
      if (w > 0 && h > 0) out[*connector] = GnomeMonitor{*connector, w, h};
      break;
    }
  }
  return out;
}

Result<std::vector<GnomeLogicalMonitor>> ParseGnomeLogicalMonitors(const Value& v,
                                                                   const std::map<std::string, GnomeMonitor>& monitors) {
  auto list = Members(v);
  if (!list) return Fail(fmt::format("logical_monitors: expected slice, got {}", TypeName(v)));
  std::vector<GnomeLogicalMonitor> out;
  for (const Value& logical : *list) {
    auto f = Members(logical);
    // Six members are required, since the list of physical monitors is the sixth.
    if (!f || f->size() < 6) continue;
    double scale = Scale((*f)[2]);
    // A non-positive or unreadable scale counts as 1, which leaves the mode size unchanged.
    if (scale <= 0) scale = 1;
    int64_t transform = Number((*f)[3]);
    // Only the first physical monitor counts: mirrored monitors make one entry.
    auto physical = Members((*f)[5]);
    if (!physical || physical->empty()) continue;
    auto first = Members((*physical)[0]);
    if (!first || first->empty()) continue;
    const auto* name = (*first)[0].If<std::string>();
    // A name that is not a string looks up the empty string, which a map from ParseGnomeMonitors
    // never holds, so that entry is dropped.
    auto it = monitors.find(name != nullptr ? *name : std::string());
    if (it == monitors.end()) continue;
    // Logical size is mode size over scale, rounded half away from zero: 2560/1.5 = 1706.67 gives
    // 1707, and 1440/1.5 gives 960.
    int w = ToInt(std::lround(it->second.mode_w / scale));
    int h = ToInt(std::lround(it->second.mode_h / scale));
    // Turned by a quarter or three quarters, flipped or not.
    if (transform % 2 != 0) std::swap(w, h);
    // Checked after the swap; a size that rounds to 0, such as 1 pixel at scale 4, is dropped.
    if (w <= 0 || h <= 0) continue;
    // x and y go through Number like the sizes, so a double 2.9 becomes 2.
    out.push_back({it->first, {ToInt(Number((*f)[0])), ToInt(Number((*f)[1])), w, h}});
  }
  return out;
}

std::string_view KdeScreensSection(std::string_view text) {
  // The title must follow a newline, so a text that starts with "Screens" yields an empty section
  // here.
  size_t start = text.find("\nScreens\n");
  if (start == std::string_view::npos) return {};
  // The title's underline of exactly seven "="; without one the section starts at the title,
  // where the boundary then ends it at once.
  if (size_t rule = text.find("\n=======\n", start); rule != std::string_view::npos) start = rule + 9;
  // 9 is the length of "\n=======\n", so start lands on the section's first body line.
  std::string_view rest = text.substr(start);
  // Cut at the next titled section; without one, the section runs to the end of the text.
  if (auto b = SectionBoundaryRe().Find(rest)) return rest.substr(0, b->start);
  return rest;
}

std::vector<MonitorSize> ParseKdeSizes(std::string_view text) {
  std::vector<MonitorSize> out;
  // Sizes keep the section's order. A screen with a zero side is left out, so this list can be
  // shorter than the list of names.
  for (const auto& m : GeometryRe().FindAll(KdeScreensSection(text))) {
    auto w = Decimal(m.Group(1));
    auto h = Decimal(m.Group(2));
    if (w && h && *w > 0 && *h > 0) out.push_back({*w, *h});
  }
  return out;
}

std::vector<std::string> ParseKdeConnectorNames(std::string_view text) {
  std::vector<std::string> out;
  // Every name in the section counts, including screens whose size is zero.
  for (const auto& m : ConnectorNameRe().FindAll(KdeScreensSection(text))) out.emplace_back(m.Group(1));
  return out;
}

std::map<std::string, LogicalRect> ParseKdeConnectorGeometries(std::string_view text) {
  std::string_view section = KdeScreensSection(text);
  auto names = ConnectorNameRe().FindAll(section);
  std::map<std::string, LogicalRect> out;
  for (size_t i = 0; i < names.size(); ++i) {
    // A connector's block runs to the next connector's name.
    size_t end = i + 1 < names.size() ? names[i + 1].start : section.size();
    // The block begins after the name match, so each geometry is paired with the nearest name
    // before it; a name with no geometry, or an unusable one, gets no entry.
    std::string_view block = section.substr(names[i].end, end - names[i].end);
    if (auto g = GeometryFullRe().Find(block)) {
      if (auto rect = FullGeometry(*g)) out[std::string(names[i].Group(1))] = *rect;
    }
  }
  return out;
}

DesktopRect ParseKdeBoundingBox(std::string_view text) {
  // Finds its own section instead of using KdeScreensSection: it also accepts the title on the
  // first line and any underline, since only the next boundary after the title bounds it.
  size_t start = text.find("\nScreens\n");
  if (start == std::string_view::npos) {
    if (!text.starts_with("Screens\n")) return {};
    start = 0;
  }
  size_t end = text.size();
  // Searching from start+1 skips the newline before the title, so the Screens title itself cannot
  // end the section.
  if (auto b = SectionBoundaryRe().Find(text, start + 1)) end = b->start;
  std::string_view section = text.substr(start, end - start);
  // The bounds start empty, and the far edges are summed in int64 so that x + w cannot overflow
  // int.
  int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
  int counted = 0;
  for (const auto& m : GeometryFullRe().FindAll(section)) {
    auto r = FullGeometry(m);
    if (!r) continue;
    ++counted;
    x0 = std::min<int64_t>(x0, r->x);
    y0 = std::min<int64_t>(y0, r->y);
    x1 = std::max<int64_t>(x1, int64_t{r->x} + r->w);
    y1 = std::max<int64_t>(y1, int64_t{r->y} + r->h);
  }
  // Worked: 0,0,2560x1440 and -1920,-200,1920x1080 give x0 -1920, y0 -200, x1 2560 and y1 1440, a
  // 4480x1640 box at -1920,-200.
  if (counted == 0 || x1 - x0 <= 0 || y1 - y0 <= 0) return {};
  return DesktopRect{ToInt(x0), ToInt(y0), ToInt(x1 - x0), ToInt(y1 - y0), true};
}

}  // namespace monitors

namespace {

// GetCurrentState's reply when it has at least its four values.
std::optional<std::vector<Value>> MutterState(ostrand::Conn& conn) {
  // Called with flags 0; of the reply's values, GnomeLogical reads the second and the third.
  auto call = conn.Object("org.gnome.Mutter.DisplayConfig", ostrand::ObjectPath("/org/gnome/Mutter/DisplayConfig"))
                  .Call("org.gnome.Mutter.DisplayConfig.GetCurrentState", 0);
  // A reply of fewer than four values is treated like an error, which keeps GnomeLogical's
  // indexing of [1] and [2] in range.
  if (call->err || call->body.size() < 4) return std::nullopt;
  return std::move(call->body);
}

std::optional<std::string> KwinSupportText(ostrand::Conn& conn) {
  auto call = conn.Object("org.kde.KWin", ostrand::ObjectPath("/KWin")).Call("org.kde.KWin.supportInformation", 0);
  if (call->err || call->body.empty()) return std::nullopt;
  // Only a string first value counts; any other type gives nullopt, the same as a failed call.
  const auto* text = call->body[0].If<std::string>();
  if (text == nullptr) return std::nullopt;
  return *text;
}

// The logical monitors of a Mutter reply; what does not parse is logged and left out.
std::vector<monitors::GnomeLogicalMonitor> GnomeLogical(const std::vector<Value>& state) {
  auto mons = monitors::ParseGnomeMonitors(state[1]);
  if (!mons) log::Debug("screen: failed to parse GNOME monitors", {{"error", mons.error()}});
  // When the monitors fail to parse, an empty map is passed on. Every logical monitor then misses
  // its connector, and the empty result sends callers on to KWin.
  auto logical = monitors::ParseGnomeLogicalMonitors(state[2], mons ? *mons : decltype(mons)::value_type{});
  if (!logical) {
    log::Debug("screen: failed to parse GNOME logical monitors", {{"error", logical.error()}});
    return {};
  }
  return std::move(*logical);
}

}  // namespace

std::vector<MonitorSize> LogicalMonitorSizes() {
  auto bus = OwnSessionBus::Connect();
  if (!bus) {
    log::Debug("screen: cannot connect to session bus for monitor enumeration", {{"error", bus.error()}});
    return {};
  }
  // An empty list from Mutter, whether it has no current mode or failed to parse, falls through to
  // KWin on the same connection.
  if (auto state = MutterState(**bus)) {
    std::vector<MonitorSize> sizes;
    for (const auto& lm : GnomeLogical(*state)) sizes.push_back({lm.rect.w, lm.rect.h});
    if (!sizes.empty()) return sizes;
  }
  auto text = KwinSupportText(**bus);
  if (!text) return {};
  return monitors::ParseKdeSizes(*text);
}

std::vector<std::string> ConnectorNames() {
  auto bus = OwnSessionBus::Connect();
  // Unlike the other two questions, a failed connection is not logged here.
  if (!bus) return {};
  if (auto state = MutterState(**bus)) {
    // A reply that parses is Mutter's final word, monitors or none.
    if (auto mons = monitors::ParseGnomeMonitors((*state)[1])) {
      std::vector<std::string> names;
      // Names come in the map's sorted order, not in the order of the reply.
      for (const auto& [name, _] : *mons) names.push_back(name);
      return names;
    }
  }
  auto text = KwinSupportText(**bus);
  if (!text) return {};
  return monitors::ParseKdeConnectorNames(*text);
}

std::map<std::string, LogicalRect> ConnectorGeometries() {
  auto bus = OwnSessionBus::Connect();
  if (!bus) {
    log::Debug("screen: cannot connect to session bus for connector geometry", {{"error", bus.error()}});
    return {};
  }
  if (auto state = MutterState(**bus)) {
    std::map<std::string, LogicalRect> out;
    // Keyed by connector, so a later logical monitor with the same connector overwrites an earlier
    // one.
    for (const auto& lm : GnomeLogical(*state)) out[lm.connector] = lm.rect;
    if (!out.empty()) return out;
  }
  auto text = KwinSupportText(**bus);
  if (!text) return {};
  return monitors::ParseKdeConnectorGeometries(*text);
}

DesktopRect DesktopBoundingBox() {
  auto bus = OwnSessionBus::Connect();
  if (!bus) return {};
  // Mutter is never asked; the connection is handed on as a shared pointer.
  return DesktopBoundingBoxOn(bus->Shared());
}

DesktopRect DesktopBoundingBoxOn(const std::shared_ptr<ostrand::Conn>& conn) {
  if (!conn) return {};
  auto text = KwinSupportText(*conn);
  if (!text) return {};
  return monitors::ParseKdeBoundingBox(*text);
}

}  // namespace zorvik::screen
