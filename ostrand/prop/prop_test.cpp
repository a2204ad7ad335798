// Exported properties over a private bus: Get, GetAll and Set from gdbus and from a second
// connection, their errors, callbacks, PropertiesChanged per emit mode as dbus-monitor shows it,
// the copy made at export, the introspection of properties and the must-succeed operations.
#include "ostrand/prop/prop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ostrand/conn_testing.h"
#include "ostrand/export_testing.h"

namespace ostrand::prop {
namespace {

using testing::LiveChild;
using testing::MustConnect;
using testing::RunTool;
using zorvik::testing::DbusDaemon;

// Every test calls this interface on /item; the fixture also exports "com.example.Empty" with no
// properties, so GetAll can be checked on an interface that exists but is empty.
constexpr char kItem[] = "com.example.Item";
constexpr char kProps[] = "org.freedesktop.DBus.Properties";

// Each test gets a private bus with two connections: the server exports the properties at /item,
// and the client calls them through the bus, addressed by the server's first name.
class PropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Running());
    server_ = MustConnect(bus_.UnixAddress());
    client_ = MustConnect(bus_.UnixAddress());
    ASSERT_TRUE(server_ && client_);
    dest_ = server_->Names()[0];
    // The veto writes every change it is asked about into seen_ before it decides, so a test can
    // see that a refused change still reached it. It answers WrongProps when the Change names a
    // Properties other than the exported one, and it refuses the text "no" with a body of "not
    // that". ValueText renders a string with its quotes, so the comparison is against "\"no\"".
    Callback veto = [this](const Change& c) -> std::optional<Error> {
      seen_ = c.iface + "." + c.name + "=" + ValueText(c.value);
      if (c.props != props_.get()) return Error{"com.example.Error.WrongProps", {}};
      if (ValueText(c.value) == "\"no\"") return Error{"com.example.Error.Veto", {Value("not that")}};
      return std::nullopt;
    };
    // The map uses all four emit modes (Title true, Count invalidates, Quiet false, Fixed const).
    // Fixed is the only read-only property, and Guarded is the only one with a callback.
    map_ = Map{{kItem,
                {{"Title", Prop(std::string("zorvik"), {.writable = true, .emit = EmitType::kTrue})},
                 {"Count", Prop(uint32_t{5}, {.writable = true, .emit = EmitType::kInvalidates})},
                 {"Quiet", Prop(std::string("q"), {.writable = true, .emit = EmitType::kFalse})},
                 {"Fixed", Prop(int32_t{-1}, {.emit = EmitType::kConst})},
                 {"Guarded",
                  Prop(std::string("g"), {.writable = true, .emit = EmitType::kTrue, .callback = veto})}}},
               {"com.example.Empty", {}}};
    // Export copies map_. The fixture keeps map_ so that TheExportedSetIsACopy can change it
    // afterwards.
    auto p = Export(server_, ObjectPath("/item"), map_);
    ASSERT_TRUE(p) << p.error().Text();
    props_ = *p;
  }
  void TearDown() override {
    client_->Close();
    server_->Close();
  }

  std::shared_ptr<Call> CallProps(const std::string& member, std::vector<Value> args) {
    return client_->Object(dest_, ObjectPath("/item"))
        .Call(std::string(kProps) + "." + member, 0, std::move(args));
  }
  // Gives "ok" on success. Gives the D-Bus error name followed by each body value in ValueText
  // form; for example, the veto gives "com.example.Error.Veto \"not that\"". Gives "local: " plus
  // the text when the failure is not an error reply.
  std::string Outcome(const std::shared_ptr<Call>& c) {
    if (!c->err) return "ok";
    const Error* e = c->err->As<Error>();
    if (e == nullptr) return "local: " + c->err->Text();
    std::string s = e->name;
    for (const auto& v : e->body) s += " " + ValueText(v);
    return s;
  }
  // Reads through a real Get over the bus, not through props_. If the Store fails, the test fails,
  // and the String of an empty Variant is returned.
  std::string GetText(const std::string& name) {
    Variant v;
    EXPECT_TRUE(CallProps("Get", MakeBody(std::string(kItem), name))->Store(v));
    return v.String();
  }
  // Returns three strings, which the tests index as r[0], r[1] and r[2]: "0" or "fail" from the
  // exit status, then stdout, then stderr.
  std::vector<std::string> Gdbus(std::vector<std::string> rest) {
    std::vector<std::string> argv = {"gdbus",  "call", "--address",     bus_.UnixAddress(),
                                     "--dest", dest_,  "--object-path", "/item"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    auto r = RunTool(argv);
    return {r.exit_code == 0 ? "0" : "fail", r.out, r.err};
  }

  DbusDaemon bus_;
  std::shared_ptr<Conn> server_, client_;
  std::string dest_;
  Map map_;
  std::shared_ptr<Properties> props_;
  std::string seen_;
};

