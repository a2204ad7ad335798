// The portal conversation against a stand-in portal on a private bus, the parsing of its stream
// list, and the restore-token file.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ostrand/conn.h"
#include "ostrand/message.h"
#include "ostrand/wire.h"
#include "src/base/env.h"
#include "src/screen/portal.h"
#include "testing/dbus_daemon.h"
#include "testing/log_capture.h"
#include "testing/portal_standin.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::screen {
namespace {

namespace fs = std::filesystem;
using ostrand::Any;
using ostrand::ObjectPath;
using ostrand::Value;
using testing::PortalResults;
using testing::PortalStandin;

// The signatures of an a{sv} option dictionary's entries, "key:sig" in key order.
std::string OptionTypes(const Value& v) {
  // Each value must be a variant to show its signature; a bare value prints as "?".
  const auto* d = v.If<ostrand::Dict>();
  if (d == nullptr) return "not a dictionary";
  std::string out;
  for (const auto& [k, val] : d->entries) {
    const auto* var = val.If<ostrand::Variant>();
    out += (out.empty() ? "" : " ") + k.Get<std::string>() + ":" + (var ? std::string(var->Sig().View()) : "?");
  }
  return out;
}

template <class T>
T Option(const Value& v, const char* key) {
  // Precondition: v is a dictionary holding key, since Find's result is dereferenced without a
  // check.
  const Value* e = v.Get<ostrand::Dict>().Find(Value(std::string(key)));
  return ostrand::Unwrap(*e).Get<T>();
}

// The session object the stand-in made for a CreateSession call.
std::string SessionOf(const PortalStandin::Call& create) {
  // Derives the session path like PortalRequestPath: sender ":1.7" and session token "zorvik2"
  // give "/org/freedesktop/portal/desktop/session/1_7/zorvik2".
  std::string sender = create.sender.substr(1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return "/org/freedesktop/portal/desktop/session/" + sender + "/" +
         Option<std::string>(create.body[0], "session_handle_token");
}

// Whether the connection with this unique name left the bus (it was closed).
bool Gone(ostrand::Conn& watcher, const std::string& unique) {
  // Polls through WaitFor until the bus reports no owner; a failed call or a failed Store counts
  // as still present.
  return testing::WaitFor([&] {
    bool has = true;
    auto call = watcher.BusObject().Call("org.freedesktop.DBus.NameHasOwner", 0, ostrand::MakeBody(unique));
    return !call->err && call->Store(has) && !has;
  });
}

// A value as it arrives from the bus: written into a message and read back.
ostrand::Dict Received(const PortalResults& r) {
  // Encoding and decoding turn the built PortalResults into the variant-wrapped,
  // signature-carrying values ExtractStreams meets on a real bus.
  auto m = ostrand::Message::Signal(ObjectPath("/x"), "a.b", "C");
  EXPECT_TRUE(m.SetBody(ostrand::MakeBody(r)));
  m.SetSerial(1);
  auto enc = m.Encode(ostrand::ByteOrder::kLittle);
  EXPECT_TRUE(enc);
  ostrand::SpanSource src(std::string_view(enc->bytes));
  // No file descriptors accompany the message, since the results carry none.
  auto dec = ostrand::DecodeMessageWithFds(src, {});
  EXPECT_TRUE(dec) << dec.error().Text();
  return dec->body.at(0).Get<ostrand::Dict>();
}

class PortalTest : public ::testing::Test {
 protected:
  // Points the session-bus address at the private daemon so that CreateScreenCast reaches portal_;
  // TearDown restores the old value or unsets it.
  void SetUp() override {
    ASSERT_TRUE(bus_.Running());
    ASSERT_TRUE(portal_.Running());
    old_bus_ = env::Lookup("DBUS_SESSION_BUS_ADDRESS");
    env::Set("DBUS_SESSION_BUS_ADDRESS", bus_.UnixAddress());
    auto c = ostrand::Connect(bus_.UnixAddress());
    ASSERT_TRUE(c);
    // A second connection on the same bus, used only to ask whether the connection under test has
    // gone.
    watcher_ = *c;
  }
  void TearDown() override {
    old_bus_ ? env::Set("DBUS_SESSION_BUS_ADDRESS", *old_bus_) : env::Unset("DBUS_SESSION_BUS_ADDRESS");
    if (watcher_) (void)watcher_->Close();
  }


  // bus_ is declared before portal_ because portal_ is built on it, and members are constructed in
  // declaration order.
  testing::DbusDaemon bus_;
  PortalStandin portal_{bus_};
  std::shared_ptr<ostrand::Conn> watcher_;
  std::optional<std::string> old_bus_;
};

TEST_F(PortalTest, FourCallsInOrderWithTheirTokensOptionsAndResults) {
  auto s = CreateScreenCast("stored-token");
  ASSERT_TRUE(s) << s.error().Text();
  auto calls = portal_.Calls();
  // Exactly four calls: no retries and nothing after OpenPipeWireRemote.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "CreateSession");
  EXPECT_EQ(calls[1].method, "SelectSources");
  EXPECT_EQ(calls[2].method, "Start");
  EXPECT_EQ(calls[3].method, "OpenPipeWireRemote");
  for (const auto& c : calls) {
    // Every call comes from the one private connection CreateScreenCast opened.
    EXPECT_EQ(c.sender, calls[0].sender);
    EXPECT_EQ(c.path, "/org/freedesktop/portal/desktop");
  }
  // Tokens: four in a row from the process-wide counter.
  ASSERT_EQ(calls[0].body.size(), 1u);
  EXPECT_EQ(OptionTypes(calls[0].body[0]), "handle_token:s session_handle_token:s");
  const std::string t1 = Option<std::string>(calls[0].body[0], "handle_token");
  ASSERT_TRUE(t1.starts_with("zorvik"));
  // The checks are anchored on t1's number because earlier tests in the process have already
  // advanced the shared counter.
  const uint64_t n = std::stoull(t1.substr(6));
  EXPECT_EQ(Option<std::string>(calls[0].body[0], "session_handle_token"), fmt::format("zorvik{}", n + 1));

  // The expected handle is t2's request path with "request" replaced by "session".
  const std::string session = PortalRequestPath(calls[0].sender, fmt::format("zorvik{}", n + 1));
  const std::string expect_handle = std::string("/org/freedesktop/portal/desktop/session") +
                                    session.substr(std::string("/org/freedesktop/portal/desktop/request").size());
  EXPECT_EQ(s->handle.String(), expect_handle);

  ASSERT_EQ(calls[1].body.size(), 2u);
  EXPECT_EQ(calls[1].body[0].Get<ObjectPath>().String(), expect_handle);
  // restore_token is present only because a stored token was passed in.
  EXPECT_EQ(OptionTypes(calls[1].body[1]), "handle_token:s multiple:b persist_mode:u restore_token:s types:u");
  EXPECT_EQ(Option<std::string>(calls[1].body[1], "handle_token"), fmt::format("zorvik{}", n + 2));
  EXPECT_EQ(Option<uint32_t>(calls[1].body[1], "types"), 1u);
  EXPECT_EQ(Option<bool>(calls[1].body[1], "multiple"), false);
  EXPECT_EQ(Option<uint32_t>(calls[1].body[1], "persist_mode"), 2u);
  EXPECT_EQ(Option<std::string>(calls[1].body[1], "restore_token"), "stored-token");

  ASSERT_EQ(calls[2].body.size(), 3u);
  EXPECT_EQ(calls[2].body[0].Get<ObjectPath>().String(), expect_handle);
  // Start's parent-window argument goes out empty.
  EXPECT_EQ(calls[2].body[1].Get<std::string>(), "");
  EXPECT_EQ(OptionTypes(calls[2].body[2]), "handle_token:s");
  EXPECT_EQ(Option<std::string>(calls[2].body[2], "handle_token"), fmt::format("zorvik{}", n + 3));

  ASSERT_EQ(calls[3].body.size(), 2u);
  EXPECT_EQ(calls[3].body[0].Get<ObjectPath>().String(), expect_handle);
  // OpenPipeWireRemote receives an empty option dictionary.
  EXPECT_EQ(OptionTypes(calls[3].body[1]), "");

  // The result: the descriptor (a socket), the streams, the new token; the session stays open.
  ASSERT_TRUE(s->pipewire_fd.Valid());
  struct stat st {};
  ASSERT_EQ(::fstat(s->pipewire_fd.Fd(), &st), 0);
  // fstat proves the descriptor is live and refers to a socket.
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(s->streams.size(), 1u);
  // The expected stream is the one portal_'s default Start results carry.
  EXPECT_EQ(s->streams[0], (PortalStream{42, 0, 0, 1920, 1080, true, true}));
  EXPECT_EQ(s->restore_token, "new-token");
  // A successful set-up leaves the session open until Close.
  EXPECT_TRUE(portal_.ClosedSessions().empty());

  // A second set-up continues the counter; closing ends the session and the connection.
  const std::string caller = calls[0].sender;
  s->Close();
  // Close ends exactly this session on the portal side and then drops the connection.
  EXPECT_EQ(portal_.ClosedSessions(), std::vector<std::string>{expect_handle});
  EXPECT_TRUE(Gone(*watcher_, caller));
  auto again = CreateScreenCast("");
  ASSERT_TRUE(again) << again.error().Text();
  // The second set-up's first token follows the first set-up's four, so the counter runs on across
  // sessions.
  EXPECT_EQ(Option<std::string>(portal_.Calls()[5].body[0], "handle_token"), fmt::format("zorvik{}", n + 4));
}

TEST_F(PortalTest, NoStoredTokenSendsNoRestoreTokenAndAMissingNewTokenIsEmpty) {
  PortalResults start = PortalStandin::DefaultStartResults();
  // Removing restore_token from Start's results shows that a missing one leaves s->restore_token
  // empty.
  start.erase("restore_token");
  portal_.Script("Start", {.results = start});
  auto s = CreateScreenCast("");
  ASSERT_TRUE(s) << s.error().Text();
  // An empty stored token means no restore_token key at all in SelectSources.
  EXPECT_EQ(OptionTypes(portal_.Calls()[1].body[1]), "handle_token:s multiple:b persist_mode:u types:u");
  EXPECT_EQ(s->restore_token, "");

  // A token of another type is no token either.
  start["restore_token"] = Any(Value(uint32_t{5}));
  portal_.Script("Start", {.results = start});
  auto t = CreateScreenCast("");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->restore_token, "");
}

TEST_F(PortalTest, EveryFailureClosesWhatWasOpened) {
  struct Case {
    const char* name;
    const char* method;
    PortalStandin::Step step;
    std::optional<PortalStandin::RemoteReply> remote;
    std::string want;
    bool session_closed;
  };
  // session_closed is false only for the CreateSession failures, where no handle exists yet; in
  // every case the connection must be gone.
  const Case cases[] = {
      {"create denied", "CreateSession", {.code = 2}, {}, "CreateSession: portal denied (response=2)", false},
      {"create error", "CreateSession", {.error = "org.freedesktop.DBus.Error.AccessDenied"}, {},
       "CreateSession: scripted", false},
      {"select denied", "SelectSources", {.code = 2}, {}, "SelectSources: portal denied (response=2)", true},
      {"select error", "SelectSources", {.error = "org.freedesktop.DBus.Error.Failed"}, {}, "SelectSources: scripted",
       true},
      {"picker cancelled", "Start", {.code = 1}, {}, "Start: portal denied (response=1)", true},
      {"start error", "Start", {.error = "org.freedesktop.DBus.Error.Failed"}, {}, "Start: scripted", true},
      {"remote error", "", {}, PortalStandin::RemoteReply::kError, "OpenPipeWireRemote: no remote", true},
      {"remote without descriptor", "", {}, PortalStandin::RemoteReply::kNoDescriptor,
       "OpenPipeWireRemote: reply holds no file descriptor", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own bus and portal so that the calls and closed sessions of one case do
    // not show in the next; TearDown restores the address afterwards.
    testing::DbusDaemon bus;
    PortalStandin portal(bus);
    ASSERT_TRUE(portal.Running());
    env::Set("DBUS_SESSION_BUS_ADDRESS", bus.UnixAddress());
    // An empty method means the failure comes from the OpenPipeWireRemote reply chosen below
    // instead.
    if (*c.method != '\0') portal.Script(c.method, c.step);
    if (c.remote) portal.SetRemoteReply(*c.remote);
    auto s = CreateScreenCast("");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want);
    auto calls = portal.Calls();
    ASSERT_FALSE(calls.empty());
    if (c.session_closed) {
      // The one closed session must be the session that the first call created.
      EXPECT_EQ(portal.ClosedSessions(), std::vector<std::string>{SessionOf(calls[0])});
    } else {
      EXPECT_TRUE(portal.ClosedSessions().empty());
    }
    // A fresh watcher on this case's bus, since the fixture's watcher_ sits on bus_.
    auto watcher = ostrand::Connect(bus.UnixAddress());
    ASSERT_TRUE(watcher);
    EXPECT_TRUE(Gone(**watcher, calls[0].sender));
    (void)(*watcher)->Close();
  }
}

TEST_F(PortalTest, APickerOutlastingTheDeadlineFailsAndClosesTheSession) {
  // The deadline leaves the first two requests ample time even on a loaded machine.
  portal_.Script("Start", {.respond = false});
  const auto start = std::chrono::steady_clock::now();
  auto s = CreateScreenCast("", std::chrono::seconds(3));
  ASSERT_FALSE(s);
  // The error keeps its deadline kind through the "Start: " wrapping.
  EXPECT_TRUE(s.error().Is(kDeadlineExceeded)) << s.error().Text();
  EXPECT_EQ(s.error().Text(), "Start: context deadline exceeded");
  // The call may not give up before the deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The session created before the deadline is still closed, and the connection leaves the bus.
  EXPECT_EQ(portal_.ClosedSessions(), std::vector<std::string>{SessionOf(portal_.Calls()[0])});
  EXPECT_TRUE(Gone(*watcher_, portal_.Calls()[0].sender));
}

// Answers on another request path, or from a connection that does not own the portal's name
// (broadcast or addressed to the caller), all deny; none of them may end the wait.
TEST_F(PortalTest, OnlyThePortalsResponseOnThePredictedPathCounts) {
  // Decoys are scripted for the three calls that wait on a Response; OpenPipeWireRemote answers in
  // its reply and has none.
  for (const char* method : {"CreateSession", "SelectSources", "Start"}) {
    portal_.Script(method, {.decoys = true});
  }
  auto s = CreateScreenCast("");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->streams.size(), 1u);

