/*
 * Tests the claim on real files and sockets in temporary directories. It covers Acquire's record,
 * modes and refusals, ReadHolder's parsing, the serving thread's replies, Ask against a scripted
 * holder and a real Lock, and AwaitRelease's missing-file error. Raw helpers speak the one-line
 * protocol directly, so they can send malformed requests that Exchange never produces. ServingTest
 * holds a listening Lock whose show callback counts calls, on a ManualClock, so deadlines pass
 * only when a test advances it. Descriptor checks read /proc/self/fd to confirm close-on-exec.
 */
#include "src/singleinstance/singleinstance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "src/base/text.h"
#include "testing/fake_holder.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace zorvik::singleinstance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using singleinstance::testing::ClockPump;
using singleinstance::testing::FakeReply;
using zorvik::testing::LogCapture;
using zorvik::testing::ManualClock;
using zorvik::testing::TempDir;

// Runs argv as a child process with default options, so requests can come from a separate process.
zorvik::testing::ChildResult RunArgv(std::vector<std::string> argv) {
  zorvik::testing::ChildOptions opts;
  opts.argv = std::move(argv);
  return zorvik::testing::RunChild(opts);
}

int Connect(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed address keeps its last sun_path byte as NUL, so an over-long path is cut rather
  // than overflowing.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A 10 s receive timeout keeps ReadAll from blocking forever if the holder never closes.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the peer sends until it closes the connection.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string Talk(const fs::path& sock, const std::string& bytes) {
  int fd = Connect(sock);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ::shutdown(fd, SHUT_WR);
  // The holder closes after replying or ignoring, so this is the whole reply, or empty for an
  // ignored request.
  std::string reply = ReadAll(fd);
  ::close(fd);
  return reply;
}

bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The descriptors of this process that point at `target` (or, for "socket:", at any socket).
std::vector<int> FdsPointingAt(const std::string& target) {
  std::vector<int> fds;
  // Each entry is a symlink to a file path or, for sockets, "socket:[...]". Links that vanish
  // while iterating are skipped through ec.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto link = fs::read_symlink(e.path(), ec).string();
    if (ec) continue;
    if (link == target || (target == "socket:" && link.starts_with("socket:"))) {
      fds.push_back(std::stoi(e.path().filename().string()));
    }
  }
  return fds;
}

TEST(AcquireTest, HoldsTheClaimRecordsTheHolderAndRefusesASecond) {
  TempDir tmp;
  fs::path dir = tmp / "home/.config/zorvik";
  auto lock = Acquire(dir, "1.1.0");
  ASSERT_TRUE(lock) << lock.error().Text();
  // MakeDirs made both home and the config dir with mode 0700, which owner_all denotes.
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(tmp / "home").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "instance.lock").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(zorvik::testing::ReadFile(dir / "instance.lock"), std::to_string(::getpid()) + "\n1.1.0\n");
  auto lock_fds = FdsPointingAt((dir / "instance.lock").string());
  // Exactly one descriptor refers to the lock file while the claim is held.
  ASSERT_EQ(lock_fds.size(), 1u);
  EXPECT_TRUE(CloseOnExec(lock_fds[0]));

  // The same process is refused too: a second open gives a separate open file description, and its
  // flock conflicts with the first.
  auto second = Acquire(dir, "2.0.0");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kAlreadyRunning));
  EXPECT_EQ(second.error().Text(),
            "another instance is already running (version 1.1.0, pid " + std::to_string(::getpid()) + ")");
  const auto* running = second.error().As<AlreadyRunning>();
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->holder, (Holder{::getpid(), "1.1.0"}));
  // The refused attempt left the record alone.
  EXPECT_EQ(zorvik::testing::ReadFile(dir / "instance.lock"), std::to_string(::getpid()) + "\n1.1.0\n");

  (*lock)->Release();
  (*lock)->Release();
  // Release drops only the flock; the lock file stays in place.
  EXPECT_TRUE(fs::exists(dir / "instance.lock"));
  auto again = Acquire(dir, "1.2.0");
  ASSERT_TRUE(again) << again.error().Text();
  // A shorter record replaces a longer one completely.
  EXPECT_EQ(zorvik::testing::ReadFile(dir / "instance.lock"), std::to_string(::getpid()) + "\n1.2.0\n");
}

