/*
 * Renders a node tree as D-Bus introspection XML. NewIntrospectable first appends the
 * Introspectable and Peer interface descriptions to the node when it lacks them. A Writer then
 * walks the node depth-first, appending tags and escaped attributes to one string, and the result
 * is prefixed with the DOCTYPE line. Every attribute value passes through Escape, so names from
 * callers cannot break the markup.
 */
#include "ostrand/introspect/introspect.h"

#include <cstdint>

#include "src/base/utf8.h"

namespace ostrand::introspect {

namespace {

constexpr char kDoctype[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\t \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">";

// This is the XML 1.0 Char set: controls other than tab, LF and CR, the surrogates D800 to DFFF,
// and FFFE and FFFF all fall outside it, so U+0001, for example, is written as U+FFFD.
bool IsXmlChar(uint32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// An attribute value: markup characters and the white space that a parser would normalise are
// written as references; bytes that are no UTF-8, and characters XML cannot carry, as U+FFFD.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = zorvik::utf8::DecodeRune(s, i);
    i += n;
    if (!IsXmlChar(r)) {
      zorvik::utf8::AppendRune(out, zorvik::utf8::kRuneError);
      continue;
    }
    switch (r) {
      // Both quote kinds are escaped, so the value stays intact whichever quote delimits it.
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // A parser normalises a literal tab, LF or CR in an attribute value to a space, but
      // character references survive, so a value "a\tb" comes back with its tab.
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        zorvik::utf8::AppendRune(out, r);
    }
  }
  return out;
}

// Appends markup to one string. Calls must come as Open, then any Attr calls, then EndOpen, since
// Attr writes into the tag left open.
class Writer {
 public:
  void Open(std::string_view element) {
    out_ += '<';
    out_ += element;
  }
  // An attribute of the element being opened.
  void Attr(std::string_view name, std::string_view value) {
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    out_ += Escape(value);
    out_ += '"';
  }
  void EndOpen() { out_ += '>'; }
  void Close(std::string_view element) {
    out_ += "</";
    out_ += element;
    out_ += '>';
  }

  void Write(const Annotation& a) {
    Open("annotation");
    Attr("name", a.name);
    Attr("value", a.value);
    EndOpen();
    Close("annotation");
  }
  void Write(const Arg& a) {
    Open("arg");
    // An empty name or direction is left out; the type is always written.
    if (!a.name.empty()) Attr("name", a.name);
    Attr("type", a.type);
    if (!a.direction.empty()) Attr("direction", a.direction);
    EndOpen();
    Close("arg");
  }
  template <class M>
  void WriteMember(std::string_view element, const M& m) {
    Open(element);
    Attr("name", m.name);
    EndOpen();
    for (const auto& a : m.args) Write(a);
    for (const auto& a : m.annotations) Write(a);
    Close(element);
  }
  void Write(const Property& p) {
    Open("property");
    Attr("name", p.name);
    Attr("type", p.type);
    Attr("access", p.access);
    EndOpen();
    for (const auto& a : p.annotations) Write(a);
    Close("property");
  }
  void Write(const Interface& i) {
    Open("interface");
    Attr("name", i.name);
    EndOpen();
    for (const auto& m : i.methods) WriteMember("method", m);
    for (const auto& s : i.signals) WriteMember("signal", s);
    for (const auto& p : i.properties) Write(p);
    for (const auto& a : i.annotations) Write(a);
    Close("interface");
  }
  // Children are written nested inside their parent, recursing through the whole tree; an empty
  // name, as on the root, is omitted.
  void Write(const Node& n) {
    Open("node");
    if (!n.name.empty()) Attr("name", n.name);
    EndOpen();
    for (const auto& i : n.interfaces) Write(i);
    for (const auto& c : n.children) Write(c);
    Close("node");
  }

  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

bool HasInterface(const Node& node, std::string_view name) {
  for (const auto& i : node.interfaces) {
    if (i.name == name) return true;
  }
  return false;
}

}  // namespace

Interface IntrospectData() {
  return Interface{.name = "org.freedesktop.DBus.Introspectable",
                   .methods = {Method{.name = "Introspect", .args = {Arg{"out", "s", "out"}}}}};
}

Interface PeerData() {
  return Interface{.name = "org.freedesktop.DBus.Peer",
                   .methods = {Method{.name = "Ping"},
                               Method{.name = "GetMachineId", .args = {Arg{"machine_uuid", "s", "out"}}}}};
}

// Takes the node by reference and adds the standard interfaces to it, so the caller's node keeps
// them afterwards and a second call adds no duplicates.
Introspectable NewIntrospectable(Node& node) {
  if (!HasInterface(node, "org.freedesktop.DBus.Introspectable")) node.interfaces.push_back(IntrospectData());
  if (!HasInterface(node, "org.freedesktop.DBus.Peer")) node.interfaces.push_back(PeerData());
  Writer w;
  w.Write(node);
  // Take moves the string out of the Writer, which is not used again.
  return Introspectable(kDoctype + w.Take());
}

}  // namespace ostrand::introspect