TEST_F(PropTest, GdbusGetsGetsAllAndSets) {
  auto r = Gdbus({"--method", "org.freedesktop.DBus.Properties.Get", kItem, "Title"});
  EXPECT_EQ(r[0], "0") << r[2];
  EXPECT_EQ(r[1], "(<'zorvik'>,)\n");
  r = Gdbus({"--method", "org.freedesktop.DBus.Properties.GetAll", kItem});
  EXPECT_EQ(r[0], "0") << r[2];
  // The expected dictionary lists names alphabetically, so this check also pins the order in which
  // the reply carries them.
  EXPECT_EQ(
      r[1],
      "({'Count': <uint32 5>, 'Fixed': <-1>, 'Guarded': <'g'>, 'Quiet': <'q'>, 'Title': <'zorvik'>},)\n");
  // An interface that exists but is empty answers with an empty a{sv}, not with InterfaceNotFound.
  r = Gdbus({"--method", "org.freedesktop.DBus.Properties.GetAll", "com.example.Empty"});
  EXPECT_EQ(r[1], "(@a{sv} {},)\n");
  r = Gdbus({"--method", "org.freedesktop.DBus.Properties.Set", kItem, "Title", "<'renamed'>"});
  EXPECT_EQ(r[0], "0") << r[2];
  EXPECT_EQ(r[1], "()\n");
  EXPECT_EQ(GetText("Title"), "\"renamed\"");
  // The value's type matches Fixed's int32, so the only grounds for refusal is that Fixed is
  // read-only.
  r = Gdbus({"--method", "org.freedesktop.DBus.Properties.Set", kItem, "Fixed", "<int32 3>"});
  EXPECT_EQ(r[0], "fail");
  EXPECT_NE(r[2].find("org.freedesktop.DBus.Properties.Error.ReadOnly"), std::string::npos) << r[2];
}

TEST_F(PropTest, ErrorsAndVetoes) {
  struct Case {
    std::string member;
    std::vector<Value> args;
    std::string want;
  };
  // For Set, the interface is checked first, so an unknown interface wins over the property.
  // "Fixed" with its own type gives ReadOnly, while a writable property given another signature
  // gives InvalidArg; even int32 for uint32 Count is refused. Wrong argument counts or types fail
  // before Get runs, with the generic InvalidArgs error.
  std::vector<Case> cases = {
      {"Get", MakeBody(std::string("com.example.Nope"), std::string("Title")),
       "org.freedesktop.DBus.Properties.Error.InterfaceNotFound"},
      {"Get", MakeBody(std::string(kItem), std::string("Nope")),
       "org.freedesktop.DBus.Properties.Error.PropertyNotFound"},
      {"GetAll", MakeBody(std::string("com.example.Nope")),
       "org.freedesktop.DBus.Properties.Error.InterfaceNotFound"},
      {"Set", MakeBody(std::string("com.example.Nope"), std::string("Title"), MakeVariant(std::string("x"))),
       "org.freedesktop.DBus.Properties.Error.InterfaceNotFound"},
      {"Set", MakeBody(std::string(kItem), std::string("Nope"), MakeVariant(std::string("x"))),
       "org.freedesktop.DBus.Properties.Error.PropertyNotFound"},
      {"Set", MakeBody(std::string(kItem), std::string("Fixed"), MakeVariant(int32_t{3})),
       "org.freedesktop.DBus.Properties.Error.ReadOnly"},
      {"Set", MakeBody(std::string(kItem), std::string("Title"), MakeVariant(int32_t{3})),
       "org.freedesktop.DBus.Properties.Error.InvalidArg"},
      {"Set", MakeBody(std::string(kItem), std::string("Count"), MakeVariant(int32_t{3})),
       "org.freedesktop.DBus.Properties.Error.InvalidArg"},
      // The value must come as a variant: a bare text of the right type is not one.
      {"Set", MakeBody(std::string(kItem), std::string("Title"), std::string("x")),
       "org.freedesktop.DBus.Error.InvalidArgs \"Invalid type / number of args\""},
      {"Set", MakeBody(std::string(kItem), std::string("Guarded"), MakeVariant(std::string("no"))),
       "com.example.Error.Veto \"not that\""},
      {"Get", MakeBody(std::string(kItem)),
       "org.freedesktop.DBus.Error.InvalidArgs \"Invalid type / number of args\""},
      {"Get", MakeBody(true, std::string("Title")),
       "org.freedesktop.DBus.Error.InvalidArgs \"Invalid type / number of args\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(CallProps(c.member, c.args)), c.want) << c.member;
  // Of all the cases, only the Guarded one reached the callback. The refused Sets changed nothing.
  EXPECT_EQ(seen_, "com.example.Item.Guarded=\"no\"");
  EXPECT_EQ(GetText("Guarded"), "\"g\"");
  EXPECT_EQ(GetText("Title"), "\"zorvik\"");
  // The same callback lets "yes" through, and it still records what it was shown.
  EXPECT_EQ(Outcome(CallProps("Set", MakeBody(std::string(kItem), std::string("Guarded"),
                                              MakeVariant(std::string("yes"))))),
            "ok");
  EXPECT_EQ(GetText("Guarded"), "\"yes\"");
  EXPECT_EQ(seen_, "com.example.Item.Guarded=\"yes\"");
}

// Replacing a property and erasing an interface in map_ after Export changes neither the exported
// value nor the exported interfaces.
TEST_F(PropTest, TheExportedSetIsACopy) {
  map_[kItem].erase("Title");
  map_[kItem].emplace("Title", Prop(std::string("changed by the caller")));
  map_.erase("com.example.Empty");
  EXPECT_EQ(GetText("Title"), "\"zorvik\"");
  EXPECT_EQ(Outcome(CallProps("GetAll", MakeBody(std::string("com.example.Empty")))), "ok");
}

TEST_F(PropTest, PropertiesChangedPerEmitMode) {
  LiveChild mon(
      {"dbus-monitor", "--address", bus_.UnixAddress(), "type='signal',member='PropertiesChanged'"});
  ASSERT_TRUE(mon.Running());
  // Ready once it shows a signal of ours.
  bool ready = false;
  // Up to 50 tries of 100 ms each. A signal on /ready is repeated until the monitor prints it, so
  // the later signals cannot be sent before dbus-monitor has subscribed.
  for (int i = 0; i < 50 && !ready; ++i) {
    ASSERT_TRUE(server_->Emit(ObjectPath("/ready"), "com.example.Ready.PropertiesChanged"));
    ready = mon.WaitFor("path=/ready", 0, std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ready);
  // Wraps v in a variant of v's own signature and requires that the Set succeed.
  auto set = [&](const std::string& name, Value v) {
    auto variant = MakeVariantOf(std::move(v));
    EXPECT_EQ(Outcome(CallProps("Set", MakeBody(std::string(kItem), name, *variant))), "ok") << name;
  };
  // Only output after this point is examined, which leaves out the readiness signals.
  size_t from = mon.Out().size();
  set("Quiet", std::string("silent"));  // mode false: nothing
  set("Title", std::string("new"));     // mode true: the value
  set("Count", uint32_t{9});            // mode invalidates: the name
  EXPECT_FALSE(CallProps("Set", MakeBody(std::string(kItem), std::string("Guarded"),
                                         MakeVariant(std::string("no"))))
                   ->err == std::nullopt);  // vetoed
  // SetMust also emits, and it is the last signal expected. The test waits for its text before it
  // searches the output for the earlier signals.
  props_->SetMust(kItem, "Title", std::string("from the program"));
  ASSERT_TRUE(mon.WaitFor("from the program", from)) << mon.Out();
  std::string got = mon.Out().substr(from);
  const std::string head =
      "path=/item; interface=org.freedesktop.DBus.Properties; member=PropertiesChanged\n"
      "   string \"com.example.Item\"\n";
  // Mode true sends the name and new value in the changed dictionary, with an empty invalidated
  // list.
  std::string want = head +
                     "   array [\n      dict entry(\n         string \"Title\"\n         variant             "
                     "string \"new\"\n"
                     "      )\n   ]\n   array [\n   ]\n";
  size_t first = got.find(want);
  EXPECT_NE(first, std::string::npos) << got;
  // Mode invalidates sends an empty dictionary and puts only the name in the invalidated list.
  // first < second checks that the signals come in the order of the Sets.
  want = head + "   array [\n   ]\n   array [\n      string \"Count\"\n   ]\n";
  size_t second = got.find(want);
  EXPECT_NE(second, std::string::npos) << got;
  EXPECT_LT(first, second);
  EXPECT_NE(got.find("string \"from the program\""), std::string::npos);
  // Exactly three signals: none for the quiet property or the vetoed change.
  size_t count = 0;
  // Counts the Title Set, the Count Set and the SetMust of Title. The quiet property and the
  // vetoed change must add nothing.
  for (size_t at = got.find("member=PropertiesChanged"); at != std::string::npos;
       at = got.find("member=PropertiesChanged", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u) << got;
  EXPECT_EQ(got.find("silent"), std::string::npos);
  EXPECT_EQ(got.find("\"no\""), std::string::npos);
  // Quiet sent no signal, yet its value changed. Count was stored as the uint32 9.
  EXPECT_EQ(props_->GetMust<std::string>(kItem, "Quiet"), "silent");
  EXPECT_EQ(props_->GetMust<uint32_t>(kItem, "Count"), 9u);
}

TEST_F(PropTest, IntrospectionGivesAccessAndEmitMode) {
  auto list = props_->Introspection(kItem);
  // All five properties of kItem are listed. A property without writable is reported with access
  // "read", and each property carries one EmitsChangedSignal annotation naming its mode.
  ASSERT_EQ(list.size(), 5u);
  std::map<std::string, introspect::Property> by_name;
  for (auto& p : list) by_name[p.name] = p;
  EXPECT_EQ(by_name["Count"].type, "u");
  EXPECT_EQ(by_name["Count"].access, "readwrite");
  ASSERT_EQ(by_name["Count"].annotations.size(), 1u);
  EXPECT_EQ(by_name["Count"].annotations[0].name, "org.freedesktop.DBus.Property.EmitsChangedSignal");
  EXPECT_EQ(by_name["Count"].annotations[0].value, "invalidates");
  EXPECT_EQ(by_name["Fixed"].type, "i");
  EXPECT_EQ(by_name["Fixed"].access, "read");
  EXPECT_EQ(by_name["Fixed"].annotations[0].value, "const");
  EXPECT_EQ(by_name["Title"].annotations[0].value, "true");
  EXPECT_EQ(by_name["Quiet"].annotations[0].value, "false");
  // An unknown interface gives an empty list, not an error.
  EXPECT_TRUE(props_->Introspection("com.example.Nope").empty());

  // Built into a document with the interface's own description, gdbus reads the properties.
  introspect::Node node{
      .interfaces = {introspect::Interface{.name = kItem, .properties = list}, IntrospectData()}};
  // Export provides no introspection, so the test builds a node from kItem's description and
  // IntrospectData(). It exports that node at the same path.
  auto doc = std::make_shared<introspect::Introspectable>(introspect::NewIntrospectable(node));
  ASSERT_TRUE(server_->Export(doc, ObjectPath("/item"), "org.freedesktop.DBus.Introspectable"));
  auto r = RunTool({"gdbus", "introspect", "--address", bus_.UnixAddress(), "--dest", dest_, "--object-path",
                    "/item", "--only-properties"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // gdbus prints read access as "readonly" and shows current values, which it fetches with Get.
  for (const char* want :
       {"readwrite u Count = 5;", "readonly i Fixed = -1;", "readwrite s Title = 'zorvik';",
        "@org.freedesktop.DBus.Property.EmitsChangedSignal(\"invalidates\")"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
  // The full document includes the PropertiesChanged signal taken from IntrospectData().
  r = RunTool(
      {"gdbus", "introspect", "--address", bus_.UnixAddress(), "--dest", dest_, "--object-path", "/item"});
  EXPECT_NE(r.out.find("PropertiesChanged(s interface,\n                        a{sv} changed_properties,\n"),
            std::string::npos)
      << r.out;
}

// Three peers, each on its own connection, alternate a Set of Count with a Get of Title. Meanwhile
// the program does 300 rounds of SetMust on Title and GetMust on Count. Any error is counted, and
// since no peer sets Title, the final Title must be the last SetMust's value.
TEST_F(PropTest, PeersSetWhileTheProgramSetsMust) {
  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0;
  std::vector<std::thread> peers;
  for (int t = 0; t < 3; ++t) {
    peers.emplace_back([&, t] {
      auto conn = Connect(bus_.UnixAddress());
      if (!conn) {
        failures++;
        return;
      }
      auto obj = (*conn)->Object(dest_, ObjectPath("/item"));
      for (uint32_t i = 0; !stop && i < 300; ++i) {
        auto c = obj.Call("org.freedesktop.DBus.Properties.Set", 0,
                          MakeBody(std::string(kItem), std::string("Count"), MakeVariant(i * 10 + t)));
        if (c->err) failures++;
        auto g = obj.Call("org.freedesktop.DBus.Properties.Get", 0,
                          MakeBody(std::string(kItem), std::string("Title")));
        if (g->err) failures++;
      }
      (*conn)->Close();
    });
  }
  for (uint32_t i = 0; i < 300; ++i) {
    props_->SetMust(kItem, "Title", "t" + std::to_string(i));
    (void)props_->GetMust<uint32_t>(kItem, "Count");
  }
  // Stops any peer that is still inside its 300 rounds.
  stop = true;
  for (auto& p : peers) p.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(props_->GetMust<std::string>(kItem, "Title"), "t299");
}

TEST(PropMisuse, ProgrammingErrorsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EQ(String(EmitType::kInvalidates), "invalidates");
  // 4 is one past kConst, the largest listed EmitType.
  EXPECT_DEATH((void)String(static_cast<EmitType>(4)), "invalid value for EmitType");
  Map m{{kItem,
         {{"A", Prop(std::string("a"), {.writable = true})},
          {"Bad", Prop(std::string("b"), {.writable = true, .emit = static_cast<EmitType>(7)})}}}};
  // Built directly with an empty weak_ptr, so it has no connection and is not exported.
  Properties p(m, {}, ObjectPath("/p"));
  EXPECT_DEATH((void)p.GetMust(kItem, "Nope"), "GetMust of an unknown property");
  EXPECT_DEATH(p.SetMust("com.example.Nope", "A", std::string("x")), "SetMust of an unknown property");
  // A vector of strings does not store into A's string type.
  EXPECT_DEATH(p.SetMust(kItem, "A", std::vector<std::string>{"x"}), "does not store");
  // An emit mode of 7 is accepted when the Prop is built. It stops the program only when SetMust
  // reaches the change signal.
  EXPECT_DEATH(p.SetMust(kItem, "Bad", std::string("x")), "invalid value for EmitType");
  // A Set by a peer of a property with emit mode false needs no connection.
  auto r = p.Set(kItem, "A", MakeVariant(std::string("z")));
  EXPECT_TRUE(r);
  EXPECT_EQ(p.GetMust<std::string>(kItem, "A"), "z");
}

}  // namespace
}  // namespace ostrand::prop
