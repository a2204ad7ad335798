// File descriptors over the bus, and what the read loop does with bad input from a peer (a fake
// server on a socket pair stands in where no daemon would send such bytes).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "ostrand/conn.h"
#include "ostrand/conn_testing.h"
#include "testing/child_process.h"

namespace ostrand {
namespace {

using testing::Eventually;
using testing::MustConnect;
using testing::SenderOf;
using testing::TestHandler;
using zorvik::testing::DbusDaemon;

size_t OpenFds() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(FdPassing, PipeEndBetweenTwoConnections) {
  DbusDaemon bus;
  auto handler = std::make_shared<TestHandler>([](Conn& conn, const Message& m) {
    ASSERT_EQ(m.body.size(), 1u);
    const UnixFd* fd = m.body[0].If<UnixFd>();
    ASSERT_NE(fd, nullptr);
    ASSERT_TRUE(fd->Valid());
    EXPECT_EQ(write(fd->Fd(), "over the bus", 12), 12);
    conn.SendReply(SenderOf(m), m.Serial(), {});
  });
  auto server = MustConnect(bus.UnixAddress(), {WithHandler(handler)});
  auto client = MustConnect(bus.UnixAddress());
  ASSERT_TRUE(client->SupportsUnixFds());
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  auto call = client->Object(server->Names()[0], ObjectPath("/fd"))
                  .Call("com.example.Fd.Take", 0, {Value(UnixFd::Borrow(p[1]))});
  ASSERT_FALSE(call->err) << call->err->Text();
  close(p[1]);
  EXPECT_EQ(ReadAll(p[0]), "over the bus");
  close(p[0]);
  client->Close();
  server->Close();
}

TEST(FdPassing, PythonDbusExchangesOneWithTheClient) {
  DbusDaemon bus;
  int back[2];
  ASSERT_EQ(pipe2(back, O_CLOEXEC), 0);
  ASSERT_EQ(write(back[1], "from the server", 15), 15);
  close(back[1]);
  auto handler = std::make_shared<TestHandler>([&](Conn& conn, const Message& m) {
    const UnixFd* fd = m.body.empty() ? nullptr : m.body[0].If<UnixFd>();
    if (fd == nullptr) {
      conn.SendError(NewError("com.example.Error.NoFd", {Value("no descriptor")}), SenderOf(m), m.Serial());
      return;
    }
    EXPECT_EQ(write(fd->Fd(), "from ostrand", 12), 12);
    conn.SendReply(SenderOf(m), m.Serial(), {Value(UnixFd::Borrow(back[0]))});
  });
  auto server = MustConnect(bus.UnixAddress(), {WithHandler(handler)});
  std::string script =
      "import dbus, os, sys\n"
      "bus = dbus.bus.BusConnection(sys.argv[1])\n"
      "r, w = os.pipe()\n"
      "obj = bus.get_object(sys.argv[2], '/fd', introspect=False)\n"
      "got = obj.get_dbus_method('Take', 'com.example.Fd')(dbus.types.UnixFd(w))\n"
      "os.close(w)\n"
      "print(os.read(r, 100).decode())\n"
      "fd = got.take()\n"
      "print(os.read(fd, 100).decode())\n";
  zorvik::testing::ChildOptions opts;
  opts.argv = {"/usr/bin/python3", "-c", script, bus.UnixAddress(), server->Names()[0]};
  auto res = zorvik::testing::RunChild(opts);
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, "from ostrand\nfrom the server\n");
  close(back[0]);
  server->Close();
}

// The far end of a socket pair that authenticates the client (agreeing to descriptor passing or
// not) and then sends whatever bytes and descriptors a test gives it.
class FakeBus {
 public:
  explicit FakeBus(bool agree_fds) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd_ = sv[1];
    client_fd_ = sv[0];
    auth_ = std::thread([this, agree_fds] {
      std::string buf;
      char tmp[256];
      for (;;) {
        ssize_t n = read(fd_, tmp, sizeof(tmp));
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find("\r\n")) != std::string::npos) {
          std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 2);
          if (!line.empty() && line[0] == '\0') line.erase(0, 1);
          std::string reply;
          if (line == "AUTH") reply = "REJECTED EXTERNAL";
          if (line == "AUTH EXTERNAL") reply = "OK 0123456789abcdef0123456789abcdef";
          if (line == "NEGOTIATE_UNIX_FD") reply = agree_fds ? "AGREE_UNIX_FD" : "ERROR";
          if (line == "BEGIN") return;
          reply += "\r\n";
          (void)!write(fd_, reply.data(), reply.size());
        }
      }
    });
  }
  ~FakeBus() {
    if (auth_.joinable()) auth_.join();
    close(fd_);
  }
  std::shared_ptr<Conn> Connect(std::vector<ConnOption> opts = {}) {
    auto c = Conn::FromTransport(NewUnixTransport(client_fd_), std::move(opts));
    EXPECT_TRUE(c);
    auto st = (*c)->Auth();
    EXPECT_TRUE(st) << st.error().Text();
    auth_.join();
    return *c;
  }
  void Send(std::string_view bytes, const std::vector<int>& fds = {}) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(sendmsg(fd_, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Reads one message the client wrote (enough for the small ones of these tests).
  std::string ReadSome() {
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1, client_fd_ = -1;
  std::thread auth_;

 public:
  int Fd() const { return fd_; }
};

std::string SignalBytes(uint32_t n, std::optional<uint32_t> fd_count = std::nullopt, std::vector<Value> extra = {}) {
  Message m = Message::Signal(ObjectPath("/fake"), "com.example.Fake", "Tick");
  m.SetSerial(n);
  std::vector<Value> body = {Value(n)};
  for (auto& v : extra) body.push_back(v);
  EXPECT_TRUE(m.SetBody(body));
  if (fd_count) m.headers.Set(HeaderField::kUnixFds, MakeVariant(*fd_count));
  auto enc = m.Encode(ByteOrder::kLittle);
  EXPECT_TRUE(enc) << enc.error().Text();
  return enc->bytes;
}

uint32_t NextTick(SignalQueue& q) {
  auto s = q.PopUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!s) return 0;
  return (*s)->body[0].Get<uint32_t>();
}

TEST(ReadLoop, RefusedMessagesCloseTheirDescriptorsAndTheConnectionStays) {
  FakeBus fake(true);
  auto conn = fake.Connect();
  auto q = std::make_shared<SignalQueue>(16);
  conn->Signal(q);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  size_t baseline = OpenFds();

  // More descriptors than announced: the message is delivered with one, the others are closed.
  fake.Send(SignalBytes(1, 1, {Value(UnixFdIndex{0})}), {p[0], p[1], p[1]});
  {
    auto s = q->PopUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(s);
    const UnixFd* fd = (*s)->body[1].If<UnixFd>();
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(OpenFds(), baseline + 1);  // the one the signal holds
  }
  EXPECT_TRUE(Eventually([&] { return OpenFds() == baseline; }));

  // An index past the descriptors: "invalid index for unix fd", dropped with its descriptor.
  fake.Send(SignalBytes(2, 1, {Value(UnixFdIndex{5})}), {p[0]});
  // Descriptors that were never announced.
  fake.Send(SignalBytes(3), {p[0], p[1]});
  EXPECT_EQ(NextTick(*q), 3u);
  // A message that breaks a rule once read whole (flags 8): dropped, descriptor closed.
  std::string bad = SignalBytes(4, 1, {Value(UnixFdIndex{0})});
  bad[2] = 8;
  fake.Send(bad, {p[1]});
  fake.Send(SignalBytes(5));
  EXPECT_EQ(NextTick(*q), 5u);
  EXPECT_TRUE(Eventually([&] { return OpenFds() == baseline; })) << OpenFds() << " vs " << baseline;
  EXPECT_TRUE(conn->Connected());
  conn->Close();
  close(p[0]);
  close(p[1]);
}

TEST(ReadLoop, FramingErrorsEndTheConnection) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::string too_long = SignalBytes(1);
  too_long[4] = too_long[5] = too_long[6] = static_cast<char>(0xff);
  too_long[7] = static_cast<char>(0x0f);  // a body of nearly 256 MiB
  std::string wrong_order = SignalBytes(1);
  wrong_order[0] = 'x';
  for (const auto& c : {Case{"message is too long", too_long}, Case{"invalid byte order", wrong_order}}) {
    SCOPED_TRACE(c.name);
    FakeBus fake(true);
    auto conn = fake.Connect();
    auto q = std::make_shared<SignalQueue>(16);
    conn->Signal(q);
    fake.Send(c.bytes);
    // Whatever follows is not read as a message: the connection has ended (the send itself may
    // already fail).
    std::string next = SignalBytes(2);
    (void)!send(fake.Fd(), next.data(), next.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(Eventually([&] { return !conn->Connected(); }));
    EXPECT_TRUE(q->Closed());
    conn->Close();
  }
}

TEST(ReadLoop, DescriptorsWithoutAgreedPassing) {
  FakeBus fake(false);
  auto conn = fake.Connect();
  EXPECT_FALSE(conn->SupportsUnixFds());
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // Sending: refused before anything is written.
  auto call = conn->Object("com.example.X", ObjectPath("/x"))
                  .Call("com.example.I.M", 0, {Value(UnixFd::Borrow(p[1]))});
  ASSERT_TRUE(call->err);
  EXPECT_EQ(call->err->Text(), "dbus: unix fd passing not enabled");
  // Receiving: a message announcing descriptors ends the connection.
  size_t baseline = OpenFds();
  fake.Send(SignalBytes(1, 1, {Value(UnixFdIndex{0})}), {p[0]});
  EXPECT_TRUE(Eventually([&] { return !conn->Connected(); }));
  conn->Close();
  EXPECT_LE(OpenFds(), baseline);
  close(p[0]);
  close(p[1]);
}

TEST(ReadLoop, PendingCallsEndWithTheReadErrorWhenThePeerHangsUp) {
  auto fake = std::make_unique<FakeBus>(true);
  auto conn = fake->Connect();
  auto ch = std::make_shared<CallQueue>(1);
  conn->Object("com.example.X", ObjectPath("/x")).Go("com.example.I.M", 0, ch);
  fake->ReadSome();
  fake.reset();  // hangs up
  auto done = ch->PopUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(done);
  ASSERT_TRUE((*done)->err);
  EXPECT_TRUE((*done)->err->Is(zorvik::kEof)) << (*done)->err->Text();
  EXPECT_NE((*done)->response_sequence, kNoSequence);
  auto a = conn->Close();
  auto b = conn->Close();
  EXPECT_EQ(a.has_value(), b.has_value());
}

TEST(ReadLoop, ABadReplyOfOurOwnBecomesAnErrorReply) {
  FakeBus fake(true);
  auto conn = fake.Connect();
  // A reply whose body cannot be written (an invalid object path).
  Message r = Message::Reply(7);
  r.headers.Set(HeaderField::kDestination, MakeVariant(std::string(":1.9")));
  r.body = {Value(ObjectPath("not/a/path"))};
  r.headers.Set(HeaderField::kSignature, MakeVariant(Signature::Trusted("o")));
  auto st = conn->SendMessageAndIfClosed(r, nullptr);
  EXPECT_FALSE(st);
  std::string sent = fake.ReadSome();
  auto msg = DecodeMessageBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()), {});
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ(msg->type, MessageType::kError);
  EXPECT_EQ(*msg->headers.String(HeaderField::kErrorName), "org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(*msg->headers.String(HeaderField::kDestination), ":1.9");
  EXPECT_EQ(msg->headers.Uint32(HeaderField::kReplySerial), 7u);
  ASSERT_EQ(msg->body.size(), 1u);
  EXPECT_TRUE(msg->body[0].Get<std::string>().starts_with("destination tried to respond with invalid message ("))
      << msg->body[0].Get<std::string>();
  conn->Close();
}