TEST(AcquireTest, FailuresOtherThanAHeldLock) {
  TempDir tmp;
  zorvik::testing::WriteFile(tmp / "file", "x");
  // tmp/file is a regular file, so creating tmp/file/zorvik fails with ENOTDIR inside MakeDirs.
  auto under_file = Acquire(tmp / "file/zorvik", "1");
  ASSERT_FALSE(under_file);
  EXPECT_FALSE(under_file.error().Is(kAlreadyRunning));
  EXPECT_TRUE(under_file.error().Text().starts_with("create config dir: ")) << under_file.error().Text();

  // A directory named instance.lock makes the O_RDWR open fail with EISDIR.
  fs::create_directories(tmp / "d/instance.lock");
  auto lock_is_dir = Acquire(tmp / "d", "1");
  ASSERT_FALSE(lock_is_dir);
  EXPECT_EQ(lock_is_dir.error().Text(), "open " + (tmp / "d/instance.lock").string() + ": is a directory");
}

TEST(ReadHolderTest, Table) {
  struct Case {
    const char* content;
    Holder want;
  };
  // A non-numeric or partly numeric first line leaves pid 0 while the version is still read, and
  // lines past the second are ignored.
  const Case cases[] = {
      {"123\n1.1.0\n", {123, "1.1.0"}},
      {"123\n", {123, ""}},
      {"  42 \n 2.0.0-beta \n extra\n", {42, "2.0.0-beta"}},
      {"abc\n1.0\n", {0, "1.0"}},
      {"12ab\n1.0\n", {0, "1.0"}},
      {"\n\n", {0, ""}},
      {"", {0, ""}},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    zorvik::testing::WriteFile(tmp / "instance.lock", c.content);
    EXPECT_EQ(ReadHolder(tmp / "instance.lock"), c.want) << Quote(c.content);
  }
  EXPECT_EQ(ReadHolder(tmp / "missing"), Holder{});
  // A known pid without a version still gives the bare kind text.
  EXPECT_EQ(AlreadyRunningError(Holder{7, ""}).Text(), "another instance is already running");
}

class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ManualClock goes to Acquire, so every Answer deadline here moves only with
    // clock_.Advance.
    auto lock = Acquire(tmp_.path(), "1.1.0", clock_);
    ASSERT_TRUE(lock) << lock.error().Text();
    lock_ = std::move(*lock);
    ASSERT_TRUE(lock_->Listen([this] { shows_++; }));
  }
  fs::path Sock() const { return tmp_ / "instance.sock"; }

  TempDir tmp_;
  ManualClock clock_;
  std::unique_ptr<Lock> lock_;
  std::atomic<int> shows_{0};
};

TEST_F(ServingTest, RequestReplyTable) {
  struct Case {
    std::string request;
    std::string want_reply;
    int want_shows;
    const char* ignored_error;  // the error of the Debug record, when the request is ignored
  };
  // line64 is exactly kMaxRequest bytes, so ReadLine returns it and Answer rejects it as
  // unexpected. line65 puts the newline one byte past the limit.
  const std::string line64 = std::string(63, 'x') + "\n";
  const std::string line65 = std::string(64, 'x') + "\n";
  const Case cases[] = {
      {"show\n", "ok\n", 1, nullptr},
      {"state\n", "ok\n", 0, nullptr},
      {"show\nstate\n", "ok\n", 1, nullptr},
      {"show\r\n", "", 0, "unexpected request \"show\\r\\n\""},
      {"SHOW\n", "", 0, "unexpected request \"SHOW\\n\""},
      {" show\n", "", 0, "unexpected request \" show\\n\""},
      {"show", "", 0, "EOF"},
      {"", "", 0, "EOF"},
      // A 64-byte line is read whole; one byte more and there is no newline within the limit.
      {line64, "", 0, nullptr},
      {line65, "", 0, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.request));
    LogCapture logs;
    shows_ = 0;
    EXPECT_EQ(Talk(Sock(), c.request), c.want_reply);
    EXPECT_EQ(shows_.load(), c.want_shows);
    // An empty reply means the request was ignored. The Debug record must then exist, with the
    // table's error or, when that is null, the unexpected-request text of the whole request.
    if (c.want_reply.empty()) {
      auto rec = logs.Find("single instance: ignored a request");
      ASSERT_TRUE(rec) << logs.Dump();
      if (c.ignored_error) {
        EXPECT_EQ(rec->Attr("error"), c.ignored_error);
      } else {
        EXPECT_EQ(rec->Attr("error"), "unexpected request " + Quote(c.request));
      }
    } else {
      EXPECT_EQ(logs.Count("single instance: ignored a request"), 0u) << logs.Dump();
    }
  }
}

