/*
 * Tests of Conn, run against a real bus daemon that each fixture test starts for itself, and
 * against a scripted SASL server for handshake timeouts. They drive every way a call can finish: a
 * reply, an error reply, the end of its context, Close, and the bus going away. They also cover
 * serial allocation, the shared session bus, properties, match rules, name ownership, the Peer
 * interface and eavesdropping. Server-side connections get a TestHandler that answers, blocks or
 * stays silent, which holds a client's call in the state a test needs. Each test closes the
 * connections it made.
 */
#include "ostrand/conn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <thread>

#include "ostrand/address.h"
#include "ostrand/conn_testing.h"
#include "ostrand/sasl_testing.h"
#include "src/base/env.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace ostrand {
namespace {

using testing::Eventually;
using testing::MustConnect;
using testing::SenderOf;
using testing::TestHandler;
using zorvik::testing::DbusDaemon;

// Each test gets its own daemon. A daemon that failed to start fails SetUp, so the test body never
// dials a bus that is not there.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.Running()); }
  DbusDaemon bus_;
};

// Over loopback TCP the daemon authenticates EXTERNAL but drops the connection at Hello (it
// cannot tie the peer to a user); the TCP transports are covered up to authentication in
// transport_test.cpp.
TEST_F(ConnTest, ConnectOverEveryUnixListenAddress) {
  // Each unix listen kind of the daemon is dialed in turn. SupportsUnixFds is expected to be true
  // exactly for kinds starting with "unix", which here is every row.
  for (std::string kind : {"unix:path", "unix:abstract"}) {
    SCOPED_TRACE(kind);
    auto c = MustConnect(bus_.AddressOf(kind));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Connected());
    EXPECT_EQ(c->SupportsUnixFds(), kind.starts_with("unix"));
    auto names = c->Names();
    // Right after Hello, Names holds only the unique name, since no well-known name is owned yet.
    // The bus's unique names begin with a colon.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with(":")) << names[0];
    // The bus knows it under that name.
    auto call = c->BusObject().Call("org.freedesktop.DBus.GetNameOwner", 0, {Value(names[0])});
    std::string owner;
    ASSERT_TRUE(call->Store(owner)) << call->err->Text();
    EXPECT_EQ(owner, names[0]);
    // Close returns its status. Connected reads the connection's context, which is done once Close
    // has run.
    EXPECT_TRUE(c->Close());
    EXPECT_FALSE(c->Connected());
  }
}

TEST_F(ConnTest, BusMethodsAndErrorReplies) {
  auto c = MustConnect(bus_.UnixAddress());
  // A call without arguments. A response_sequence above kNoSequence (0) shows that the read loop
  // numbered the reply that finished it.
  auto list = c->BusObject().Call("org.freedesktop.DBus.ListNames", 0);
  std::vector<std::string> names;
  ASSERT_TRUE(list->Store(names));
  EXPECT_NE(std::find(names.begin(), names.end(), c->Names()[0]), names.end());
  EXPECT_GT(list->response_sequence, kNoSequence);

  // An error reply is carried as an Error payload. The zorvik error's Text is Error::Text, the
  // first body string, and for NameHasNoOwner that string names the asked name. Store returns err,
  // so it fails.
  auto bad = c->BusObject().Call("org.freedesktop.DBus.GetNameOwner", 0, {Value("com.example.Nobody")});
  ASSERT_TRUE(bad->err);
  const Error* e = bad->err->As<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->name, "org.freedesktop.DBus.Error.NameHasNoOwner");
  EXPECT_EQ(bad->err->Text(), e->Text());
  EXPECT_NE(bad->err->Text().find("com.example.Nobody"), std::string::npos);
  std::string out;
  EXPECT_FALSE(bad->Store(out));
  c->Close();
}

TEST_F(ConnTest, FlagsAreMaskedAndNoReplyCallsReturnAtOnce) {
  std::mutex mu;
  std::vector<std::pair<uint8_t, std::string>> sent;
  // The interceptor runs on the sending thread while the test reads `sent`, so both sides take mu.
  auto c = MustConnect(bus_.UnixAddress(), {WithOutgoingInterceptor([&](const Message& m) {
                         std::lock_guard lock(mu);
                         const std::string* member = m.headers.String(HeaderField::kMember);
                         sent.emplace_back(m.flags, member ? *member : "");
                       })});
  // Flags 7 has bits beyond the two that Call keeps. After masking, the message goes out with 3,
  // no reply expected and no auto-start, so the call finishes at once with no error and an empty
  // body.
  auto ping = c->BusObject().Call("Ping", 7);  // no interface: the bus answers the Peer ping
  EXPECT_FALSE(ping->err);
  EXPECT_TRUE(ping->body.empty());
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().first, 3);  // no reply expected and no auto-start; nothing else
    EXPECT_EQ(sent.back().second, "Ping");
  }
  // Nobody answers a call to a name without owner that asked for no reply; it still returns.
  auto none = c->Object("com.example.Nobody", ObjectPath("/")).Call("com.example.I.M", kFlagNoReplyExpected);
  EXPECT_FALSE(none->err);
  EXPECT_TRUE(none->body.empty());
  c->Close();
}

TEST_F(ConnTest, ContextEndedBeforeTheCallSendsNothing) {
  std::atomic<int> written = 0;
  auto c = MustConnect(bus_.UnixAddress(), {WithOutgoingInterceptor([&](const Message&) { written++; })});
  int before = written.load();
  // The context has ended before the call. The call fails with kCanceled, and the unchanged count
  // shows that no message reached the outgoing interceptor.
  auto ctx = zorvik::Context::WithCancel(zorvik::Context::Background());
  ctx.Cancel();
  auto call = c->BusObject().CallWithContext(ctx, "org.freedesktop.DBus.GetId", 0);
  ASSERT_TRUE(call->err);
  EXPECT_TRUE(call->err->Is(zorvik::kCanceled));
  EXPECT_EQ(written.load(), before);
  c->Close();
}

TEST_F(ConnTest, ContextEndingDuringACallFinishesIt) {
  std::latch release(1);
  // The server's handler blocks on the latch until the test releases it, so both client calls
  // below stay pending until their contexts end.
  auto server = MustConnect(bus_.UnixAddress(), {WithHandler(std::make_shared<TestHandler>([&](Conn& conn, const Message& m) {
                              release.wait();
                              conn.SendReply(SenderOf(m), m.Serial(), {Value(uint32_t{1})});
                            }))});
  auto client = MustConnect(bus_.UnixAddress());
  auto obj = client->Object(server->Names()[0], ObjectPath("/x"));

  auto ctx = zorvik::Context::WithCancel(zorvik::Context::Background());
  // The context is cancelled from another thread after 50 ms. The call finishes with kCanceled,
  // and no incoming message finished it, so response_sequence stays kNoSequence.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  auto call = obj.CallWithContext(ctx, "com.example.I.Slow", 0);
  canceller.join();
  ASSERT_TRUE(call->err);
  EXPECT_TRUE(call->err->Is(zorvik::kCanceled));
  EXPECT_EQ(call->response_sequence, kNoSequence);

  // A deadline that passes ends the call with kDeadlineExceeded rather than kCanceled.
  auto dl = zorvik::Context::WithTimeout(zorvik::Context::Background(), std::chrono::milliseconds(50));
  auto timed = obj.CallWithContext(dl, "com.example.I.Slow", 0);
  ASSERT_TRUE(timed->err);
  EXPECT_TRUE(timed->err->Is(zorvik::kDeadlineExceeded));
  // Once released, the handler sends replies whose serials no longer have a pending call on the
  // client.
  release.count_down();
  // The late replies are dropped; the connection goes on.
  auto after = client->BusObject().Call("org.freedesktop.DBus.GetId", 0);
  EXPECT_FALSE(after->err);
  client->Close();
  server->Close();
}

