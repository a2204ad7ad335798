// Exported objects over a private bus: typed dispatch, the error answers, the Peer interface,
// subtrees, export and removal, Emit, the default introspection, and peers written with other
// client libraries (gdbus, dbus-send, dbus-monitor, python3-dbus).
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ostrand/conn.h"
#include "ostrand/conn_testing.h"
#include "ostrand/export_testing.h"
#include "ostrand/introspect/introspect.h"

namespace export_test {
struct Point {
  int32_t x = 0;
  int32_t y = 0;
  std::string label;
};
}  // namespace export_test
OSTRAND_STRUCT(export_test::Point, x, y, label)

namespace ostrand::export_test {

using ::export_test::Point;
using testing::Eventually;
using testing::LiveChild;
using testing::MustConnect;
using testing::RunTool;
using zorvik::testing::DbusDaemon;

// An error type of the program's own that names its bus error.
struct QuotaError {
  std::pair<std::string, std::vector<Value>> DBusError() const {
    return {"com.example.Error.Quota", {Value("over quota"), Value(uint32_t{7})}};
  }
};

class Calc {
 public:
  // With no arguments and no results, the reply body is empty; the signature test expects its
  // signature header to be the empty string.
  Reply<> Nothing() { return ReplyOf(); }
  // Traced from the gdbus test: p=(3,4,"pt"), opts {a: uint32 1, b: "x"}, extra holding an "as"
  // gives 7 and "pt a=@u 1;b=\"x\"; as". The keys come in std::map order, so the text is stable.
  Reply<int32_t, std::string> Describe(const Point& p, const std::map<std::string, Variant>& opts,
                                       const Variant& extra) {
    std::string keys;
    for (const auto& [k, v] : opts) keys += k + "=" + v.String() + ";";
    return ReplyOf(p.x + p.y, fmt::format("{} {} {}", p.label, keys, extra.Sig().String()));
  }
  // For n=3 the reply is (3, 6, "p"), [0, 1, 2], {"n": 3}. For n=0 the array is empty but its
  // signature stays "(iis)aua{si}".
  Reply<Point, std::vector<uint32_t>, std::map<std::string, int32_t>> Several(uint32_t n) {
    std::vector<uint32_t> seq;
    for (uint32_t i = 0; i < n; ++i) seq.push_back(i);
    return ReplyOf(Point{static_cast<int32_t>(n), static_cast<int32_t>(2 * n), "p"}, seq,
                   std::map<std::string, int32_t>{{"n", static_cast<int32_t>(n)}});
  }
  // Counts its runs so the no-reply test can tell that the call ran without being answered. The
  // sum is uint32 arithmetic, so it wraps past 2^32-1.
  Reply<uint32_t> Two(uint32_t a, uint32_t b) {
    calls++;
    return ReplyOf(a + b);
  }
  // The Sender is taken from the call, not the body, so the method takes one body value; a second
  // string is rejected as InvalidArgs.
  Reply<std::string> Echo(Sender who, const std::string& text) { return ReplyOf(who + ":" + text); }
  // Reads the path header of the incoming call itself, so subtree tests see the path that was
  // called rather than the path the object was exported on.
  Reply<std::string> Where(const Message& call) {
    const ObjectPath* p = call.headers.Path();
    return ReplyOf(p ? p->String() : std::string("?"));
  }
  // Shows three routes to an error reply: a named bus error with its own body, an error type that
  // supplies its name and body through DBusError(), and a plain failure, which the tests expect to
  // arrive as org.freedesktop.DBus.Error.Failed. Each call also counts in calls.
  Reply<> Fail(const std::string& how) {
    calls++;
    if (how == "dbus")
      return zorvik::Fail(NewError("com.example.Error.Custom", {Value("custom text"), Value(5)}));
    if (how == "payload") return zorvik::Fail(ErrorFromDBusError(QuotaError{}));
    return zorvik::Fail("plain failure");
  }
  // Reads at most 64 bytes once. A failed read (-1) or end of file gives an empty string instead
  // of a negative length.
  Reply<std::string> ReadFd(UnixFd fd) {
    char buf[64];
    ssize_t n = read(fd.Fd(), buf, sizeof(buf));
    return ReplyOf(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
  }
  // Not a Reply: exported by ExportAll only.
  std::string Plain() { return "plain"; }
  // Returns a Status rather than a Reply, so, like Plain, it is reachable only through ExportAll.
  // There a failure becomes Failed: not ok and success an empty reply.
  zorvik::Status Check(bool ok) {
    if (ok) return {};
    return zorvik::Fail("not ok");
  }

  // Lists every member, including Plain and Check; which of them become callable depends on the
  // export call used.
  static Methods<Calc> ExportedMethods() {
    return {{"Nothing", &Calc::Nothing}, {"Describe", &Calc::Describe}, {"Several", &Calc::Several},
            {"Two", &Calc::Two},         {"Echo", &Calc::Echo},         {"Where", &Calc::Where},
            {"Fail", &Calc::Fail},       {"ReadFd", &Calc::ReadFd},     {"Plain", &Calc::Plain},
            {"Check", &Calc::Check}};
  }
  // Polled by the test thread through Eventually while calls are dispatched, hence atomic.
  std::atomic<int> calls = 0;
};

constexpr char kCalc[] = "com.example.Calc";

// Answers only "/": everything else has no object.
class OnlyRoot final : public ObjectHandler {
 public:
  // Null tells the dispatch there is no object here; the test expects that to come back as
  // NoSuchObject, while Peer calls are still answered.
  std::shared_ptr<ServerObject> LookupObject(const ObjectPath& path) const override {
    if (path.String() != "/") return nullptr;
    return nullptr;
  }
};

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Running());
    server_ = MustConnect(bus_.UnixAddress());
    // The interceptor records every message the client receives, so tests can look at raw replies
    // (signature, destination and reply-serial headers) that a Call hides.
    client_ = MustConnect(bus_.UnixAddress(), {WithIncomingInterceptor([this](const Message& m) {
                            std::lock_guard lock(mu_);
                            received_.push_back(m);
                          })});
    ASSERT_TRUE(server_ && client_);
    // The server's first bus name is used as the destination of every call, and as the expected
    // sender of replies and signals.
    dest_ = server_->Names()[0];
    calc_ = std::make_shared<Calc>();
    ASSERT_TRUE(server_->Export(calc_, ObjectPath("/calc"), kCalc));
  }
  void TearDown() override {
    if (client_) client_->Close();
    if (server_) server_->Close();
  }

  // The method is given as "interface.member" or as a bare member. The flags are 0, so a reply is
  // expected and the returned Call is already finished.
  std::shared_ptr<Call> CallOn(const std::string& path, const std::string& method,
                               std::vector<Value> args = {}) {
    return client_->Object(dest_, ObjectPath(path)).Call(method, 0, std::move(args));
  }
  // The error name and first body text, or "ok".
  std::string Outcome(const std::shared_ptr<Call>& c) {
    if (!c->err) return "ok";
    const Error* e = c->err->As<Error>();
    // A failure that is not a bus error (a local transport problem) is marked so it cannot be
    // mistaken for an error reply.
    if (e == nullptr) return "local: " + c->err->Text();
    return e->name + ": " + e->Text();
  }
  std::vector<Message> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The reply or error reply that answers serial, if one came.
  std::optional<Message> AnswerTo(uint32_t serial) {
    // The first recorded message whose reply-serial header equals serial wins; a serial is
    // answered at most once.
    for (const auto& m : Received()) {
      if (m.headers.Uint32(HeaderField::kReplySerial) == serial) return m;
    }
    return std::nullopt;
  }
  std::vector<std::string> Gdbus(std::vector<std::string> rest) {
    // Results come back as {"0" or "fail", stdout, stderr}, so tests index r[0], r[1] and r[2].
    std::vector<std::string> argv = {"gdbus", "call", "--address", bus_.UnixAddress(), "--dest", dest_};
    argv.insert(argv.end(), rest.begin(), rest.end());
    auto r = RunTool(argv);
    return {r.exit_code == 0 ? "0" : "fail", r.out, r.err};
  }

  DbusDaemon bus_;
  std::shared_ptr<Conn> server_, client_;
  std::string dest_;
  std::shared_ptr<Calc> calc_;
  std::mutex mu_;
  std::vector<Message> received_;
};

