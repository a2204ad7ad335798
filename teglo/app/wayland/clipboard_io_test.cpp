// The clipboard's byte transfers on real pipes: reads to end of file in the poll set, sends larger
// than a pipe holds, readers that go away, a window closing mid-read and mid-send, and SIGPIPE.
#include "teglo/app/wayland/clipboard_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "teglo/app/wayland/clipboard_sender.h"
#include "teglo/app/wayland/input_fixture.h"
#include "teglo/io/clipboard.h"

namespace teglo::app::wayland {
namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
};

std::shared_ptr<const std::string> Bytes(size_t n) {
  auto s = std::make_shared<std::string>(n, '\0');
  for (size_t i = 0; i < n; ++i) (*s)[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// One poll step of the transfers, as the display's dispatch runs it. Returns a finished read.
std::optional<ReadEnd> Step(ClipboardTransfers& t) {
  std::vector<pollfd> fds;
  t.AddPollFds(fds);
  if (fds.empty()) return std::nullopt;
  EXPECT_GE(poll(fds.data(), fds.size(), 10000), 1);
  return t.Advance(fds);
}

// Each test starts with SIGPIPE at its default disposition, as in a program that never touched
// it: a write into a pipe without reader would end the test process unless the transfers see to it.
class ClipboardIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction def {};
    def.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &def, &old_);
  }
  void TearDown() override { sigaction(SIGPIPE, &old_, nullptr); }
  struct sigaction old_ {};
};

TEST_F(ClipboardIOTest, AReadAccumulatesUntilEndOfFileAndASecondWaits) {
  ClipboardTransfers t;
  Pipe p, other;
  ASSERT_TRUE(t.StartRead(p.r));
  // While one read is pending another is refused, its descriptor closed.
  EXPECT_FALSE(t.StartRead(other.r));
  EXPECT_FALSE(IsOpen(other.r));
  close(other.w);
  auto want = Bytes(300000);
  std::jthread writer([&] {
    for (size_t off = 0; off < want->size(); off += 1000) {
      ASSERT_EQ(write(p.w, want->data() + off, std::min<size_t>(1000, want->size() - off)),
                static_cast<ssize_t>(std::min<size_t>(1000, want->size() - off)));
    }
    close(p.w);
  });
  std::optional<ReadEnd> got;
  int steps = 0;
  while (!got && steps++ < 100000) got = Step(t);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, *want);
  EXPECT_FALSE(t.reading());
  EXPECT_FALSE(IsOpen(p.r));
  // Idle again: the next paste starts.
  Pipe again;
  ASSERT_TRUE(t.StartRead(again.r));
  ASSERT_EQ(write(again.w, "x", 1), 1);
  close(again.w);
  got.reset();
  while (!got) got = Step(t);
  EXPECT_EQ(got->text, "x");
}

TEST_F(ClipboardIOTest, AnEmptyReadDeliversAnEmptyText) {
  ClipboardTransfers t;
  Pipe p;
  ASSERT_TRUE(t.StartRead(p.r));
  close(p.w);
  auto got = Step(t);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "");
}