// Connections whose peers hang up while the process exits, each from an exit handler of its own.
// The handlers are registered before the process first closes a connection on its read loop, so
// they run after the exit handlers of whatever that close set up. The first close at exit finds
// the process-wide joiner stopped and keeps its read loop for the end of the process; the second
// comes after the exit handlers of that store too, and must still find it usable (a store torn
// down by then would be written after its memory was freed: AddressSanitizer reports it, other
// builds may corrupt the heap silently) and still have its read loop joined (ThreadSanitizer
// reports a thread that ended unjoined when the process ends).
struct ExitTimeHangUp {
  std::unique_ptr<FakeBus> fake;
  std::shared_ptr<Conn> conn;
  // The connection once closed: the read loop holds it until its thread's function returns.
  std::weak_ptr<Conn> closed;
};
ExitTimeHangUp* exit_hang_up_first = nullptr;
ExitTimeHangUp* exit_hang_up_second = nullptr;

// Hangs up the peer and waits until the read loop has seen it and finished closing the
// connection on its own thread; ends the process with `failure` when that does not happen.
void HangUpAndAwaitTheReadLoopsClose(ExitTimeHangUp& h, int failure) {
  h.fake.reset();
  if (!h.conn->Context().WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(60))) {
    std::_Exit(failure);
  }
  // The read loop began the close (nothing else closes this connection): this waits for its end.
  (void)h.conn->Close();
  h.closed = h.conn;
  h.conn.reset();
}