TEST_F(ExportTest, TypedMethodsAnswerGdbusAndDbusSend) {
  // gdbus prints variants in its own text form, so the expected string holds both the reply and
  // gdbus's printing of the Describe text.
  auto r = Gdbus({"--object-path", "/calc", "--method", "com.example.Calc.Describe", "(3, 4, 'pt')",
                  "{'a': <uint32 1>, 'b': <'x'>}", "<@as ['p', 'q']>"});
  EXPECT_EQ(r[0], "0") << r[2];
  EXPECT_EQ(r[1], "(7, 'pt a=@u 1;b=\"x\"; as')\n");

  r = Gdbus({"--object-path", "/calc", "--method", "com.example.Calc.Several", "uint32 3"});
  EXPECT_EQ(r[0], "0") << r[2];
  EXPECT_EQ(r[1], "((3, 6, 'p'), [uint32 0, 1, 2], {'n': 3})\n");

  r = Gdbus({"--object-path", "/calc", "--method", "com.example.Calc.Nothing"});
  EXPECT_EQ(r[0], "0") << r[2];
  EXPECT_EQ(r[1], "()\n");

  auto ds = RunTool({"dbus-send", "--bus=" + bus_.UnixAddress(), "--print-reply=literal", "--dest=" + dest_,
                     "/calc", "com.example.Calc.Two", "uint32:2", "uint32:40"});
  EXPECT_EQ(ds.exit_code, 0) << ds.err;
  EXPECT_EQ(ds.out, "   uint32 42\n");
  // The second run reaches the private bus by --session with the environment from ChildEnv rather
  // than an explicit address. Only the body is searched for, since --print-reply also prints a
  // header line.
  ds = RunTool({"dbus-send", "--session", "--print-reply", "--dest=" + dest_, "/calc",
                "com.example.Calc.Several", "uint32:1"},
               bus_.ChildEnv());
  EXPECT_EQ(ds.exit_code, 0) << ds.err;
  EXPECT_NE(
      ds.out.find("   struct {\n      int32 1\n      int32 2\n      string \"p\"\n   }\n"
                  "   array [\n      uint32 0\n   ]\n"
                  "   array [\n      dict entry(\n         string \"n\"\n         int32 1\n      )\n   ]\n"),
      std::string::npos)
      << ds.out;
}

TEST_F(ExportTest, RepliesCarryTheResultsSignatureAlsoWhenEmpty) {
  struct Case {
    std::string method;
    std::vector<Value> args;
    std::string sig;
  };
  std::vector<Case> cases = {
      {"com.example.Calc.Several", MakeBody(uint32_t{2}), "(iis)aua{si}"},
      {"com.example.Calc.Two", MakeBody(uint32_t{2}, uint32_t{3}), "u"},
      {"com.example.Calc.Nothing", {}, ""},
  };
  for (const auto& c : cases) {
    auto call = CallOn("/calc", c.method, c.args);
    ASSERT_EQ(Outcome(call), "ok") << c.method;
    std::optional<Message> reply;
    // Replies from earlier cases stay in received_; because the calls run one after another, the
    // last reply from dest_ belongs to the current case.
    for (const auto& m : Received()) {
      if (m.type == MessageType::kMethodReply && m.headers.Get(HeaderField::kSender) &&
          *m.headers.String(HeaderField::kSender) == dest_) {
        reply = m;
      }
    }
    ASSERT_TRUE(reply) << c.method;
    const Signature* sig = reply->headers.Sig();
    ASSERT_NE(sig, nullptr) << c.method << ": the signature header is set even for no results";
    EXPECT_EQ(sig->String(), c.sig) << c.method;
    // The reply is addressed to the caller's own bus name.
    EXPECT_EQ(*reply->headers.String(HeaderField::kDestination), client_->Names()[0]);
  }
  uint32_t sum = 0;
  ASSERT_TRUE(CallOn("/calc", "com.example.Calc.Two", MakeBody(uint32_t{2}, uint32_t{3}))->Store(sum));
  EXPECT_EQ(sum, 5u);
}

TEST_F(ExportTest, MethodErrorsBecomeErrorReplies) {
  struct Case {
    std::string how;
    std::string name;
    std::vector<Value> body;
  };
  std::vector<Case> cases = {
      {"dbus", "com.example.Error.Custom", {Value("custom text"), Value(5)}},
      {"payload", "com.example.Error.Quota", {Value("over quota"), Value(uint32_t{7})}},
      {"plain", "org.freedesktop.DBus.Error.Failed", {Value("plain failure")}},
  };
  // The body is compared as well as the name, so extra values of a custom error (5, or uint32 7)
  // must reach the caller unchanged.
  for (const auto& c : cases) {
    auto call = CallOn("/calc", "com.example.Calc.Fail", MakeBody(c.how));
    ASSERT_TRUE(call->err) << c.how;
    const Error* e = call->err->As<Error>();
    ASSERT_NE(e, nullptr) << c.how;
    EXPECT_EQ(e->name, c.name);
    EXPECT_EQ(e->body, c.body) << c.how;
  }
  // gdbus shows the bus error name and the first body string in its message, which confirms the
  // error reply is well formed for other libraries.
  auto r = Gdbus({"--object-path", "/calc", "--method", "com.example.Calc.Fail", "plain"});
  EXPECT_EQ(r[0], "fail");
  EXPECT_NE(r[2].find("GDBus.Error:org.freedesktop.DBus.Error.Failed: plain failure"), std::string::npos)
      << r[2];
}

