// Introspection documents: the exact text (DOCTYPE, element and attribute order, escaping), the
// standard interfaces added to a node, and gdbus reading an exported document back.
#include "ostrand/introspect/introspect.h"

#include <gtest/gtest.h>

#include "ostrand/conn.h"
#include "ostrand/export_testing.h"
#include "testing/dbus_daemon.h"

namespace ostrand::introspect {
namespace {

// The DOCTYPE line that NewIntrospectable puts before every document, with a newline and a tab
// inside it. Tests compare against it byte for byte, and sizeof(kDoctype) - 1 is its length
// without the terminating null.
constexpr char kDoctype[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\t \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">";

// A node that reaches every branch of the writer: an argument with no name, one with no direction,
// annotations on a method, a property and an interface, an annotation value holding each escaped
// character, and a child node.
Node ItemNode() {
  return Node{
      .name = "/com/example/item",
      .interfaces = {Interface{
          .name = "com.example.Item",
          .methods = {Method{.name = "Frob",
                             .args = {Arg{"name", "s", "in"}, Arg{"", "a{sv}", "in"}, Arg{"ok", "b", "out"}},
                             .annotations = {{"org.freedesktop.DBus.Deprecated", "true"}}},
                      Method{.name = "Poke"}},
          .signals = {Signal{.name = "Changed", .args = {Arg{"what", "s", ""}}}},
          .properties = {Property{.name = "Title",
                                  .type = "s",
                                  .access = "readwrite",
                                  .annotations = {{"org.example.Note", "a<b>&\"c'\td\n"}}}},
          .annotations = {{"org.example.Level", "2"}}}},
      .children = {Node{.name = "child"}}};
}

TEST(Introspect, DocumentMatchesGoldenText) {
  Node node = ItemNode();
  // The golden text fixes the order inside an interface as methods, signals, properties, then its
  // own annotations. Attributes go in the order name, type, direction, and every element has an
  // explicit closing tag. The standard interfaces follow the node's own and come before its
  // children. Tab and newline become character references, so an XML reader's attribute
  // normalisation cannot turn them into spaces.
  std::string want =
      std::string(kDoctype) +
      "<node name=\"/com/example/item\">"
      "<interface name=\"com.example.Item\">"
      "<method name=\"Frob\">"
      "<arg name=\"name\" type=\"s\" direction=\"in\"></arg>"
      "<arg type=\"a{sv}\" direction=\"in\"></arg>"
      "<arg name=\"ok\" type=\"b\" direction=\"out\"></arg>"
      "<annotation name=\"org.freedesktop.DBus.Deprecated\" value=\"true\"></annotation>"
      "</method>"
      "<method name=\"Poke\"></method>"
      "<signal name=\"Changed\"><arg name=\"what\" type=\"s\"></arg></signal>"
      "<property name=\"Title\" type=\"s\" access=\"readwrite\">"
      "<annotation name=\"org.example.Note\" value=\"a&lt;b&gt;&amp;&#34;c&#39;&#x9;d&#xA;\"></annotation>"
      "</property>"
      "<annotation name=\"org.example.Level\" value=\"2\"></annotation>"
      "</interface>"
      "<interface name=\"org.freedesktop.DBus.Introspectable\">"
      "<method name=\"Introspect\"><arg name=\"out\" type=\"s\" direction=\"out\"></arg></method>"
      "</interface>"
      "<interface name=\"org.freedesktop.DBus.Peer\">"
      "<method name=\"Ping\"></method>"
      "<method name=\"GetMachineId\"><arg name=\"machine_uuid\" type=\"s\" direction=\"out\"></arg></method>"
      "</interface>"
      "<node name=\"child\"></node>"
      "</node>";
  auto doc = NewIntrospectable(node);
  EXPECT_EQ(doc.Text(), want);
  // Introspect wraps the same text in a reply; std::get<0> takes its only element.
  auto r = doc.Introspect();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<0>(*r), want);
  // The node was given the standard interfaces.
  ASSERT_EQ(node.interfaces.size(), 3u);
}

// Each case gives the interfaces a node starts with and the list NewIntrospectable must leave.
// Missing standard ones are appended, Introspectable before Peer. Ones already present keep their
// place and are not added again.
TEST(Introspect, StandardInterfacesAreAddedOnlyWhenMissing) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {{}, {"org.freedesktop.DBus.Introspectable", "org.freedesktop.DBus.Peer"}},
      {{"org.freedesktop.DBus.Properties"},
       {"org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Introspectable",
        "org.freedesktop.DBus.Peer"}},
      {{"org.freedesktop.DBus.Peer", "com.example.A", "org.freedesktop.DBus.Introspectable"},
       {"org.freedesktop.DBus.Peer", "com.example.A", "org.freedesktop.DBus.Introspectable"}},
      {{"org.freedesktop.DBus.Peer"}, {"org.freedesktop.DBus.Peer", "org.freedesktop.DBus.Introspectable"}},
  };
  for (const auto& c : cases) {
    Node node;
    for (const auto& n : c.given) node.interfaces.push_back(Interface{.name = n});
    auto doc = NewIntrospectable(node);
    std::vector<std::string> got;
    for (const auto& i : node.interfaces) got.push_back(i.name);
    EXPECT_EQ(got, c.want);
    // Each appears in the document in that order, once.
    size_t pos = 0;
    for (const auto& n : c.want) {
      // Searching from just past the previous match checks that the document lists the interfaces
      // in the same order as the node.
      size_t at = doc.Text().find("<interface name=\"" + n + "\">", pos);
      ASSERT_NE(at, std::string::npos) << n;
      pos = at + 1;
    }
  }
  // An empty node: no name attribute, no children.
  Node empty{.interfaces = {Interface{.name = "com.example.Empty"}}};
  // Starting right after the DOCTYPE, 55 characters cover "<node>" (6), the opening interface tag
  // (36), its closing tag (12) and one "<". That last "<" shows the next element follows at once,
  // so an unnamed node gets no name attribute.
  EXPECT_EQ(NewIntrospectable(empty).Text().substr(sizeof(kDoctype) - 1, 55),
            "<node><interface name=\"com.example.Empty\"></interface><");
}