TEST_F(ConnTest, CallsAfterCloseFailAtOnceWithoutWriting) {
  std::atomic<int> written = 0;
  auto c = MustConnect(bus_.UnixAddress(), {WithOutgoingInterceptor([&](const Message&) { written++; })});
  // Close runs once. The second call returns the first call's result, compared here by success.
  auto first = c->Close();
  auto second = c->Close();
  EXPECT_EQ(first.has_value(), second.has_value());
  EXPECT_FALSE(c->Connected());
  int before = written.load();
  // After Close a call fails with ErrClosed, whose text is the constant's own.
  auto call = c->BusObject().Call("org.freedesktop.DBus.GetId", 0);
  ASSERT_TRUE(call->err);
  EXPECT_TRUE(call->err->Is(ErrClosed));
  EXPECT_EQ(call->err->Text(), "dbus: connection closed by user");
  // The interceptor sees the message, the socket does not (the write path stops at the closed flag).
  EXPECT_LE(written.load(), before + 1);
  // Even a call that expects no reply reports ErrClosed here, while on an open connection it
  // returns without error.
  auto nr = c->BusObject().Call("org.freedesktop.DBus.GetId", kFlagNoReplyExpected);
  ASSERT_TRUE(nr->err);
  EXPECT_TRUE(nr->err->Is(ErrClosed));
}

TEST_F(ConnTest, DaemonKilledMidCallFailsThePendingCall) {
  // The server never answers, so the client's call stays pending until the bus itself goes away.
  auto server = MustConnect(bus_.UnixAddress(), {WithHandler(std::make_shared<TestHandler>([](Conn&, const Message&) {
                              // never answers
                            }))});
  auto client = MustConnect(bus_.UnixAddress());
  auto ch = std::make_shared<CallQueue>(1);
  // Go returns at once. The finished Call arrives on ch, whose room for one is enough for this
  // single call.
  auto call = client->Object(server->Names()[0], ObjectPath("/x")).Go("com.example.I.Hang", 0, ch);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Stopping the daemon ends the transport. The read loop finishes every pending call with its
  // read error, not ErrClosed, and with a sequence number. The connection ends without Close, and
  // a later Close still returns.
  bus_.Stop();
  auto done = ch->PopUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(done);
  ASSERT_TRUE((*done)->err);
  EXPECT_FALSE((*done)->err->Is(ErrClosed));
  EXPECT_NE((*done)->response_sequence, kNoSequence);
  EXPECT_TRUE(Eventually([&] { return !client->Connected(); }));
  client->Close();
  server->Close();
}

TEST_F(ConnTest, SerialsWrapAndSkipZero) {
  std::mutex mu;
  std::vector<uint32_t> serials;
  // The first serial is set just below the top of the uint32 range. Hello takes 0xFFFFFFFE and the
  // first GetId takes 0xFFFFFFFF. The next would be 0, but 0 sits in serial_used_ from the start,
  // so the counter wraps to 1 and then 2. That makes four serials in all, with Hello's among them
  // because options apply before the handshake.
  auto c = MustConnect(bus_.UnixAddress(), {ConnTesting::WithFirstSerial(0xFFFFFFFEu), WithOutgoingInterceptor([&](const Message& m) {
                                               std::lock_guard lock(mu);
                                               serials.push_back(m.Serial());
                                             })});
  for (int i = 0; i < 3; ++i) {
    auto call = c->BusObject().Call("org.freedesktop.DBus.GetId", 0);
    EXPECT_FALSE(call->err) << call->err->Text();
  }
  std::lock_guard lock(mu);
  // Hello took 0xFFFFFFFE; the rest wrapped past 0.
  EXPECT_EQ(serials, (std::vector<uint32_t>{0xFFFFFFFEu, 0xFFFFFFFFu, 1u, 2u}));
  c->Close();
}

TEST_F(ConnTest, RepliesToUnknownSerialsAreIgnored) {
  auto a = MustConnect(bus_.UnixAddress());
  auto b = MustConnect(bus_.UnixAddress());
  // b sends a method reply for serial 4242 to a, where no call waits on that serial. Sending a
  // reply expects no answer, so b's Call finishes with no error. a's read loop drops the stray
  // reply, and a's own call still gets its proper reply.
  auto reply = std::make_shared<Message>(Message::Reply(4242));
  reply->headers.Set(HeaderField::kDestination, MakeVariant(a->Names()[0]));
  ASSERT_TRUE(reply->SetBody({Value("stray")}));
  auto sent = b->Send(reply, nullptr);
  EXPECT_FALSE(sent->err);
  auto call = a->BusObject().Call("org.freedesktop.DBus.GetId", 0);
  std::string id;
  EXPECT_TRUE(call->Store(id));
  EXPECT_FALSE(id.empty());
  a->Close();
  b->Close();
}