TEST_F(ExportTest, DispatchErrorsAndThePeerInterface) {
  struct Case {
    std::string path;
    std::string method;
    std::vector<Value> args;
    std::string want;
  };
  // GetMachineId is expected to answer with this server GUID, checked after the table.
  const std::string guid = server_->ServerGuid();
  std::vector<Case> cases = {
      {"/calc",
       "com.example.Nope.M",
       {},
       "org.freedesktop.DBus.Error.UnknownInterface: Object does not implement the interface "
       "'com.example.Nope'"},
      {"/calc",
       "com.example.Calc.Nope",
       {},
       "org.freedesktop.DBus.Error.UnknownMethod: Unknown / invalid method 'Nope'"},
      {"/calc", "com.example.Calc.Two", MakeBody(uint32_t{1}),
       "org.freedesktop.DBus.Error.InvalidArgs: Invalid type / number of args"},
      {"/calc", "com.example.Calc.Two", MakeBody(uint32_t{1}, uint32_t{2}, uint32_t{3}),
       "org.freedesktop.DBus.Error.InvalidArgs: Invalid type / number of args"},
      {"/calc", "com.example.Calc.Two", MakeBody(std::string("x"), uint32_t{2}),
       "org.freedesktop.DBus.Error.InvalidArgs: Invalid type / number of args"},
      // Export leaves out methods that do not return a Reply.
      {"/calc",
       "com.example.Calc.Plain",
       {},
       "org.freedesktop.DBus.Error.UnknownMethod: Unknown / invalid method 'Plain'"},
      // A path without an object has only the default introspection.
      {"/other", "com.example.Calc.Two", MakeBody(uint32_t{1}, uint32_t{2}),
       "org.freedesktop.DBus.Error.UnknownInterface: Object does not implement the interface "
       "'com.example.Calc'"},
      {"/other", "org.freedesktop.DBus.Introspectable.Introspect", {}, "ok"},
      // An exported object answers Introspect only when it exports the interface itself.
      {"/calc",
       "org.freedesktop.DBus.Introspectable.Introspect",
       {},
       "org.freedesktop.DBus.Error.UnknownInterface: Object does not implement the interface "
       "'org.freedesktop.DBus.Introspectable'"},
      // Without an interface header the member is looked for in every interface.
      {"/calc", "Two", MakeBody(uint32_t{1}, uint32_t{2}), "ok"},
      {"/calc", "Absent", {}, "org.freedesktop.DBus.Error.UnknownMethod: Unknown / invalid method 'Absent'"},
      {"/calc", "org.freedesktop.DBus.Peer.Ping", {}, "ok"},
      {"/anywhere/at/all", "org.freedesktop.DBus.Peer.Ping", {}, "ok"},
      {"/calc",
       "org.freedesktop.DBus.Peer.Pong",
       {},
       "org.freedesktop.DBus.Error.UnknownMethod: Unknown / invalid method 'Pong'"},
  };
  // Each case is a separate blocking call, so a failing case does not disturb later ones.
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(CallOn(c.path, c.method, c.args)), c.want) << c.path << " " << c.method;
  }
  std::string id;
  ASSERT_TRUE(CallOn("/x", "org.freedesktop.DBus.Peer.GetMachineId")->Store(id));
  EXPECT_EQ(id, guid);
}

TEST_F(ExportTest, NoReplyFlagSilencesOnlySuccess) {
  auto send = [&](const std::string& path, const std::string& iface, const std::string& member,
                  std::vector<Value> args) {
    // The message is built by hand because the no-reply flag and an explicit destination are
    // needed, which CallOn does not set.
    auto m = std::make_shared<Message>(Message::MethodCall(ObjectPath(path), iface, member));
    m->flags = kFlagNoReplyExpected;
    m->headers.Set(HeaderField::kDestination, MakeVariant(dest_));
    EXPECT_TRUE(m->SetBody(std::move(args)));
    client_->Send(m, nullptr);
    return m->Serial();
  };
  uint32_t ok = send("/calc", kCalc, "Two", MakeBody(uint32_t{1}, uint32_t{2}));
  uint32_t failing = send("/calc", kCalc, "Fail", MakeBody(std::string("dbus")));
  uint32_t ping = send("/calc", "org.freedesktop.DBus.Peer", "Ping", {});
  uint32_t unknown = send("/calc", kCalc, "Nope", {});
  // The failing, Peer and unknown calls are answered despite the flag; only the successful Two
  // must stay silent.
  ASSERT_TRUE(Eventually([&] { return AnswerTo(failing) && AnswerTo(ping) && AnswerTo(unknown); }));
  EXPECT_EQ(AnswerTo(failing)->type, MessageType::kError);
  EXPECT_EQ(AnswerTo(ping)->type, MessageType::kMethodReply);
  EXPECT_EQ(AnswerTo(unknown)->type, MessageType::kError);
  // The successful call ran (a later call's answer has come back) and was not answered.
  ASSERT_TRUE(Eventually([&] { return calc_->calls.load() == 2; }));
  EXPECT_EQ(Outcome(CallOn("/calc", "org.freedesktop.DBus.Peer.Ping")), "ok");
  EXPECT_FALSE(AnswerTo(ok));
}

TEST_F(ExportTest, SenderAndMessageParameters) {
  std::string got;
  ASSERT_TRUE(CallOn("/calc", "com.example.Calc.Echo", MakeBody(std::string("hi")))->Store(got));
  EXPECT_EQ(got, client_->Names()[0] + ":hi");
  // The Sender parameter takes no body value.
  EXPECT_EQ(Outcome(CallOn("/calc", "com.example.Calc.Echo", MakeBody(std::string("a"), std::string("b")))),
            "org.freedesktop.DBus.Error.InvalidArgs: Invalid type / number of args");
  ASSERT_TRUE(CallOn("/calc", "com.example.Calc.Where")->Store(got));
  EXPECT_EQ(got, "/calc");
}

TEST_F(ExportTest, SubtreeLookupStopsAtTheNearestExportedAncestor) {
  auto sub = std::make_shared<Calc>();
  // /a gets Sub for its whole subtree and Flat for itself only, and / gets Root as a subtree
  // interface, so the cases below separate exact-path and subtree lookup.
  ASSERT_TRUE(server_->ExportSubtree(sub, ObjectPath("/a"), "com.example.Sub"));
  ASSERT_TRUE(server_->Export(sub, ObjectPath("/a"), "com.example.Flat"));
  ASSERT_TRUE(server_->ExportSubtree(sub, ObjectPath("/"), "com.example.Root"));
  struct Case {
    std::string path;
    std::string method;
    std::string want;
  };
  std::vector<Case> cases = {
      {"/a/b/c", "com.example.Sub.Where", "/a/b/c"},
      {"/a", "com.example.Sub.Where", "/a"},
      {"/a/b", "com.example.Flat.Where", "UnknownInterface"},
      {"/a/b", "org.freedesktop.DBus.Introspectable.Introspect", "<node>\n</node>"},
      {"/x", "com.example.Root.Where", "UnknownInterface"},
  };
  // For errors, the last dotted component of the name is returned. With no dot, rfind gives npos,
  // npos+1 is 0, and the whole text is kept.
  auto run = [&](const Case& c) {
    auto call = CallOn(c.path, c.method);
    std::string s;
    if (call->err) {
      std::string name = call->err->As<Error>() ? call->err->As<Error>()->name : call->err->Text();
      return name.substr(name.rfind('.') + 1);
    }
    EXPECT_TRUE(call->Store(s));
    return s;
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), c.want) << c.path << " " << c.method;
  // An object on /a/b without subtree interfaces ends the walk from /a/b/c there.
  ASSERT_TRUE(server_->Export(sub, ObjectPath("/a/b"), "com.example.Flat"));
  // The walk up from /a/b/c now stops at the exported /a/b, which has no subtree interfaces, so
  // Sub from /a is no longer found there. /a/x/y still reaches /a.
  EXPECT_EQ(run({"/a/b/c", "com.example.Sub.Where", ""}), "UnknownInterface");
  EXPECT_EQ(run({"/a/b/c", "org.freedesktop.DBus.Introspectable.Introspect", ""}), "<node>\n</node>");
  EXPECT_EQ(run({"/a/x/y", "com.example.Sub.Where", ""}), "/a/x/y");
}

TEST_F(ExportTest, ReexportReplacesAndNullRemoves) {
  const ObjectPath path("/r");
  ASSERT_TRUE(server_->Export(calc_, path, "com.example.I"));
  // "Skipped" returns a plain int rather than a Reply, so the table leaves it out and calling it
  // gives UnknownMethod.
  ASSERT_TRUE(server_->ExportMethodTable(
      MethodTable()
          .Add("Hello", [](const std::string& who) -> Reply<std::string> { return ReplyOf("hello " + who); })
          .Add("Skipped", [] { return 5; }),
      path, "com.example.J"));
  std::string s;
  ASSERT_TRUE(CallOn("/r", "com.example.J.Hello", MakeBody(std::string("you")))->Store(s));
  EXPECT_EQ(s, "hello you");
  EXPECT_EQ(Outcome(CallOn("/r", "com.example.J.Skipped")),
            "org.freedesktop.DBus.Error.UnknownMethod: Unknown / invalid method 'Skipped'");

  // Exporting again under the same name replaces the whole interface.
  ASSERT_TRUE(server_->ExportWithMap(calc_, MethodMap{{"Two", "Add"}}, path, "com.example.I"));
  uint32_t sum = 0;
  ASSERT_TRUE(CallOn("/r", "com.example.I.Add", MakeBody(uint32_t{4}, uint32_t{5}))->Store(sum));
  EXPECT_EQ(sum, 9u);
  EXPECT_EQ(Outcome(CallOn("/r", "com.example.I.Two", MakeBody(uint32_t{4}, uint32_t{5}))),
            "org.freedesktop.DBus.Error.UnknownMethod: Unknown / invalid method 'Two'");
  // ExportAll also takes members that do not return a Reply, so Plain and Check become callable.
  ASSERT_TRUE(server_->ExportAll(calc_, path, "com.example.I"));
  ASSERT_TRUE(CallOn("/r", "com.example.I.Plain")->Store(s));
  EXPECT_EQ(s, "plain");
  EXPECT_EQ(Outcome(CallOn("/r", "com.example.I.Check", MakeBody(false))),
            "org.freedesktop.DBus.Error.Failed: not ok");
  EXPECT_EQ(Outcome(CallOn("/r", "com.example.I.Check", MakeBody(true))), "ok");

  // Removing: the object stays while it has an interface, and goes with its last one.
  ASSERT_TRUE(server_->Export(nullptr, path, "com.example.I"));
  EXPECT_EQ(
      Outcome(CallOn("/r", "com.example.I.Plain")),
      "org.freedesktop.DBus.Error.UnknownInterface: Object does not implement the interface 'com.example.I'");
  EXPECT_NE(Outcome(CallOn("/r", "org.freedesktop.DBus.Introspectable.Introspect")), "ok");
  // Removing the last interface drops /r, so the path falls back to the default introspection and
  // / lists only calc.
  ASSERT_TRUE(server_->ExportMethodTable(nullptr, path, "com.example.J"));
  EXPECT_EQ(Outcome(CallOn("/r", "org.freedesktop.DBus.Introspectable.Introspect")), "ok");
  ASSERT_TRUE(CallOn("/", "org.freedesktop.DBus.Introspectable.Introspect")->Store(s));
  EXPECT_EQ(s, "<node>\n\t<node name=\"calc\"/>\n</node>");
  // Removing what is not there is no error.
  EXPECT_TRUE(server_->Export(nullptr, path, "com.example.I"));

  // The path is checked before anything is stored: a relative path or a trailing slash is refused,
  // both for export and for removal.
  auto bad = server_->Export(calc_, ObjectPath("a/b"), "com.example.I");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "dbus: Invalid path name: \"a/b\"");
  bad = server_->Export(nullptr, ObjectPath("/a/"), "com.example.I");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "dbus: Invalid path name: \"/a/\"");
}

TEST_F(ExportTest, AHandlerOfTheProgramsOwnAnswersNoSuchObjectAndRefusesExports) {
  auto own = MustConnect(bus_.UnixAddress(), {WithHandler(std::make_shared<OnlyRoot>())});
  auto call = client_->Object(own->Names()[0], ObjectPath("/none")).Call("com.example.Calc.Two", 0);
  EXPECT_EQ(Outcome(call), "org.freedesktop.DBus.Error.NoSuchObject: No such object '/none'");
  // The Peer interface is answered before any lookup.
  EXPECT_EQ(
      Outcome(
          client_->Object(own->Names()[0], ObjectPath("/none")).Call("org.freedesktop.DBus.Peer.Ping", 0)),
      "ok");
  // Export works only with the table the connection starts with; a program-supplied handler makes
  // it fail with the handler's type name in the text.
  auto st = own->Export(calc_, ObjectPath("/calc"), kCalc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "dbus: export only allowed on the default handler. Received: ostrand::export_test::OnlyRoot\"");
  own->Close();
}