  // Without the real answer, the decoys leave the wait to the deadline.
  portal_.Script("Start", {.respond = false, .decoys = true});
  auto t = CreateScreenCast("", std::chrono::seconds(3));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "Start: context deadline exceeded");
}

TEST_F(PortalTest, SessionHandleIsAPathOrAString) {
  struct Case {
    const char* name;
    std::optional<Value> handle;
    std::string want;  // the handle, or the error
  };
  const Case cases[] = {
      {"path", Value(ObjectPath("/org/freedesktop/portal/desktop/session/x/y")),
       "/org/freedesktop/portal/desktop/session/x/y"},
      {"string", Value(std::string("/org/freedesktop/portal/desktop/session/x/z")),
       "/org/freedesktop/portal/desktop/session/x/z"},
      {"number", Value(uint32_t{5}), "unexpected session_handle type: u"},
      {"list", PortalStandin::ValueOf(std::vector<int32_t>{1, 2}).Get(), "unexpected session_handle type: ai"},
      {"missing", std::nullopt, "unexpected session_handle type: nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortalResults r;
    // The missing case leaves session_handle out of the results entirely.
    if (c.handle) r["session_handle"] = Any(*c.handle);
    portal_.Script("CreateSession", {.results = r});
    // Counting beforehand lets the check below prove that exactly one call, CreateSession, was
    // made before the failure.
    const size_t before = portal_.Calls().size();
    auto s = CreateScreenCast("");
    if (c.want.starts_with("/")) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(s->handle.String(), c.want);
      s->Close();
      // Closing uses the handle in its parsed form, whichever type it arrived as.
      EXPECT_EQ(portal_.ClosedSessions().back(), c.want);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want);
    // Nothing more was called, no session to close; the connection is gone.
    auto calls = portal_.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_TRUE(Gone(*watcher_, calls.back().sender));
  }
}