TEST_F(ConnTest, SessionBusIsSharedAndReplacedAfterClose) {
  // SessionBus reads the address from the environment, so the test points it at its daemon and
  // restores the old value at the end.
  auto old = zorvik::env::Lookup("DBUS_SESSION_BUS_ADDRESS");
  zorvik::env::Set("DBUS_SESSION_BUS_ADDRESS", bus_.UnixAddress());
  auto a = SessionBus();
  auto b = SessionBus();
  ASSERT_TRUE(a && b);
  // Two uses share one connection. After Close the next use opens a new one, and ConnectSessionBus
  // always gives a connection of its own.
  EXPECT_EQ(a->get(), b->get());
  (*a)->Close();
  auto c = SessionBus();
  ASSERT_TRUE(c);
  EXPECT_NE(c->get(), a->get());
  EXPECT_TRUE((*c)->Connected());
  auto private_conn = ConnectSessionBus();
  ASSERT_TRUE(private_conn);
  EXPECT_NE(private_conn->get(), c->get());
  (*private_conn)->Close();
  if (old) zorvik::env::Set("DBUS_SESSION_BUS_ADDRESS", *old);
  else zorvik::env::Unset("DBUS_SESSION_BUS_ADDRESS");
}

TEST_F(ConnTest, ProxyPropertiesOnTheBusItself) {
  auto c = MustConnect(bus_.UnixAddress());
  auto obj = c->BusObject();
  // A property name is an interface, a dot and the member. Both a name with no dot and one ending
  // in a dot are refused with "dbus: invalid property " and the name.
  auto features = obj.GetProperty("org.freedesktop.DBus.Features");
  ASSERT_TRUE(features) << features.error().Text();
  EXPECT_EQ(features->Sig().String(), "as");
  std::vector<std::string> ifaces;
  ASSERT_TRUE(obj.StoreProperty("org.freedesktop.DBus.Interfaces", ifaces));
  EXPECT_NE(std::find(ifaces.begin(), ifaces.end(), "org.freedesktop.DBus.Monitoring"), ifaces.end());

  for (std::string bad : {"Features", "org.freedesktop.DBus."}) {
    auto r = obj.GetProperty(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "dbus: invalid property " + bad);
  }
  // The bus refuses the Set with an error reply, and it comes back as an Error payload named under
  // org.freedesktop.DBus.Error.
  auto set = obj.SetProperty("org.freedesktop.DBus.Features", Value(uint32_t{5}));
  ASSERT_FALSE(set);
  ASSERT_NE(set.error().As<Error>(), nullptr);
  EXPECT_TRUE(set.error().As<Error>()->name.starts_with("org.freedesktop.DBus.Error.")) << set.error().As<Error>()->name;
  c->Close();
}

TEST_F(ConnTest, SetPropertyWrapsPlainValuesInAVariant) {
  std::mutex mu;
  std::optional<Message> got;
  // The handler copies the incoming Set under mu, because it runs on a dispatch thread, and
  // answers with an empty reply.
  auto server = MustConnect(bus_.UnixAddress(), {WithHandler(std::make_shared<TestHandler>([&](Conn& conn, const Message& m) {
                              {
                                std::lock_guard lock(mu);
                                got = m;
                              }
                              conn.SendReply(SenderOf(m), m.Serial(), {});
                            }))});
  auto client = MustConnect(bus_.UnixAddress());
  auto obj = client->Object(server->Names()[0], ObjectPath("/p"));
  ASSERT_TRUE(obj.SetProperty("com.example.I.Level", Value(uint32_t{7})));
  std::lock_guard lock(mu);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->headers.String(HeaderField::kMember), "Set");
  // The Set body is the interface, the property and the value. A plain uint32 is wrapped in a
  // variant of signature "u".
  ASSERT_EQ(got->body.size(), 3u);
  EXPECT_EQ(got->body[0], Value("com.example.I"));
  EXPECT_EQ(got->body[1], Value("Level"));
  ASSERT_TRUE(got->body[2].Is<Variant>());
  EXPECT_EQ(got->body[2].Get<Variant>().Sig().String(), "u");
  client->Close();
  server->Close();
}