TEST_F(ExportTest, DefaultIntrospectionListsChildNodes) {
  auto obj = std::make_shared<Calc>();
  // "/ab" shares a text prefix with "/a" but is no child of it, which checks that children are
  // matched on whole path components.
  for (const char* p : {"/a/b", "/a/c/d", "/a/c/e", "/ab"})
    ASSERT_TRUE(server_->Export(obj, ObjectPath(p), kCalc));
  auto intro = [&](const std::string& path) {
    std::string s;
    EXPECT_TRUE(CallOn(path, "org.freedesktop.DBus.Introspectable.Introspect")->Store(s)) << path;
    return s;
  };
  // Only the first component below the path is listed, once each in sorted order: /a/c/d and
  // /a/c/e give a single "c".
  EXPECT_EQ(intro("/a"), "<node>\n\t<node name=\"b\"/>\n\t<node name=\"c\"/>\n</node>");
  EXPECT_EQ(intro("/a/c"), "<node>\n\t<node name=\"d\"/>\n\t<node name=\"e\"/>\n</node>");
  EXPECT_EQ(intro("/x"), "<node>\n</node>");
  EXPECT_EQ(intro("/"),
            "<node>\n\t<node name=\"a\"/>\n\t<node name=\"ab\"/>\n\t<node name=\"calc\"/>\n</node>");
  // gdbus reads the answer as a document with those children.
  auto r = RunTool(
      {"gdbus", "introspect", "--address", bus_.UnixAddress(), "--dest", dest_, "--object-path", "/a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("node /a {\n  node b {\n  };\n  node c {\n  };\n};"), std::string::npos) << r.out;
}

TEST_F(ExportTest, EmitIsSeenByDbusMonitor) {
  LiveChild mon(
      {"dbus-monitor", "--address", bus_.UnixAddress(), "type='signal',interface='com.example.Sig'"});
  ASSERT_TRUE(mon.Running());
  // The monitor is ready once it shows a signal.
  bool ready = false;
  // Signals sent before dbus-monitor has set up its match are lost, so Ready is re-emitted up to
  // 50 times with 100 ms waits until one shows.
  for (int i = 0; i < 50 && !ready; ++i) {
    ASSERT_TRUE(server_->Emit(ObjectPath("/sig"), "com.example.Sig.Ready"));
    ready = mon.WaitFor("member=Ready", 0, std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ready) << mon.Out();
  // Output seen so far is skipped so that matches cannot come from the readiness signals.
  size_t from = mon.Out().size();
  ASSERT_TRUE(server_->Emit(ObjectPath("/sig/x"), "com.example.Sig.Changed", std::string("hello"),
                            uint32_t{5}, std::vector<std::string>{"a"}));
  // The closing bracket of the array is the last body line dbus-monitor prints, so waiting for it
  // means the whole signal has been read.
  ASSERT_TRUE(mon.WaitFor("   ]\n", from)) << mon.Out();
  std::string got = mon.Out().substr(from);
  EXPECT_NE(got.find("sender=" + dest_), std::string::npos) << got;
  EXPECT_NE(got.find("path=/sig/x; interface=com.example.Sig; member=Changed\n"
                     "   string \"hello\"\n   uint32 5\n   array [\n      string \"a\"\n   ]\n"),
            std::string::npos)
      << got;

  auto bad = server_->Emit(ObjectPath("/sig"), "NoDot");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "dbus: invalid method name");
  // The names are checked by the message's own rules.
  EXPECT_FALSE(server_->Emit(ObjectPath("/sig"), "com.example.Sig.Bad-Member"));
  EXPECT_FALSE(server_->Emit(ObjectPath("sig"), "com.example.Sig.Changed"));
  // After Close, Emit fails with ErrClosed rather than sending.
  server_->Close();
  auto closed = server_->Emit(ObjectPath("/sig"), "com.example.Sig.Changed", uint32_t{1});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrClosed));
  EXPECT_EQ(closed.error().Text(), "dbus: connection closed by user");
}