// A read takes at most io::clipboard::MaxPasteSize() bytes: a source that gives more, even one
// byte, ends it with no text, and one that writes on and on finds the pipe closed (EPIPE) rather
// than filling the window's memory.
TEST_F(ClipboardIOTest, AReadPastTheBoundEndsWithNoText) {
  constexpr size_t kBound = 100000;
  io::clipboard::SetMaxPasteSize(kBound);
  // The test's own source must see EPIPE rather than end the process (the fixture restores it).
  signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    size_t size;  // SIZE_MAX: the source writes until its reader goes
    bool text;
  };
  const Case cases[] = {{"at the bound", kBound, true}, {"a byte past it", kBound + 1, false},
                        {"without end", SIZE_MAX, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipboardTransfers t;
    Pipe p;
    ASSERT_TRUE(t.StartRead(p.r));
    const auto bytes = Bytes(4096);
    int write_errno = 0;
    std::jthread writer([&] {
      for (size_t off = 0; off < c.size;) {
        const size_t n = std::min(bytes->size(), c.size - off);
        const ssize_t w = write(p.w, bytes->data(), n);
        if (w < 0) {
          write_errno = errno;
          break;
        }
        off += static_cast<size_t>(w);
      }
      close(p.w);
    });
    // Writes of 4096 bytes arrive whole, so a step reads at least that much: a read that takes
    // more steps than the bound needs has not stopped at it.
    std::optional<ReadEnd> got;
    int steps = 0;
    while (!got && steps++ < 1000) got = Step(t);
    if (!got) {
      t.Close();  // the source sees its reader gone and ends
      ADD_FAILURE() << "the read did not end";
      continue;
    }
    EXPECT_EQ(got->text.has_value(), c.text);
    if (c.text) {
      ASSERT_TRUE(got->text);
      EXPECT_EQ(got->text->size(), c.size);
    }
    EXPECT_FALSE(t.reading());
    EXPECT_FALSE(IsOpen(p.r));
    writer.join();
    EXPECT_EQ(write_errno, c.size == SIZE_MAX ? EPIPE : 0);
  }
  io::clipboard::SetMaxPasteSize(io::clipboard::kMaxPasteSize);
}

// A source that goes silent is waited for io::clipboard::PasteWait() from its last bytes, then the
// read ends with what came. The times are handed in, so nothing sleeps.
TEST_F(ClipboardIOTest, ASilentSourceIsWaitedForOnlySoLong) {
  using Clock = ClipboardTransfers::Clock;
  const auto wait = io::clipboard::PasteWait();
  ClipboardTransfers t;
  EXPECT_EQ(t.ReadTimeout(Clock::now()), -1);
  EXPECT_FALSE(t.Expire(Clock::now() + 2 * wait));
  Pipe p;
  const Clock::time_point before_start = Clock::now();
  ASSERT_TRUE(t.StartRead(p.r));
  const Clock::time_point after_start = Clock::now();
  // The timeout counts down from the start.
  EXPECT_GT(t.ReadTimeout(after_start), 0);
  EXPECT_LE(t.ReadTimeout(after_start), std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  EXPECT_EQ(t.ReadTimeout(after_start + wait), 0);
  EXPECT_FALSE(t.Expire(before_start + wait - std::chrono::milliseconds(1)));
  // Bytes move the wait on: what was silent long enough before they came is not any more.
  ASSERT_EQ(write(p.w, "part", 4), 4);
  const Clock::time_point before_bytes = Clock::now();
  EXPECT_FALSE(Step(t));
  EXPECT_FALSE(t.Expire(before_bytes + wait - std::chrono::milliseconds(1)));
  EXPECT_TRUE(t.reading());
  // Silent for the whole wait after them: the read ends with them, its descriptor closed.
  std::optional<std::string> got = t.Expire(Clock::now() + wait);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "part");
  EXPECT_FALSE(t.reading());
  EXPECT_FALSE(IsOpen(p.r));
  EXPECT_EQ(t.ReadTimeout(Clock::now()), -1);
  close(p.w);
  // Nothing at all came: an empty text, which the display answers as nothing to paste.
  Pipe q;
  ASSERT_TRUE(t.StartRead(q.r));
  got = t.Expire(Clock::now() + wait);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  close(q.w);
}

TEST_F(ClipboardIOTest, ClosingDropsAPendingReadWithNothingDelivered) {
  ClipboardTransfers t;
  Pipe p;
  ASSERT_TRUE(t.StartRead(p.r));
  ASSERT_EQ(write(p.w, "part", 4), 4);
  EXPECT_FALSE(Step(t));
  t.Close();
  EXPECT_FALSE(t.reading());
  std::vector<pollfd> fds;
  t.AddPollFds(fds);
  EXPECT_TRUE(fds.empty());
  // The source sees its reader gone.
  EXPECT_FALSE(IsOpen(p.r));
  pollfd w{.fd = p.w, .events = POLLOUT, .revents = 0};
  ASSERT_EQ(poll(&w, 1, 0), 1);
  EXPECT_NE(w.revents & POLLERR, 0);
  close(p.w);
}

TEST_F(ClipboardIOTest, SendsLargerThanAPipeArriveWhole) {
  ClipboardTransfers t;
  auto bytes = Bytes(1 << 20);
  Pipe a, b;
  // Two requests share one copy of the text.
  t.StartSend(a.w, bytes);
  t.StartSend(b.w, bytes);
  EXPECT_EQ(t.sends(), 2u);
  std::string got_a, got_b;
  std::jthread ra([&] { got_a = ReadToEndAndClose(a.r); });
  std::jthread rb([&] { got_b = ReadToEndAndClose(b.r); });
  int steps = 0;
  while (t.sends() > 0 && steps++ < 100000) Step(t);
  EXPECT_EQ(t.sends(), 0u);
  ra.join();
  rb.join();
  EXPECT_EQ(got_a, *bytes);
  EXPECT_EQ(got_b, *bytes);
}

TEST_F(ClipboardIOTest, AReaderThatGoesAwayEndsOnlyItsSend) {
  ClipboardTransfers t;
  auto bytes = Bytes(1 << 20);
  Pipe early, full;
  t.StartSend(early.w, bytes);
  t.StartSend(full.w, bytes);
  std::string got;
  std::jthread reader([&] { got = ReadToEndAndClose(full.r); });
  Step(t);
  char head[10];
  ASSERT_EQ(read(early.r, head, sizeof head), static_cast<ssize_t>(sizeof head));
  close(early.r);
  int steps = 0;
  while (t.sends() > 0 && steps++ < 100000) Step(t);
  EXPECT_EQ(t.sends(), 0u);
  reader.join();
  EXPECT_EQ(got, *bytes);
  // Still running: SIGPIPE is ignored now.
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST_F(ClipboardIOTest, ASendInProgressAtCloseIsFinished) {
  auto bytes = Bytes(1 << 20);
  Pipe slow, gone;
  {
    ClipboardTransfers t;
    t.StartSend(slow.w, bytes);
    t.StartSend(gone.w, bytes);
    // One step fills the pipes; most of the text is still to go when the window closes.
    Step(t);
    EXPECT_EQ(t.sends(), 2u);
    t.Close();
    EXPECT_EQ(t.sends(), 0u);
  }
  // The sender thread goes on: one reader takes it all, slowly, the other goes away.
  close(gone.r);
  std::string got;
  char buf[8192];
  for (;;) {
    ssize_t n = read(slow.r, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(slow.r);
  EXPECT_EQ(got.size(), bytes->size());
  EXPECT_EQ(got, *bytes);
  // Both sends end: the one whose reader went away too, on the sender's own time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (PendingSends() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(PendingSends(), 0u);
}

TEST(ClipboardSigpipeTest, OnlyTheDefaultDispositionIsReplaced) {
  struct sigaction old {};
  sigaction(SIGPIPE, nullptr, &old);
  struct Case {
    const char* name;
    void (*handler)(int);
    void (*want)(int);
  };
  static void (*const kHandler)(int) = [](int) {};
  const Case cases[] = {
      {"default", SIG_DFL, SIG_IGN},
      {"ignored", SIG_IGN, SIG_IGN},
      {"the program's handler", kHandler, kHandler},
  };
  for (const Case& c : cases) {
    struct sigaction set {};
    set.sa_handler = c.handler;
    sigaction(SIGPIPE, &set, nullptr);
    IgnoreSigpipeIfDefault();
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, c.want) << c.name;
  }
  sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace teglo::app::wayland