// Runs last: waits until both read loops' functions have returned, so that a thread left unjoined
// has ended by the time the process does.
void AwaitTheExitTimeReadLoops() {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!exit_hang_up_first->closed.expired() || !exit_hang_up_second->closed.expired()) {
    if (std::chrono::steady_clock::now() > end) std::_Exit(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Sets up the connections above and exits.
[[noreturn]] void ExitWhileTwoPeersHangUp() {
  std::atexit(AwaitTheExitTimeReadLoops);
  std::atexit([] { HangUpAndAwaitTheReadLoopsClose(*exit_hang_up_second, 20); });
  std::atexit([] { HangUpAndAwaitTheReadLoopsClose(*exit_hang_up_first, 10); });
  // One connection closed on its read loop before exit starts.
  ExitTimeHangUp before{std::make_unique<FakeBus>(true), nullptr, {}};
  before.conn = before.fake->Connect();
  HangUpAndAwaitTheReadLoopsClose(before, 30);
  exit_hang_up_first = new ExitTimeHangUp{std::make_unique<FakeBus>(true), nullptr, {}};
  exit_hang_up_first->conn = exit_hang_up_first->fake->Connect();
  exit_hang_up_second = new ExitTimeHangUp{std::make_unique<FakeBus>(true), nullptr, {}};
  exit_hang_up_second->conn = exit_hang_up_second->fake->Connect();
  if (!exit_hang_up_first->conn->Connected() || !exit_hang_up_second->conn->Connected()) std::_Exit(40);
  std::exit(0);
}

TEST(ReadLoop, PeersHangingUpWhileTheProcessExitsEndTheirConnectionsCleanly) {
  // A fresh process, so that its exit handlers come before anything the connections set up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWhileTwoPeersHangUp(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrand
