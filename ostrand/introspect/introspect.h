// Introspection documents: records that describe an object's interfaces, and the XML document an
// object exports as its answer to "org.freedesktop.DBus.Introspectable.Introspect".
//
//   ostrand::introspect::Node node{.interfaces = {my_iface, ostrand::prop::IntrospectData()}};
//   auto doc = std::make_shared<ostrand::introspect::Introspectable>(
//       ostrand::introspect::NewIntrospectable(node));
//   ZORVIK_TRY(conn->Export(doc, path, "org.freedesktop.DBus.Introspectable"));
#pragma once

#include <string>
#include <vector>

#include "ostrand/export.h"

namespace ostrand::introspect {

struct Annotation {
  std::string name{};
  std::string value{};
};

struct Arg {
  std::string name{};       // left out of the document when empty
  std::string type{};       // a signature
  std::string direction{};  // "in", "out" or empty (left out)
};

struct Method {
  std::string name{};
  std::vector<Arg> args{};
  std::vector<Annotation> annotations{};
};

struct Signal {
  std::string name{};
  std::vector<Arg> args{};
  std::vector<Annotation> annotations{};
};

struct Property {
  std::string name{};
  std::string type{};
  std::string access{};  // "read", "write" or "readwrite"
  std::vector<Annotation> annotations{};
};

struct Interface {
  std::string name{};
  std::vector<Method> methods{};
  std::vector<Signal> signals{};
  std::vector<Property> properties{};
  std::vector<Annotation> annotations{};
};

struct Node {
  std::string name{};  // left out when empty
  std::vector<Interface> interfaces{};
  std::vector<Node> children{};
};

// "org.freedesktop.DBus.Introspectable" with its method "Introspect".
Interface IntrospectData();
// "org.freedesktop.DBus.Peer" with "Ping" and "GetMachineId".
Interface PeerData();

// A whole introspection document, exported as an object's Introspectable interface.
class Introspectable {
 public:
  explicit Introspectable(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  // The document; never an error.
  Reply<std::string> Introspect() const { return ReplyOf(text_); }
  static Methods<Introspectable> ExportedMethods() { return {{"Introspect", &Introspectable::Introspect}}; }

 private:
  std::string text_{};
};

// The document of a node: the DOCTYPE line, then the node as XML without indentation. The
// standard Introspectable and Peer interfaces are appended to the node's list when missing.
Introspectable NewIntrospectable(Node& node);

}  // namespace ostrand::introspect
