/*
 * Tests transports and authentication over them. It covers address errors, connect errors naming
 * the target, and every listen address of a test daemon through authentication. It also covers
 * IPv6 literals with TCP families, and a SASL exchange table played against FakeSaslServer over a
 * Unix transport. The table cases check the exact lines the client sent, that the null byte
 * arrived, and how descriptor passing was negotiated.
 */
#include "ostrand/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ostrand/address.h"
#include "ostrand/auth.h"
#include "ostrand/sasl_testing.h"
#include "testing/dbus_daemon.h"
#include "testing/temp_dir.h"

namespace ostrand {
namespace {

using testing::FakeSaslServer;
using zorvik::testing::DbusDaemon;

// Each malformed address must fail with exactly this text. The "%zz" row shows that a value with a
// bad escape counts as unset, and the empty address still produces one entry.
TEST(GetTransport, AddressErrors) {
  struct Case {
    std::string address, error;
  } cases[] = {
      {"", "dbus: invalid bus address (no transport)"},
      {"nocolon", "dbus: invalid bus address (no transport)"},
      {"autolaunch:scope=x", "dbus: invalid bus address (invalid or unsupported transport)"},
      {"unix:guid=1", "dbus: invalid address (neither path nor abstract set)"},
      {"unix:path=%zz", "dbus: invalid address (neither path nor abstract set)"},
      {"unix:path=/a,abstract=b", "dbus: invalid address (both path and abstract set)"},
      {"tcp:host=127.0.0.1", "dbus: unsupported address (must set host and port)"},
      {"tcp:port=1", "dbus: unsupported address (must set host and port)"},
      {"tcp:host=127.0.0.1,port=1,family=ipx", "dbus: invalid tcp family (must be ipv4 or ipv6)"},
      {"nonce-tcp:host=127.0.0.1,port=1", "dbus: unsupported address (must set host, port and noncefile)"},
      {"nonce-tcp:host=127.0.0.1,port=1,noncefile=/n,family=x", "dbus: invalid tcp family (must be ipv4 or ipv6)"},
      // The error of the last entry is the one reported.
      {"unix:guid=1;bogus:x=1", "dbus: invalid bus address (invalid or unsupported transport)"},
  };
  for (const auto& c : cases) {
    auto t = GetTransport(c.address);
    // A transport must never be returned for these, so the error text can be read from the result.
    ASSERT_FALSE(t) << c.address;
    EXPECT_EQ(t.error().Text(), c.error) << c.address;
  }
}

// A failed connect keeps its errno and names the path through the dial prefix.
TEST(GetTransport, ConnectErrorsNameTheTarget) {
  zorvik::testing::TempDir dir;
  auto t = GetTransport("unix:path=" + (dir / "none").string());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Errno(), ENOENT);
  EXPECT_NE(t.error().Text().find((dir / "none").string()), std::string::npos);
}

// Each test gets its own running daemon, reachable through several listen kinds.
class DaemonTransportTest : public ::testing::Test {
 protected:
  DbusDaemon bus_;
};

// Every listen kind must connect and authenticate. Descriptor passing is agreed only on the Unix
// kinds, and the transport's own flag must agree with the authentication result.
TEST_F(DaemonTransportTest, EveryListenAddressAuthenticates) {
  ASSERT_TRUE(bus_.Running());
  struct Case {
    std::string kind;
    bool fds;
  } cases[] = {{"unix:path", true}, {"unix:abstract", true}, {"tcp", false}, {"nonce-tcp", false}};
  for (const auto& c : cases) {
    std::string addr = bus_.AddressOf(c.kind);
    ASSERT_FALSE(addr.empty()) << c.kind;
    auto t = GetTransport(addr);
    ASSERT_TRUE(t) << addr << ": " << t.error().Text();
    auto out = Authenticate(**t, {});
    ASSERT_TRUE(out) << addr << ": " << out.error().Text();
    // The GUID the server reports must match the guid key of the address that was used.
    EXPECT_EQ(out->uuid, GetKey(addr.substr(addr.find(':') + 1), "guid")) << addr;
    EXPECT_EQ(out->unix_fd, c.fds) << addr;
    EXPECT_EQ((*t)->UnixFdsEnabled(), c.fds);
  }
}

// An unknown transport in the first entry must not stop the second from being tried.
TEST_F(DaemonTransportTest, UnsupportedFirstEntryFallsThroughToTheNext) {
  auto t = GetTransport("bogus:x=1;" + bus_.UnixAddress());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE(Authenticate(**t, {}));
}

// Connecting with the wrong nonce still succeeds because the client only sends the file's content;
// authentication is what fails. A missing nonce file fails before any transport is returned, with
// ENOENT.
TEST_F(DaemonTransportTest, WrongNonceIsRefused) {
  std::string addr = bus_.AddressOf("nonce-tcp");
  std::string kv = addr.substr(addr.find(':') + 1);
  std::string real = GetKey(kv, "noncefile");
  auto wrong = bus_.Dir() / "wrong-nonce";
  zorvik::testing::WriteFile(wrong, std::string(16, 'x'));
  std::string bad = "nonce-tcp:host=" + GetKey(kv, "host") + ",port=" + GetKey(kv, "port") +
                    ",noncefile=" + EscapeBusAddressValue(wrong.string());
  auto t = GetTransport(bad);
  ASSERT_TRUE(t) << t.error().Text();  // the nonce is only judged by the server
  EXPECT_FALSE(Authenticate(**t, {}));

  auto missing = GetTransport("nonce-tcp:host=" + GetKey(kv, "host") + ",port=" + GetKey(kv, "port") +
                              ",noncefile=" + EscapeBusAddressValue((bus_.Dir() / "absent").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  ASSERT_FALSE(real.empty());
}

// Binds an ephemeral port on ::1 (port 0 from the zeroed address) and dials it with no family,
// with ipv6 and with ipv4.
TEST(TcpTransport, Ipv6LiteralAndFamilies) {
  int ls = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(ls);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  ASSERT_EQ(listen(ls, 4), 0);
  socklen_t len = sizeof(sa);
  // getsockname reports the port the kernel chose.
  getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string port = std::to_string(ntohs(sa.sin6_port));
  auto t = GetTransport("tcp:host=::1,port=" + port);
  EXPECT_TRUE(t) << (t ? "" : t.error().Text());
  auto t6 = GetTransport("tcp:host=::1,port=" + port + ",family=ipv6");
  EXPECT_TRUE(t6);
  // An IPv6 literal has no IPv4 form.
  auto t4 = GetTransport("tcp:host=::1,port=" + port + ",family=ipv4");
  EXPECT_FALSE(t4);
  if (!t4) {
    // The failure text must name the bracketed target built by DialTcp.
    EXPECT_NE(t4.error().Text().find("[::1]:" + port), std::string::npos) << t4.error().Text();
  }
  close(ls);
}

// A mechanism that starts with "continue" and answers challenges as told.
class ScriptedMech : public Auth {
 public:
  ScriptedMech(AuthStatus first, std::string resp, AuthStatus status)
      : first_(first), resp_(std::move(resp)), status_(status) {}
  std::tuple<std::string, std::string, AuthStatus> FirstData() override { return {"TEST", "", first_}; }
  std::pair<std::string, AuthStatus> HandleData(std::string_view c) override {
    challenges.emplace_back(c);
    return {resp_, status_};
  }
  std::vector<std::string> challenges;

 private:
  AuthStatus first_;
  std::string resp_;
  AuthStatus status_;
};

// replies are the lines the fake server sends in order. client_lines are the lines it must have
// received. error is the exact failure text expected.
struct SaslCase {
  std::string name;
  std::shared_ptr<Auth> mech;  // nullptr: the default EXTERNAL
  std::vector<std::string> replies;
  std::vector<std::string> client_lines;
  std::string error;  // "" when accepted
  bool unix_fd = false;
};

TEST(Sasl, ExchangeTable) {
  // Each scripted mechanism starts with continue and answers every challenge with resp and status
  // s.
  auto test_mech = [](AuthStatus s, std::string resp = "") {
    return std::make_shared<ScriptedMech>(kAuthContinue, std::move(resp), s);
  };
  const std::string kFailed = "dbus: authentication failed";
  const std::string kProto = "dbus: authentication protocol error";
  std::vector<SaslCase> cases = {
      {"rejected without mechanisms", nullptr, {"REJECTED"}, {"AUTH"}, kProto},
      {"first answer not REJECTED", nullptr, {"OK 1234"}, {"AUTH"}, kProto},
      {"no common mechanism", nullptr, {"REJECTED KERBEROS DBUS_COOKIE_SHA1"}, {"AUTH"}, kFailed},
      {"external OK at once, fds agreed", nullptr,
       {"REJECTED EXTERNAL", "OK abcd", "AGREE_UNIX_FD"},
       {"AUTH", "AUTH EXTERNAL", "NEGOTIATE_UNIX_FD", "BEGIN"}, "", true},
      {"external answers DATA with DATA alone", nullptr,
       {"REJECTED EXTERNAL", "DATA", "OK abcd", "ERROR"},
       {"AUTH", "AUTH EXTERNAL", "DATA", "NEGOTIATE_UNIX_FD", "BEGIN"}, "", false},
      {"fd negotiation answered with junk", nullptr,
       {"REJECTED EXTERNAL", "OK abcd", "WHAT"}, {"AUTH", "AUTH EXTERNAL", "NEGOTIATE_UNIX_FD"}, kProto},
      {"waiting for OK: ERROR cancels, REJECTED", nullptr,
       {"REJECTED EXTERNAL", "ERROR", "REJECTED EXTERNAL"}, {"AUTH", "AUTH EXTERNAL", "CANCEL"}, kFailed},
      {"waiting for OK: OK without GUID cancels, junk then", nullptr,
       {"REJECTED EXTERNAL", "OK", "FOO"}, {"AUTH", "AUTH EXTERNAL", "CANCEL"}, kProto},
      {"waiting for OK: unknown command gets ERROR", nullptr,
       {"REJECTED EXTERNAL", "FOO", "OK abcd", "ERROR"},
       {"AUTH", "AUTH EXTERNAL", "ERROR", "NEGOTIATE_UNIX_FD", "BEGIN"}, ""},
      {"waiting for OK: REJECTED", nullptr, {"REJECTED EXTERNAL", "REJECTED EXTERNAL"}, {"AUTH", "AUTH EXTERNAL"}, kFailed},
      {"waiting for data: challenge answered, then OK", test_mech(kAuthOk, "resp"),
       {"REJECTED TEST", "DATA chal", "OK abcd", "ERROR"},
       {"AUTH", "AUTH TEST", "DATA resp", "NEGOTIATE_UNIX_FD", "BEGIN"}, ""},
      {"waiting for data: continue stays", test_mech(kAuthContinue, "more"),
       {"REJECTED TEST", "DATA a", "DATA b", "ERROR", "REJECTED"},
       {"AUTH", "AUTH TEST", "DATA more", "DATA more", "CANCEL"}, kFailed},
      {"waiting for data: mechanism error", test_mech(kAuthError),
       {"REJECTED TEST", "DATA a", "REJECTED"}, {"AUTH", "AUTH TEST", "ERROR"}, kFailed},
      {"waiting for data: DATA without or with two arguments", test_mech(kAuthOk),
       {"REJECTED TEST", "DATA", "DATA a b", "REJECTED"}, {"AUTH", "AUTH TEST", "ERROR", "ERROR"}, kFailed},
      {"waiting for data: OK accepted", test_mech(kAuthOk),
       {"REJECTED TEST", "OK g", "ERROR"}, {"AUTH", "AUTH TEST", "NEGOTIATE_UNIX_FD", "BEGIN"}, ""},
      {"waiting for data: bad OK, then not REJECTED", test_mech(kAuthOk),
       {"REJECTED TEST", "OK", "DATA"}, {"AUTH", "AUTH TEST", "CANCEL"}, kProto},
      {"waiting for data: unknown command", test_mech(kAuthOk),
       {"REJECTED TEST", "HUH", "REJECTED"}, {"AUTH", "AUTH TEST", "ERROR"}, kFailed},
      {"waiting for data: ERROR cancels", test_mech(kAuthOk),
       {"REJECTED TEST", "ERROR", "REJECTED"}, {"AUTH", "AUTH TEST", "CANCEL"}, kFailed},
      {"second server mechanism after a rejection", nullptr,
       {"REJECTED TEST EXTERNAL", "REJECTED", "OK ffff", "ERROR"},
       {"AUTH", "AUTH TEST", "AUTH EXTERNAL", "NEGOTIATE_UNIX_FD", "BEGIN"}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSaslServer server(c.replies);
    auto t = NewUnixTransport(server.TakeClientFd());
    std::vector<std::shared_ptr<Auth>> mechs;
    if (c.mech) mechs.push_back(c.mech);
    // This case needs two client mechanisms, EXTERNAL first, but a table row holds only one.
    if (c.name == "second server mechanism after a rejection") {
      mechs = {AuthExternal("0"), std::make_shared<ScriptedMech>(kAuthContinue, "", kAuthOk)};
    }
    auto out = Authenticate(*t, mechs);
    // Ends the socket in both directions so the server sees the end of the stream before its
    // recorded lines are compared.
    t->Shutdown();
    EXPECT_EQ(server.Lines(), c.client_lines);
    // Every case, including failures, must begin with the null byte.
    EXPECT_TRUE(server.GotNullByte());
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_EQ(out->unix_fd, c.unix_fd);
      EXPECT_EQ(t->UnixFdsEnabled(), c.unix_fd);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace ostrand