TEST_F(ExportTest, AnUnencodableReplyIsReplacedAndReported) {
  zorvik::testing::ChildResult child;
  // RunChild blocks until the child exits, so it runs on its own thread while this thread calls
  // the child.
  std::thread runner([&] {
    zorvik::testing::ChildOptions opts;
    opts.argv = {zorvik::testing::BinaryDir() + "/ostrand/ostrand_export_child", bus_.UnixAddress()};
    opts.timeout = std::chrono::milliseconds(25000);
    child = zorvik::testing::RunChild(opts);
  });
  // The call can only be routed once the child owns its well-known name, so NameHasOwner is polled
  // for up to 15 seconds first.
  ASSERT_TRUE(Eventually(
      [&] {
        bool has = false;
        auto c = client_->BusObject().Call("org.freedesktop.DBus.NameHasOwner", 0,
                                           MakeBody(std::string("com.zorvik.test.ExportChild")));
        return c->Store(has) && has;
      },
      std::chrono::milliseconds(15000)));
  auto call = client_->Object("com.zorvik.test.ExportChild", ObjectPath("/broken"))
                  .Call("com.zorvik.test.Broken.Text", 0);
  // Joining first ensures the child has finished and its standard error is complete before it is
  // compared.
  runner.join();
  // The caller gets Failed with the encoding error in its text, not a reply carrying the string
  // with the null byte.
  EXPECT_EQ(Outcome(call),
            "org.freedesktop.DBus.Error.Failed: destination tried to respond with invalid message "
            "(dbus: wire format error: input has a null char('\\000') in string)");
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(child.err,
            "dbus: replacing invalid reply to com.zorvik.test.Broken.Text on obj /broken: dbus: wire format "
            "error: input has a null char('\\000') in string\n");
}

TEST_F(ExportTest, PythonSendsADescriptorThatTheMethodReads) {
  std::string script =
      "import dbus, os, sys\n"
      "bus = dbus.bus.BusConnection(sys.argv[1])\n"
      "r, w = os.pipe()\n"
      "os.write(w, b'through python')\n"
      "os.close(w)\n"
      "obj = bus.get_object(sys.argv[2], '/calc', introspect=False)\n"
      "print(obj.get_dbus_method('ReadFd', 'com.example.Calc')(dbus.types.UnixFd(r)))\n";
  // The pipe's read end travels as a Unix file descriptor, so the method reads the 14 bytes the
  // script wrote.
  auto r = RunTool({"/usr/bin/python3", "-c", script, bus_.UnixAddress(), dest_});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "through python\n");
}

TEST_F(ExportTest, ExportAndRemoveWhileCallsArrive) {
  std::atomic<bool> stop = false;
  // Each loop adds and removes both the plain /churn export and the /churn/sub subtree, so
  // incoming calls meet every state of the table.
  std::thread churn([&] {
    auto obj = std::make_shared<Calc>();
    while (!stop) {
      EXPECT_TRUE(server_->Export(obj, ObjectPath("/churn"), "com.example.Churn"));
      EXPECT_TRUE(server_->ExportSubtree(obj, ObjectPath("/churn/sub"), "com.example.Churn"));
      EXPECT_TRUE(server_->Export(nullptr, ObjectPath("/churn"), "com.example.Churn"));
      EXPECT_TRUE(server_->ExportSubtree(nullptr, ObjectPath("/churn/sub"), "com.example.Churn"));
    }
  });
  int ok = 0, missing = 0;
  // Odd rounds call /churn and even rounds call /churn/sub/x, which reaches the objects through
  // the subtree lookup.
  for (int i = 0; i < 200; ++i) {
    // A queue of three holds the three asynchronous answers of one round, which are then taken one
    // by one.
    auto ch = std::make_shared<CallQueue>(3);
    auto obj = client_->Object(dest_, ObjectPath(i % 2 ? "/churn" : "/churn/sub/x"));
    obj.Go("com.example.Churn.Two", 0, ch, MakeBody(uint32_t{1}, uint32_t{1}));
    obj.Go("org.freedesktop.DBus.Introspectable.Introspect", 0, ch);
    obj.Go("com.example.Churn.Where", 0, ch);
    for (int k = 0; k < 3; ++k) {
      auto done = ch->Pop();
      ASSERT_TRUE(done);
      if (!(*done)->err) {
        ++ok;
      } else {
        const Error* e = (*done)->err->As<Error>();
        ASSERT_NE(e, nullptr) << (*done)->err->Text();
        // An exported object does not answer Introspect itself, so Introspect on /churn can also
        // fail with UnknownInterface; every failure must be of that one kind.
        EXPECT_EQ(e->name, "org.freedesktop.DBus.Error.UnknownInterface");
        ++missing;
      }
    }
  }
  stop = true;
  churn.join();
  // 200 rounds of three calls give 600 answers, each either a success or UnknownInterface, and at
  // least one call must have met an object.
  EXPECT_EQ(ok + missing, 600);
  EXPECT_GT(ok, 0);
}

}  // namespace ostrand::export_test