TEST_F(ServingTest, QuittingAnswersQuittingWithoutShowing) {
  // After Quitting, both valid requests get "quitting" and log an Info record each. The invalid
  // "stat" is still ignored without one, so the count is 2.
  lock_->Quitting();
  LogCapture logs;
  EXPECT_EQ(Talk(Sock(), "show\n"), "quitting\n");
  EXPECT_EQ(Talk(Sock(), "state\n"), "quitting\n");
  EXPECT_EQ(Talk(Sock(), "stat\n"), "");
  EXPECT_EQ(shows_.load(), 0);
  EXPECT_EQ(logs.Count("single instance: a later start asked while this one quits; it waits for the claim"),
            2u);
  EXPECT_FALSE(lock_->StartedWhileQuitting());
}

// One connection at a time: a silent client holds the serving task until its 2 s deadline (on the
// injected clock) passes; the next client is answered only then.
TEST_F(ServingTest, OneConnectionAtATimeWithADeadline) {
  LogCapture logs;
  int silent = Connect(Sock());
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(clock_.WaitForSleepers(0));
  auto second = std::async(std::launch::async, [&] { return Talk(Sock(), "state\n"); });
  // 200 ms of real time pass while the clock stands still, so the second client is still queued
  // behind the silent one.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  // 1900 ms leaves the 2 s deadline 100 ms short; the next 100 ms reaches it exactly, and Answer
  // gives up on the silent client.
  clock_.Advance(1900ms);
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  clock_.Advance(100ms);
  EXPECT_EQ(ReadAll(silent), "");  // closed without a reply
  ::close(silent);
  EXPECT_EQ(second.get(), "ok\n");
  auto rec = logs.Find("single instance: ignored a request");
  ASSERT_TRUE(rec);
  // The ended deadline reached ReadLine as kTimeout through IoError, whose text is "i/o timeout".
  EXPECT_EQ(rec->Attr("error"), "i/o timeout");
}

// Only the holder's own user may ask: a start running as another user gets no reply and the
// window is not raised.
TEST_F(ServingTest, RequestFromAnotherUserIsIgnored) {
  ::chmod(tmp_.path().c_str(), 0755);
  ::chmod(Sock().c_str(), 0777);
  LogCapture logs;
  // The modes set above let the other user connect, so only Answer's peer-credential check can
  // turn it away.
  auto res = RunArgv(zorvik::testing::AsNobody({INSTANCE_CLIENT, Sock().string(), "show"}));
  ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
  EXPECT_EQ(res.out, "closed without a reply\n");
  EXPECT_EQ(shows_.load(), 0);
  auto rec = logs.Find("single instance: ignored a request");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->Attr("error"), "request from uid 65534, not this user's");
  // The same helper as this user is answered.
  auto own = RunArgv({INSTANCE_CLIENT, Sock().string(), "show"});
  EXPECT_EQ(own.out, "reply=[ok\n]\n");
  EXPECT_EQ(shows_.load(), 1);
}

TEST_F(ServingTest, ReleaseStopsServingAndKeepsBothFiles) {
  // Every socket descriptor of this process, the listener and any accepted ones, must be
  // close-on-exec.
  for (int fd : FdsPointingAt("socket:")) EXPECT_TRUE(CloseOnExec(fd)) << "socket descriptor " << fd;
  lock_->Release();
  EXPECT_TRUE(fs::exists(Sock()));
  EXPECT_TRUE(fs::exists(tmp_ / "instance.lock"));
  // The listener is closed after Release, so connecting to the leftover socket file fails.
  EXPECT_EQ(Connect(Sock()), -1);
  // The next holder replaces the stale socket file.
  auto next = Acquire(tmp_.path(), "1.1.0");
  ASSERT_TRUE(next);
  ASSERT_TRUE((*next)->Listen([] {}));
  EXPECT_EQ(Talk(Sock(), "state\n"), "ok\n");
}