TEST(MatchRules, Format) {
  // Options are joined as key='value' with commas, in the given order, and WithMatchArg(i, v)
  // makes the key "arg<i>". An empty list formats to "". Index 64 is out of range and ends the
  // process, hence EXPECT_DEATH.
  std::vector<MatchOption> opts = {{"path", "/org/freedesktop/portal/desktop"}, WithMatchArg(0, "org.freedesktop.appearance")};
  EXPECT_EQ(FormatMatchOptions(opts), "path='/org/freedesktop/portal/desktop',arg0='org.freedesktop.appearance'");
  EXPECT_EQ(WithMatchArg(63, "x").key, "arg63");
  EXPECT_EQ(FormatMatchOptions({}), "");
  EXPECT_DEATH(WithMatchArg(64, "x"), "range of argument index is 0 to 63");
}

TEST_F(ConnTest, MatchRulesAsTheMonitorSeesThem) {
  auto c = MustConnect(bus_.UnixAddress());
  zorvik::testing::ChildResult mon;
  // dbus-monitor watches the AddMatch and RemoveMatch calls on the bus for 1.5 s. The 500 ms sleep
  // gives it time to register before the calls are made.
  std::thread monitor([&] {
    zorvik::testing::ChildOptions opts;
    opts.argv = {"dbus-monitor", "--address", bus_.UnixAddress(), "interface='org.freedesktop.DBus',member='AddMatch'",
                 "interface='org.freedesktop.DBus',member='RemoveMatch'"};
    opts.timeout = std::chrono::milliseconds(1500);
    mon = zorvik::testing::RunChild(opts);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(c->AddMatchSignal({{"path", "/a"}, WithMatchArg(1, "x")}));
  ASSERT_TRUE(c->AddMatchSignal());
  ASSERT_TRUE(c->RemoveMatchSignal({{"path", "/a"}, WithMatchArg(1, "x")}));
  auto call = c->Object("com.example.Svc", ObjectPath("/o")).AddMatchSignal("com.example.I", "Changed");
  EXPECT_FALSE(call->err);
  monitor.join();
  // Each rule starts with type='signal', so an empty option list sends just that.
  // Object::AddMatchSignal adds only its interface and member, not its destination or path.
  EXPECT_NE(mon.out.find("string \"type='signal',path='/a',arg1='x'\""), std::string::npos) << mon.out;
  EXPECT_NE(mon.out.find("string \"type='signal'\""), std::string::npos) << mon.out;
  EXPECT_NE(mon.out.find("member=RemoveMatch"), std::string::npos) << mon.out;
  EXPECT_NE(mon.out.find("string \"type='signal',interface='com.example.I',member='Changed'\""), std::string::npos)
      << mon.out;
  // Removing a rule that was never added is the bus's error, returned unchanged.
  auto missing = c->RemoveMatchSignal({{"path", "/never"}});
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().As<Error>(), nullptr);
  EXPECT_EQ(missing.error().As<Error>()->name, "org.freedesktop.DBus.Error.MatchRuleNotFound");
  c->Close();
}

TEST_F(ConnTest, DestinationFilterAfterHello) {
  // The watcher asks the bus for other connections' method calls as well.
  auto handler = std::make_shared<TestHandler>();
  auto watcher = MustConnect(bus_.UnixAddress(), {WithHandler(handler)});
  // Ask the bus for other connections' calls too: the filter must keep them from the handler.
  auto eaves = watcher->BusObject().Call("org.freedesktop.DBus.AddMatch", 0,
                                         {Value("type='method_call',eavesdrop='true'")});
  ASSERT_FALSE(eaves->err) << eaves->err->Text();
  auto target_handler = std::make_shared<TestHandler>();
  auto target = MustConnect(bus_.UnixAddress(), {WithHandler(target_handler)});
  auto client = MustConnect(bus_.UnixAddress());
  auto call = client->Object(target->Names()[0], ObjectPath("/t")).Call("com.example.I.M", 0);
  EXPECT_FALSE(call->err);
  EXPECT_EQ(target_handler->Calls(), 1);
  // Give a stray eavesdropped copy time to arrive.
  auto sync = watcher->BusObject().Call("org.freedesktop.DBus.GetId", 0);
  // The call to target was copied to the watcher, but it is addressed to another unique name, so
  // the watcher's filter keeps it from the handler.
  EXPECT_EQ(handler->Calls(), 0);
  watcher->Close();
  target->Close();
  client->Close();
}

TEST_F(ConnTest, OwnedNamesFollowOnlyTheBusSignals) {
  auto handler = std::make_shared<TestHandler>();
  auto c = MustConnect(bus_.UnixAddress(), {WithHandler(handler)});
  // With DoNotQueue, the only owner of a free name becomes primary owner. The reply text for 5,
  // which has no reply constant, is "unknown".
  auto r = c->RequestName("com.example.Owned", kNameFlagDoNotQueue);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kRequestNameReplyPrimaryOwner);
  EXPECT_EQ(RequestNameReplyText(*r), "primary owner");
  EXPECT_EQ(RequestNameReplyText(5), "unknown");
  // Names grows only when the bus's NameAcquired signal arrives, after the reply, hence
  // Eventually.
  ASSERT_TRUE(Eventually([&] { return c->Names().size() == 2; }));
  EXPECT_EQ(c->Names()[1], "com.example.Owned");

  // A call by the well-known name reaches the handler.
  auto client = MustConnect(bus_.UnixAddress());
  EXPECT_FALSE(client->Object("com.example.Owned", ObjectPath("/o")).Call("com.example.I.M", 0)->err);
  EXPECT_EQ(handler->Calls(), 1);

  // A spoofed NameAcquired from another connection changes nothing.
  auto env = bus_.ChildEnv();
  zorvik::testing::ChildOptions opts;
  // dbus-send, run with the daemon's environment, sends a NameAcquired signal with the bus's path
  // and interface but its own sender. The connection follows only NameAcquired from the bus, so
  // Names stays at two. The GetId round trip gives the spoofed signal time to arrive first.
  opts.argv = {"dbus-send", "--session", "--type=signal", "--dest=" + c->Names()[0], "/org/freedesktop/DBus",
               "org.freedesktop.DBus.NameAcquired", "string:com.example.Spoofed"};
  opts.env = env;
  auto spoof = zorvik::testing::RunChild(opts);
  EXPECT_EQ(spoof.exit_code, 0) << spoof.err;
  auto sync = c->BusObject().Call("org.freedesktop.DBus.GetId", 0);
  EXPECT_EQ(c->Names().size(), 2u);

  // Releasing shrinks Names once NameLost comes. A second release of the same name reports that it
  // no longer exists. A malformed name fails the request.
  auto rel = c->ReleaseName("com.example.Owned");
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, kReleaseNameReplyReleased);
  EXPECT_EQ(ReleaseNameReplyText(*rel), "released");
  ASSERT_TRUE(Eventually([&] { return c->Names().size() == 1; }));
  auto rel2 = c->ReleaseName("com.example.Owned");
  ASSERT_TRUE(rel2);
  EXPECT_EQ(*rel2, kReleaseNameReplyNonExistent);
  auto bad = c->RequestName("not a name", 0);
  EXPECT_FALSE(bad);
  c->Close();
  client->Close();
}

TEST_F(ConnTest, PeerInterfaceAnswersWithoutExports) {
  auto a = MustConnect(bus_.UnixAddress());
  auto b = MustConnect(bus_.UnixAddress());
  // The default handler answers Peer itself with no exports at all. GetMachineId returns the
  // connection's ServerGuid, and any other interface gets UnknownInterface.
  auto obj = b->Object(a->Names()[0], ObjectPath("/any"));
  EXPECT_FALSE(obj.Call("org.freedesktop.DBus.Peer.Ping", 0)->err);
  std::string id;
  ASSERT_TRUE(obj.Call("org.freedesktop.DBus.Peer.GetMachineId", 0)->Store(id));
  EXPECT_EQ(id, a->ServerGuid());
  auto other = obj.Call("com.example.Missing.M", 0);
  ASSERT_TRUE(other->err);
  EXPECT_EQ(other->err->As<Error>()->name, "org.freedesktop.DBus.Error.UnknownInterface");
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace ostrand

namespace ostrand {
namespace {

TEST_F(ConnTest, EndOfTheConnectionContextClosesIt) {
  // Ending the connection's own context closes it just as Close does: Connected turns false,
  // registered signal queues are closed, and calls fail.
  auto ctx = zorvik::Context::WithCancel(zorvik::Context::Background());
  auto c = MustConnect(bus_.UnixAddress(), {WithContext(ctx)});
  auto q = std::make_shared<SignalQueue>(1);
  c->Signal(q);
  EXPECT_TRUE(c->Connected());
  ctx.Cancel();
  EXPECT_TRUE(Eventually([&] { return !c->Connected() && q->Closed(); }));
  auto call = c->BusObject().Call("org.freedesktop.DBus.GetId", 0);
  ASSERT_TRUE(call->err);
}

TEST_F(ConnTest, DialAuthHelloByHand) {
  // Dial only opens the transport, so Names holds one empty unique name. Hello fails before Auth,
  // and a second Auth fails. Hello after Auth records a unique name starting with a colon.
  auto c = Conn::Dial(bus_.UnixAddress(), {WithSerialDispatch()});
  ASSERT_TRUE(c);
  // Before Hello nothing is filtered and the unique name is empty.
  EXPECT_EQ((*c)->Names(), std::vector<std::string>{""});
  EXPECT_FALSE((*c)->Hello());
  ASSERT_TRUE((*c)->Auth());
  EXPECT_FALSE((*c)->Auth());
  ASSERT_TRUE((*c)->Hello());
  EXPECT_TRUE((*c)->Names()[0].starts_with(":"));
  EXPECT_TRUE((*c)->Close());
}

// A bus that accepts the connection and then stays silent, from the first line on or once
// authentication is through (Hello never answered): Connect gives up when the handshake's bound
// has passed, not before, with a timeout that says which answer never came, and leaves nothing
// of the half-made connection behind: the bus sees it hang up, and no descriptor or thread of it
// stays. The bound runs on the given clock; the last row waits for it on the real one.
TEST(ConnectTest, ABusSilentInTheHandshakeIsGivenUpAtTheBound) {
  using namespace std::chrono_literals;
  // replies are the fake bus's canned lines. After the client sends waits_after, the fake bus
  // answers nothing more. error is the text Connect must give.
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::vector<ConnOption> options;
    bool real_clock;
    std::string waits_after;  // the client's last line before it waits; "": its first message
    std::string error;
  };
  // These replies carry authentication through to the fd agreement, so the client goes on to
  // Hello, which is never answered.
  const std::vector<std::string> authenticated = {"REJECTED EXTERNAL", "OK 0123456789abcdef",
                                                  "AGREE_UNIX_FD"};
  const std::string no_auth = "dbus: no answer to authentication within 500ms";
  const std::string no_hello = "dbus: no answer to Hello within 500ms";
  const Case cases[] = {
      {"silent from the start", {}, {}, false, "AUTH", no_auth},
      {"Hello never answered", authenticated, {WithSerialDispatch()}, false, "", no_hello},
      {"silent from the start, on the real clock", {}, {}, true, "AUTH", no_auth},
  };
  zorvik::testing::TempDir dir;
  (void)zorvik::RealClock();  // its timer thread runs before the threads are counted
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / ("bus" + std::to_string(n++))).string();
    // Descriptor and thread counts are taken before each case and compared after its scope. The
    // half-made connection's socket and threads must be gone by then.
    const size_t fds = zorvik::testing::OpenDescriptorCount();
    const size_t threads = testing::ThreadCount();
    {
      testing::FakeSaslServer bus(c.replies, path);
      zorvik::testing::ManualClock clock;
      std::vector<ConnOption> options = c.options;
      // Without the real clock, the bound runs on a manual clock. Advancing 499 ms leaves Connect
      // waiting, as the 50 ms real wait shows, and one more ms reaches 500 ms, at which point it
      // gives up.
      if (!c.real_clock) options.push_back(ConnTesting::WithHandshakeClock(clock));
      std::promise<zorvik::Result<std::shared_ptr<Conn>>> result;
      std::future<zorvik::Result<std::shared_ptr<Conn>>> connected = result.get_future();
      const auto start = std::chrono::steady_clock::now();
      std::jthread connecting([&] { result.set_value(Connect("unix:path=" + path, options)); });
      ASSERT_TRUE(bus.WaitFor(c.waits_after));
      if (!c.real_clock) {
        clock.Advance(kHandshakeTimeout - 1ms);
        EXPECT_EQ(connected.wait_for(50ms), std::future_status::timeout) << "given up before the bound";
        clock.Advance(1ms);
      }
      // A 5 s real wait bounds the test. On failure, HangUp ends the fake bus so that the
      // connecting thread can be joined.
      if (connected.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "still connecting";
        bus.HangUp();  // lets the test end
      }
      connecting.join();
      // On the real clock, Connect must have waited at least the full 500 ms.
      if (c.real_clock) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, kHandshakeTimeout);
      }
      auto conn = connected.get();
      ASSERT_FALSE(conn);
      EXPECT_TRUE(conn.error().Is(zorvik::kTimeout));
      EXPECT_EQ(conn.error().Text(), c.error);
      // The bus's reading ends: the client's end of the socket is closed.
      EXPECT_EQ(bus.Lines().back(), c.waits_after.empty() ? "BEGIN" : c.waits_after);
    }
    EXPECT_EQ(zorvik::testing::OpenDescriptorCount(), fds);
    EXPECT_EQ(testing::ThreadCount(), threads);
  }
}

}  // namespace
}  // namespace ostrand

namespace ostrand {
namespace {

TEST_F(ConnTest, CallContextCancelAndGdbusPeer) {
  auto server = MustConnect(bus_.UnixAddress(), {WithHandler(std::make_shared<TestHandler>([](Conn&, const Message&) {
                              // never answers
                            }))});
  auto client = MustConnect(bus_.UnixAddress());
  // The call's own context is open while it waits. ContextCancel ends it, and the pending call
  // finishes on ch with kCanceled, its method and destination filled in from the proxy.
  auto ch = std::make_shared<CallQueue>(1);
  auto call = client->Object(server->Names()[0], ObjectPath("/x")).Go("com.example.I.Hang", 0, ch);
  EXPECT_FALSE(call->Context().Done());
  call->ContextCancel();
  auto done = ch->PopUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(done);
  ASSERT_TRUE((*done)->err);
  EXPECT_TRUE((*done)->err->Is(zorvik::kCanceled));
  EXPECT_EQ((*done)->method, "com.example.I.Hang");
  EXPECT_EQ((*done)->destination, server->Names()[0]);

  // Another client library reaches the connection's Peer interface.
  zorvik::testing::ChildOptions opts;
  // gdbus calls GetMachineId on the client's unique name, and its output must contain the client's
  // ServerGuid.
  opts.argv = {"gdbus", "call", "--address", bus_.UnixAddress(), "--dest", client->Names()[0], "--object-path", "/",
               "--method", "org.freedesktop.DBus.Peer.GetMachineId"};
  auto res = zorvik::testing::RunChild(opts);
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_NE(res.out.find(client->ServerGuid()), std::string::npos) << res.out;
  client->Close();
  server->Close();
}

TEST_F(ConnTest, EavesdropTakesEveryMessageInsteadOfDispatch) {
  // From Eavesdrop on, every incoming message goes to q instead of being dispatched, the GetId
  // reply included. The call therefore never finishes from a reply, and Close closes q and
  // finishes the call with an error.
  auto c = MustConnect(bus_.UnixAddress());
  auto q = std::make_shared<MessageQueue>(8);
  c->Eavesdrop(q);
  auto ch = std::make_shared<CallQueue>(1);
  c->BusObject().Go("org.freedesktop.DBus.GetId", 0, ch);
  // (The bus's NameAcquired may still come first.)
  auto m = q->PopUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  while (m && (*m)->type == MessageType::kSignal) m = q->PopUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->type, MessageType::kMethodReply);
  // The reply went to the queue, so the call is still waiting; Close ends it and the queue.
  EXPECT_FALSE(ch->TryPop());
  c->Close();
  EXPECT_TRUE(q->Closed());
  auto done = ch->PopUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(done);
  EXPECT_TRUE((*done)->err);
}

}  // namespace
}  // namespace ostrand