TEST(Introspect, TextThatIsNoXmlIsReplaced) {
  // The name holds a control byte and a lone 0xFF, neither valid in XML text. Each one is written
  // as the three-byte UTF-8 replacement character.
  Node node{.interfaces = {Interface{.name = std::string("bad\x01\xff", 5)}}};
  auto doc = NewIntrospectable(node);
  EXPECT_NE(doc.Text().find("<interface name=\"bad\xEF\xBF\xBD\xEF\xBF\xBD\">"), std::string::npos)
      << doc.Text();
}

// Exports the document on a private bus and checks fragments of the text that gdbus introspect
// prints for it. The root node's name is cleared first, so it is written without a name attribute.
TEST(Introspect, GdbusReadsAnExportedDocumentBack) {
  zorvik::testing::DbusDaemon bus;
  ASSERT_TRUE(bus.Running());
  auto conn = Connect(bus.UnixAddress());
  ASSERT_TRUE(conn);
  Node node = ItemNode();
  node.name.clear();
  auto doc = std::make_shared<Introspectable>(NewIntrospectable(node));
  ASSERT_TRUE((*conn)->Export(doc, ObjectPath("/item"), "org.freedesktop.DBus.Introspectable"));
  // The destination is the first name the connection reports holding on the bus.
  auto r = testing::RunTool({"gdbus", "introspect", "--address", bus.UnixAddress(), "--dest",
                             (*conn)->Names()[0], "--object-path", "/item"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The fragments follow gdbus's own text form. Annotations print above their member, and Frob's
  // unnamed second argument shows as arg_1. The child node prints as "node child".
  for (const char* want :
       {"interface com.example.Item {\n", "      @org.freedesktop.DBus.Deprecated(\"true\")\n",
        "      Frob(in  s name,\n           in  a{sv} arg_1,\n           out b ok);\n", "      Poke();\n",
        "      Changed(s what);\n", "      readwrite s Title;\n",
        // The escaped annotation value reads back unchanged.
        "      @org.example.Note(\"a<b>&\"c'\td\n\")\n", "interface org.freedesktop.DBus.Peer {\n",
        "      GetMachineId(out s machine_uuid);\n", "  node child {\n"}) {
    // On failure this prints the missing fragment and the whole output.
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n--- in ---\n" << r.out;
  }
  (*conn)->Close();
}

}  // namespace
}  // namespace ostrand::introspect