TEST(ListenTest, SocketPathThatCannotBeRemoved) {
  TempDir tmp;
  auto lock = Acquire(tmp.path(), "1");
  ASSERT_TRUE(lock);
  // instance.sock becomes a non-empty directory that unlink cannot remove, so Listen fails before
  // binding.
  zorvik::testing::WriteFile(tmp / "instance.sock/keep", "x");
  auto st = (*lock)->Listen([] {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("remove the old socket: ")) << st.error().Text();
}

// Ask against a scripted holder: what each kind of answer turns into for the later start.
TEST(AskTest, ScriptedHolderTable) {
  struct Case {
    const char* name;
    FakeReply reply;
    const ErrorKind* want_kind;  // nullptr: success, or see want_text
    std::string want_text;
  };
  // An over-long or newline-less reply ends as kEof, and silence as kTimeout once time runs past
  // the 2 s exchange deadline.
  const Case cases[] = {
      {"ok", {"ok\n"}, nullptr, ""},
      {"quitting, then released",
       {"quitting\n", true},
       &kReleased,
       "the running instance quit and let the claim go"},
      {"quitting without release",
       {"quitting\n"},
       &kQuitting,
       "the running instance is quitting: it still holds the claim after 10s"},
      {"wrong reply", {"nope\n"}, nullptr, "unexpected reply \"nope\\n\""},
      {"carriage return", {"ok\r\n"}, nullptr, "unexpected reply \"ok\\r\\n\""},
      {"over-long line", {std::string(70, 'o') + "\n"}, &kEof, "read the reply: EOF"},
      {"no newline", {"ok"}, &kEof, "read the reply: EOF"},
      {"silence", {std::nullopt}, &kTimeout, "read the reply: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ManualClock clock;
    ClockPump pump(clock);
    singleinstance::testing::FakeHolder holder(tmp.path(), "4242\n0.9.0\n");
    // Time runs only where a wait has to pass: from the start for silence, after the reply for a
    // holder that keeps quitting.
    FakeReply reply = c.reply;
    // An empty reply.bytes means the fake holder sends nothing, so time must run for the read
    // deadline to pass.
    if (!reply.bytes) pump.Start();
    if (c.want_kind == &kQuitting) reply.after = [&] { pump.Start(); };
    holder.Serve([&](const std::string&, int) { return reply; });
    // 10s is the release wait, and "quitting without release" reports it back in its text.
    auto st = Ask(tmp.path(), "show", 10s, clock);
    pump.Stop();
    // Each case sends exactly one "show\n", the line Exchange formats.
    EXPECT_EQ(holder.Requests(), std::vector<std::string>{"show\n"});
    if (c.want_kind == nullptr && c.want_text.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want_text);
    if (c.want_kind) {
      EXPECT_TRUE(st.error().Is(*c.want_kind));
    }
  }
}

TEST(AskTest, NoHolderSocket) {
  TempDir tmp;
  // With no socket file the dial fails with ENOENT, wrapped as "connect to <path>: ...".
  auto st = Ask(tmp.path(), "state", 10s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("connect to " + (tmp / "instance.sock").string() + ": "));
  EXPECT_EQ(st.error().Errno(), ENOENT);
}

// The real pieces together: a later start asks a real holder, which is quitting and lets go
// while the start waits.
TEST(AskTest, RealHolderQuittingThenReleasing) {
  TempDir tmp;
  auto lock = Acquire(tmp.path(), "1.1.0");
  ASSERT_TRUE(lock);
  std::atomic<int> shows{0};
  ASSERT_TRUE((*lock)->Listen([&] { shows++; }));
  EXPECT_TRUE(Ask(tmp.path(), "show", 10s));
  EXPECT_EQ(shows.load(), 1);
  (*lock)->Quitting();
  auto asking = std::async(std::launch::async, [&] { return Ask(tmp.path(), "show", 10s); });
  // While quitting, Ask got "quitting" and now polls the lock, so after 300 ms it is still
  // waiting.
  EXPECT_EQ(asking.wait_for(300ms), std::future_status::timeout);
  (*lock)->Release();
  // Release unlocks first, so the waiting Ask takes the lock on a later poll and reports
  // kReleased.
  auto st = asking.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kReleased));
  // The second "show" never reached the callback because the holder was quitting.
  EXPECT_EQ(shows.load(), 1);
  // The waiting start did not keep the lock: it can claim afresh.
  EXPECT_TRUE(Acquire(tmp.path(), "1.2.0"));
}

TEST(AwaitReleaseTest, MissingLockFile) {
  TempDir tmp;
  auto st = AwaitRelease(tmp.path(), 10s);
  ASSERT_FALSE(st);
  // AwaitRelease never creates the lock file, so its open fails with ENOENT.
  EXPECT_EQ(st.error().Text(), "open " + (tmp / "instance.lock").string() + ": no such file or directory");
}

}  // namespace
}  // namespace zorvik::singleinstance