using Props = PortalResults;
template <class... T>
Any Streams(std::vector<std::tuple<T...>> v) {
  // A vector of tuples becomes a typed array of structures, the shape a streams list normally has.
  return PortalStandin::ValueOf(v);
}
// A two-field structure, the shape in which position and size are sent.
Any Pair(auto a, auto b) { return PortalStandin::ValueOf(std::tuple(a, b)); }

TEST(PortalStreams, ExtractStreamsTable) {
  struct Case {
    const char* name;
    std::optional<Any> streams;
    std::string want;  // the error, or empty
    std::vector<PortalStream> out = {};
  };
  // full describes a monitor left of the origin: position (-1920, 0), size 1920 by 1080.
  const Props full{{"position", Pair(int32_t{-1920}, int32_t{0})}, {"size", Pair(int32_t{1920}, int32_t{1080})}};
  // A negative int32 node passes the type check but fails the range check, a double node is
  // refused by type, and in the second-element case the int64 -3 fails with "index 1: x".
  const Case cases[] = {
      {"missing", std::nullopt, "no streams in portal response"},
      {"text", Any(Value(std::string("x"))), "unexpected streams type: s"},
      {"number", Any(Value(uint32_t{3})), "unexpected streams type: u"},
      {"empty", Streams(std::vector<std::tuple<uint32_t, Props>>{}), "empty streams array"},
      {"one struct, not a list of them", Pair(uint32_t{5}, int32_t{1}),
       "unexpected stream element type at index 0: u"},
      {"list of numbers", PortalStandin::ValueOf(std::vector<int32_t>{5}),
       "unexpected stream element type at index 0: i"},
      {"negative node", Streams(std::vector<std::tuple<int32_t, Props>>{{-1, {}}}),
       "unexpected node_id type at index 0: i"},
      {"text node", Streams(std::vector<std::tuple<std::string, Props>>{{"5", {}}}),
       "unexpected node_id type at index 0: s"},
      {"double node", Streams(std::vector<std::tuple<double, Props>>{{5.0, {}}}),
       "unexpected node_id type at index 0: d"},
      {"second element bad", Streams(std::vector<std::tuple<int64_t, Props>>{{7, {}}, {-3, {}}}),
       "unexpected node_id type at index 1: x"},
      {"u with position and size", Streams(std::vector<std::tuple<uint32_t, Props>>{{42, full}}), "",
       {{42, -1920, 0, 1920, 1080, true, true}}},
      {"t, i, x and no properties",
       PortalStandin::ValueOf(std::vector<std::tuple<uint64_t>>{{uint64_t{9}}}), "", {{9}}},
      {"i node", Streams(std::vector<std::tuple<int32_t, Props>>{{3, {}}, {0, {}}}), "", {{3}, {0}}},
      {"size with a zero is read but not usable",
       Streams(std::vector<std::tuple<uint32_t, Props>>{{1, {{"size", Pair(int32_t{0}, int32_t{1080})}}}}), "",
       {{1, 0, 0, 0, 1080, false, false}}},
      {"pairs as arrays and as doubles (truncated)",
       Streams(std::vector<std::tuple<uint32_t, Props>>{
           {1,
            {{"position", Pair(1.9, -2.7)},
             {"size", PortalStandin::ValueOf(std::vector<uint32_t>{800, 600, 1})}}}}),
       "", {{1, 1, -2, 800, 600, true, true}}},
      {"unreadable pairs are left alone",
       Streams(std::vector<std::tuple<uint32_t, Props>>{
           {1,
            {{"position", PortalStandin::ValueOf(std::vector<std::string>{"1", "2"})},
             {"size", PortalStandin::ValueOf(std::vector<int32_t>{5})}}}}),
       "", {{1}}},
      {"order kept", Streams(std::vector<std::tuple<uint32_t, Props>>{{8, {}}, {4, full}}), "",
       {{8}, {4, -1920, 0, 1920, 1080, true, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An unrelated entry keeps the dictionary non-empty, so a missing streams key is tested next
    // to other keys.
    Props r{{"other", Any(Value(uint32_t{1}))}};
    if (c.streams) r["streams"] = *c.streams;
    // Received sends the results through the wire format first, so the parser sees values shaped
    // as on the bus.
    auto got = ExtractStreams(Received(r));
    if (!c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.out);
  }
}

// An empty structure cannot travel on the bus; a list value built by hand stands for it.
TEST(PortalStreams, AnEmptyTupleIsTooShort) {
  // Built by hand because a structure with no fields cannot be encoded; key signature s and value
  // signature v let Lookup find the entry.
  ostrand::Dict d;
  d.key = ostrand::Signature::Trusted("s");
  d.value = ostrand::Signature::Trusted("v");
  ostrand::List streams;
  streams.items.push_back(Value(ostrand::List{}));
  d.Set(Value(std::string("streams")), Value(std::move(streams)));
  auto got = ExtractStreams(d);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "stream tuple at index 0 is too short");
}

TEST(PortalStreams, RequestPath) {
  EXPECT_EQ(PortalRequestPath(":1.42", "zorvik3"), "/org/freedesktop/portal/desktop/request/1_42/zorvik3");
  // Every dot of a multi-part name becomes an underscore, not only the first.
  EXPECT_EQ(PortalRequestPath(":12.3.4", "zorvik10"), "/org/freedesktop/portal/desktop/request/12_3_4/zorvik10");
}

class RestoreTokenTest : public ::testing::Test {
 protected:
  testing::ScopedHome home_;
  fs::path File() const { return home_.ConfigDir() / "portal-restore-token"; }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Only permission bits are compared; 07777 masks off the file type.
    return st.st_mode & 07777;
  }
};

TEST_F(RestoreTokenTest, SaveLoadClear) {
  EXPECT_EQ(PortalTokenPath(), File());
  EXPECT_EQ(LoadRestoreToken(), "");
  // Saving an empty token creates nothing.
  SaveRestoreToken("");
  EXPECT_FALSE(fs::exists(File()));

  SaveRestoreToken("tok-1");
  EXPECT_EQ(testing::ReadFile(File()), "tok-1\n");
  EXPECT_EQ(Mode(File()), 0600u);
  EXPECT_EQ(Mode(home_.ConfigDir()), 0700u);
  EXPECT_EQ(LoadRestoreToken(), "tok-1");
  // No temporary file remains after the durable replace.
  EXPECT_FALSE(fs::exists(File().string() + ".tmp"));

  // An empty token leaves the stored one.
  SaveRestoreToken("");
  EXPECT_EQ(LoadRestoreToken(), "tok-1");

  // Surrounding spaces, tabs, carriage returns and newlines are all trimmed on load.
  testing::WriteFile(File(), " \t spaced \r\n\n");
  EXPECT_EQ(LoadRestoreToken(), "spaced");

  ClearRestoreToken();
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(LoadRestoreToken(), "");
  testing::LogCapture logs(log::Level::kDebug);
  ClearRestoreToken();  // already gone: fine, and quiet
  EXPECT_EQ(logs.Count("screen: failed to remove portal restore token"), 0u) << logs.Dump();
}

TEST_F(RestoreTokenTest, AnExistingWiderFileAndDirectoryKeepTheTokenPrivate) {
  fs::create_directories(home_.ConfigDir());
  testing::WriteFile(File(), "old\n");
  // The old file is widened to 0644 and a leftover .tmp is made 0666; the saved file must still
  // end at 0600 and the .tmp must be gone.
  ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
  testing::WriteFile(File().string() + ".tmp", "left over");
  ASSERT_EQ(::chmod((File().string() + ".tmp").c_str(), 0666), 0);
  SaveRestoreToken("new");
  EXPECT_EQ(testing::ReadFile(File()), "new\n");
  EXPECT_EQ(Mode(File()), 0600u);
  EXPECT_FALSE(fs::exists(File().string() + ".tmp"));
}

TEST_F(RestoreTokenTest, FailuresAreWarnedAndTheTokenIsNeverLogged) {
  // A marker that must appear in no captured log line.
  const std::string marker = "MARKER-5f1c0e";
  testing::LogCapture logs(log::Level::kDebug);
  SaveRestoreToken(marker);
  EXPECT_EQ(LoadRestoreToken(), marker);
  EXPECT_EQ(logs.Count("screen: saved portal restore token"), 1u);
  EXPECT_EQ(logs.Count("screen: loaded portal restore token"), 1u);

  // A directory where the file should be: neither save nor remove can succeed.
  ClearRestoreToken();
  // A non-empty directory at the file's path makes both the removal and the replace fail.
  fs::create_directories(File() / "inside");
  SaveRestoreToken(marker);
  ClearRestoreToken();
  // Loading the directory also gives an empty token.
  EXPECT_EQ(LoadRestoreToken(), "");
  auto save = logs.Find("screen: failed to save portal restore token");
  ASSERT_TRUE(save) << logs.Dump();
  EXPECT_TRUE(save->Attr("error").has_value());
  auto remove = logs.Find("screen: failed to remove portal restore token");
  ASSERT_TRUE(remove) << logs.Dump();
  // The removal warning names the path, not the token.
  EXPECT_NE(remove->Attr("error")->find("portal-restore-token"), std::string::npos);
  // Capture runs at debug level, so even debug lines are searched for the marker.
  EXPECT_EQ(logs.Dump().find(marker), std::string::npos) << logs.Dump();
}

TEST_F(RestoreTokenTest, NothingWithoutAHomeDirectory) {
  SaveRestoreToken("tok");
  ASSERT_TRUE(fs::exists(File()));
  // Without HOME, PortalTokenPath is empty, so load, save and clear all do nothing and the file
  // written earlier keeps its content.
  env::Unset("HOME");
  EXPECT_EQ(PortalTokenPath(), fs::path());
  EXPECT_EQ(LoadRestoreToken(), "");
  SaveRestoreToken("other");
  ClearRestoreToken();
  EXPECT_EQ(testing::ReadFile(File()), "tok\n");
}

}  // namespace
}  // namespace zorvik::screen
