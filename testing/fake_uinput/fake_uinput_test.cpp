// The shim's own rules: the kernel's ordering of uinput requests, the failure rules and the log.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_uinput/fake_uinput_log.h"
#include "testing/fake_uinput/forward.h"
#include "testing/temp_dir.h"

// glibc's fortified open entry point is not declared in public headers, so it is declared here to
// be called directly.
extern "C" int __open_2(const char* path, int flags);

namespace zorvik::testing {
namespace {

// These flags are the ones LogsEveryCallDecoded expects to see decoded in the open record.
int OpenUinput() { return open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC); }

// Fixed ids; LogsEveryCallDecoded checks bus and product against these.
int DevSetup(int fd, const char* name) {
  uinput_setup s{};
  s.id.bustype = BUS_USB;
  s.id.vendor = 1;
  s.id.product = 9;
  s.id.version = 1;
  std::strncpy(s.name, name, UINPUT_MAX_NAME_SIZE - 1);  // s is zeroed: the name stays terminated
  return ioctl(fd, UI_DEV_SETUP, &s);
}

// Only code, minimum and maximum are set; every other absinfo field stays zero.
int AbsSetup(int fd, uint16_t code, int min, int max) {
  uinput_abs_setup a{};
  a.code = code;
  a.absinfo.minimum = min;
  a.absinfo.maximum = max;
  return ioctl(fd, UI_ABS_SETUP, &a);
}

// The time stamp stays zero; on success the shim returns 24, the size of one record in these
// tests.
ssize_t WriteEvent(int fd, uint16_t type, uint16_t code, int32_t value) {
  input_event e{};
  e.type = type;
  e.code = code;
  e.value = value;
  return write(fd, &e, sizeof(e));
}

// Runs a call and reports "ok" or the errno name the way the log writes it.
std::string Outcome(long r) {
  // Any non-negative result, such as a descriptor or a byte count, reads as "ok"; errno names
  // without a case here come back as their number.
  if (r >= 0) return "ok";
  switch (errno) {
    case EINVAL:
      return "EINVAL";
    case ERANGE:
      return "ERANGE";
    case EBADF:
      return "EBADF";
    default:
      return std::to_string(errno);
  }
}

// Runs the minimal accepted sequence: event bit, key bit, setup, create. It returns fd so it can
// be nested inside a case's call. Its checks are EXPECTs, so a failing step does not stop the
// case.
int Created(int fd) {
  EXPECT_EQ(ioctl(fd, UI_SET_EVBIT, EV_KEY), 0);
  EXPECT_EQ(ioctl(fd, UI_SET_KEYBIT, KEY_A), 0);
  EXPECT_EQ(DevSetup(fd, "dev"), 0);
  EXPECT_EQ(ioctl(fd, UI_DEV_CREATE), 0);
  return fd;
}

TEST(FakeUinputTest, KernelOrderingRules) {
  FakeUinput shim;
  struct Case {
    const char* name;
    std::function<long(int fd)> prepare_and_call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"write before create", [](int fd) { return WriteEvent(fd, EV_SYN, 0, 0); }, "EINVAL"},
      {"create before setup", [](int fd) { return ioctl(fd, UI_DEV_CREATE); }, "EINVAL"},
      {"setup without a name", [](int fd) { return DevSetup(fd, ""); }, "EINVAL"},
      {"setup then create", [](int fd) { return DevSetup(fd, "x") == 0 ? ioctl(fd, UI_DEV_CREATE) : -1L; }, "ok"},
      {"bits after setup, before create",
       [](int fd) { return DevSetup(fd, "x") == 0 ? ioctl(fd, UI_SET_EVBIT, EV_REL) : -1L; }, "ok"},
      {"event bit after create", [](int fd) { return ioctl(Created(fd), UI_SET_EVBIT, EV_REL); }, "EINVAL"},
      {"key bit after create", [](int fd) { return ioctl(Created(fd), UI_SET_KEYBIT, KEY_B); }, "EINVAL"},
      {"axis set-up after create", [](int fd) { return AbsSetup(Created(fd), ABS_X, 0, 10); }, "EINVAL"},
      {"second setup after create", [](int fd) { return DevSetup(Created(fd), "again"); }, "EINVAL"},
      {"second create", [](int fd) { return ioctl(Created(fd), UI_DEV_CREATE); }, "EINVAL"},
      {"event type out of range", [](int fd) { return ioctl(fd, UI_SET_EVBIT, EV_CNT); }, "EINVAL"},
      {"key out of range", [](int fd) { return ioctl(fd, UI_SET_KEYBIT, KEY_CNT); }, "EINVAL"},
      {"relative axis out of range", [](int fd) { return ioctl(fd, UI_SET_RELBIT, REL_CNT); }, "EINVAL"},
      {"property out of range", [](int fd) { return ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_CNT); }, "EINVAL"},
      {"axis code out of range", [](int fd) { return AbsSetup(fd, ABS_CNT, 0, 1); }, "ERANGE"},
      {"axis minimum above maximum", [](int fd) { return AbsSetup(fd, ABS_X, 5, 4); }, "EINVAL"},
      {"short record", [](int fd) { return write(Created(fd), "\0\0\0\0", 4); }, "EINVAL"},
      {"record and a half",
       [](int fd) {
         // 36 bytes is one 24-byte record plus half of another, and the whole write is refused.
         char buf[36] = {};
         return write(Created(fd), buf, sizeof(buf));
       },
       "EINVAL"},
      {"two whole records",
       [](int fd) {
         input_event e[2] = {};
         // 48 bytes is two whole records; a full count maps to 0 so Outcome reports "ok".
         return write(Created(fd), e, sizeof(e)) == 48 ? 0L : -1L;
       },
       "ok"},
      {"empty write", [](int fd) { return write(Created(fd), "", 0); }, "EINVAL"},
      {"write after destroy",
       [](int fd) { return ioctl(Created(fd), UI_DEV_DESTROY) == 0 ? WriteEvent(fd, EV_SYN, 0, 0) : -1L; }, "EINVAL"},
      {"create again after destroy",
       [](int fd) {
         // The destroy result is ignored; the case only checks that setup and create work again
         // afterwards.
         ioctl(Created(fd), UI_DEV_DESTROY);
         return DevSetup(fd, "again") == 0 ? ioctl(fd, UI_DEV_CREATE) : -1L;
       },
       "ok"},
      {"unknown request", [](int fd) { return ioctl(fd, _IO('U', 77)); }, "EINVAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh descriptor per case keeps one case's device state from leaking into the next.
    int fd = OpenUinput();
    ASSERT_GE(fd, 0);
    // Cleared so that a failure which sets no errno reads as "0" instead of a stale code.
    errno = 0;
    EXPECT_EQ(Outcome(c.prepare_and_call(fd)), c.want);
    EXPECT_EQ(close(fd), 0);
  }
  // Each case closed its descriptor, so the shim's open count must be back to zero.
  EXPECT_EQ(shim.OpenDescriptors(), 0);
}

TEST(FakeUinputTest, ReadOnlyDescriptorCannotWrite) {
  FakeUinput shim;
  // A read-only descriptor can still set up and create a device; only the write is refused with
  // EBADF.
  int fd = open("/dev/uinput", O_RDONLY);
  ASSERT_GE(fd, 0);
  Created(fd);
  EXPECT_EQ(WriteEvent(fd, EV_KEY, KEY_A, 1), -1);
  EXPECT_EQ(errno, EBADF);
  close(fd);
}

TEST(FakeUinputTest, LogsEveryCallDecoded) {
  FakeUinput shim;
  int fd = OpenUinput();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ioctl(fd, UI_SET_EVBIT, EV_ABS), 0);
  ASSERT_EQ(AbsSetup(fd, ABS_TILT_X, -9000, 9000), 0);
  ASSERT_EQ(DevSetup(fd, "Say \"hi\" now"), 0);
  ASSERT_EQ(ioctl(fd, UI_DEV_CREATE), 0);
  input_event e{};
  e.input_event_sec = 1700000000;
  e.input_event_usec = 123456;
  e.type = EV_ABS;
  e.code = ABS_TILT_X;
  e.value = -42;
  ASSERT_EQ(write(fd, &e, sizeof(e)), 24);
  // BTN_LEFT was never set with UI_SET_KEYBIT, yet the write is accepted; calls[6] then carries
  // unannounced=1.
  ASSERT_EQ(WriteEvent(fd, EV_KEY, BTN_LEFT, 1), 24);  // never announced
  ASSERT_EQ(ioctl(fd, UI_DEV_DESTROY), 0);
  ASSERT_EQ(close(fd), 0);

  auto calls = shim.Calls();
  // Nine calls: open, UI_SET_EVBIT, UI_ABS_SETUP, UI_DEV_SETUP, UI_DEV_CREATE, two writes,
  // UI_DEV_DESTROY and close.
  ASSERT_EQ(calls.size(), 9u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].seq, i + 1);
    EXPECT_EQ(calls[i].dev, 1);
  }
  EXPECT_EQ(calls[0].call, "open");
  EXPECT_EQ(calls[0].Field("path"), "/dev/uinput");
  EXPECT_EQ(calls[0].Field("flagnames"), "O_WRONLY|O_NONBLOCK|O_CLOEXEC");
  EXPECT_EQ(calls[0].ret, fd);
  EXPECT_EQ(calls[0].fd, fd);
  EXPECT_TRUE(calls[1].Is("UI_SET_EVBIT"));
  EXPECT_EQ(calls[1].Int("req"), 0x40045564);
  EXPECT_EQ(calls[1].Int("arg"), EV_ABS);
  EXPECT_TRUE(calls[2].Is("UI_ABS_SETUP"));
  EXPECT_EQ(calls[2].Int("code"), ABS_TILT_X);
  EXPECT_EQ(calls[2].Int("min"), -9000);
  EXPECT_EQ(calls[2].Int("max"), 9000);
  // The raw struct bytes are logged as two hex digits per byte.
  EXPECT_EQ(calls[2].Field("hex").size(), 2 * sizeof(uinput_abs_setup));
  // Quotes inside the name must survive the log's quoting and the backslash unescaping in Tokens.
  EXPECT_EQ(calls[3].Field("devname"), "Say \"hi\" now");
  EXPECT_EQ(calls[3].Int("bus"), BUS_USB);
  EXPECT_EQ(calls[3].Int("product"), 9);
  EXPECT_TRUE(calls[4].Is("UI_DEV_CREATE"));
  ASSERT_EQ(calls[5].events.size(), 1u);
  EXPECT_EQ(calls[5].events[0].type, EV_ABS);
  EXPECT_EQ(calls[5].events[0].code, ABS_TILT_X);
  EXPECT_EQ(calls[5].events[0].value, -42);
  EXPECT_EQ(calls[5].events[0].sec, 1700000000);
  EXPECT_EQ(calls[5].events[0].usec, 123456);
  EXPECT_EQ(calls[5].Field("hex").substr(0, 16), "00f1536500000000");  // 1700000000 little-endian
  EXPECT_EQ(calls[5].Int("unannounced"), 0);
  EXPECT_EQ(calls[6].Int("unannounced"), 1);
  EXPECT_TRUE(calls[7].Is("UI_DEV_DESTROY"));
  EXPECT_EQ(calls[8].call, "close");
}

TEST(FakeUinputTest, OtherFilesPassThrough) {
  FakeUinput shim;
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  ASSERT_EQ(write(pipefd[1], "abc", 3), 3);
  char buf[3];
  ASSERT_EQ(read(pipefd[0], buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  int null = open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  EXPECT_EQ(write(null, "x", 1), 1);
  EXPECT_EQ(ioctl(null, UI_DEV_CREATE), -1);  // the real kernel's answer for /dev/null
  EXPECT_EQ(errno, ENOTTY);
  close(null);
  close(pipefd[0]);
  close(pipefd[1]);
  // A path that only resembles /dev/uinput goes to the real file system.
  EXPECT_EQ(open("/dev/uinput/", O_WRONLY), -1);
  // Nothing touched /dev/uinput itself, so the log stays empty.
  EXPECT_TRUE(shim.Calls().empty());
}

TEST(FakeUinputTest, EveryOpenFormIsCaught) {
  FakeUinput shim;
  // Each of these five entry points must be routed to the shim.
  std::vector<int> fds = {open("/dev/uinput", O_WRONLY), open64("/dev/uinput", O_WRONLY),
                          openat(AT_FDCWD, "/dev/uinput", O_WRONLY), openat64(-1, "/dev/uinput", O_WRONLY),
                          __open_2("/dev/uinput", O_WRONLY)};
  for (int fd : fds) EXPECT_GE(fd, 0);
  EXPECT_EQ(shim.OpenDescriptors(), 5);
  for (int fd : fds) close(fd);
  EXPECT_EQ(shim.OpenDescriptors(), 0);
  auto calls = shim.Calls();
  // Five opens and five closes; calls[4] is the __open_2 open, numbered as the fifth device.
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls[4].call, "open");
  EXPECT_EQ(calls[4].dev, 5);
}

TEST(FakeUinputTest, FailureRules) {
  FakeUinput shim;
  // As this string shows, rules may be separated by commas or semicolons, with spaces in between.
  shim.Start("open:2=EACCES, ioctl:3:UI_SET_KEYBIT@31=EIO; ioctl:1:UI_DEV_CREATE=ENODEV,write:2+=5,close:3=EIO");
  int a = OpenUinput();
  ASSERT_GE(a, 0);
  EXPECT_EQ(OpenUinput(), -1);
  EXPECT_EQ(errno, EACCES);
  int c = OpenUinput();
  ASSERT_GE(c, 0);
  // Key 29 passes; only code 31 matches the @31 part of the rule.
  EXPECT_EQ(ioctl(c, UI_SET_KEYBIT, 29), 0);
  EXPECT_EQ(ioctl(c, UI_SET_KEYBIT, 31), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(DevSetup(a, "a"), 0);
  EXPECT_EQ(ioctl(a, UI_DEV_CREATE), -1);
  EXPECT_EQ(errno, ENODEV);
  Created(c);
  EXPECT_EQ(WriteEvent(c, EV_KEY, KEY_A, 1), 24);
  // The first write on c succeeded; under the "2+" rule both this write and the next are refused.
  EXPECT_EQ(WriteEvent(c, EV_KEY, KEY_A, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(WriteEvent(c, EV_SYN, 0, 0), -1);
  EXPECT_EQ(close(c), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(close(a), 0);
  EXPECT_EQ(shim.OpenDescriptors(), 0);  // the failed close still released the descriptor

  auto calls = shim.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[1].call, "open");
  EXPECT_EQ(calls[1].ret, -1);
  EXPECT_EQ(calls[1].err, "EACCES");
  EXPECT_TRUE(calls[1].injected);
  int injected = 0;
  for (const auto& call : calls) injected += call.injected;
  // Six injected failures: the second open, key bit 31, the create on a, two writes and the close
  // of c.
  EXPECT_EQ(injected, 6);
}

TEST(FakeUinputTest, BadRulesAreRefused) {
  for (const char* rules : {"open=EACCES", "open:0=EACCES", "open:1=EWHAT", "ioctl:1=EIO", "ioctl:1:UI_NOPE=EIO",
                            "seek:1=EIO", "write:x=EIO"}) {
    using ConfigureFn = int (*)(const char*, const char*);
    // Called directly with a null path, so each rule string is only validated.
    auto fn = reinterpret_cast<ConfigureFn>(dlsym(RTLD_DEFAULT, "zorvik_fake_uinput_configure"));
    ASSERT_NE(fn, nullptr);
    // Each string is malformed in one way: no index, index 0, an unknown errno, an ioctl without a
    // request name, an unknown request, an unknown call or a non-numeric index.
    EXPECT_EQ(fn(nullptr, rules), -1) << rules;
  }
}

TEST(FakeUinputTest, RecordingOffStillEmulates) {
  FakeUinput shim;
  shim.StopRecording();
  // With recording off the shim still emulates: create and write succeed as usual.
  int fd = Created(OpenUinput());
  EXPECT_EQ(WriteEvent(fd, EV_KEY, KEY_A, 1), 24);
  close(fd);
  EXPECT_TRUE(shim.Calls().empty());
}

TEST(FakeUinputTest, ThreadsGetWholeLinesAndUniqueSequence) {
  FakeUinput shim;
  constexpr int kThreads = 6;
  constexpr int kWrites = 200;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread uses its own device and writes its index as the value, so the writes can be
    // counted per thread.
    threads.emplace_back([t] {
      int fd = Created(OpenUinput());
      for (int i = 0; i < kWrites; ++i) WriteEvent(fd, EV_KEY, KEY_A, t);
      close(fd);
    });
  }
  // Clearing the jthreads joins them all before the log is read.
  threads.clear();
  auto calls = shim.Calls();
  // Each thread makes 6 other calls (open, two bit ioctls, setup, create, close) plus its writes:
  // 6 × (200 + 6) = 1236 lines.
  ASSERT_EQ(calls.size(), static_cast<size_t>(kThreads * (kWrites + 6)));
  std::vector<int> writes(kThreads);
  for (size_t i = 0; i < calls.size(); ++i) {
    // Sequence numbers must be dense and unique across threads.
    EXPECT_EQ(calls[i].seq, i + 1);
    if (calls[i].call == "write") {
      ASSERT_EQ(calls[i].events.size(), 1u);
      // A torn or merged line would either fail to parse or throw the per-thread counts off
      // kWrites.
      ++writes[calls[i].events[0].value];
    }
  }
  for (int n : writes) EXPECT_EQ(n, kWrites);
}

// With forwarding on, each accepted write leaves as datagrams of at most 64 events that carry
// the device's number, name, pointer capabilities and axis ranges and the events as written; a
// refused write sends nothing, and forwarding off sends nothing more.
TEST(FakeUinputTest, ForwardsAcceptedWritesAsDatagrams) {
  FakeUinput shim;
  using ForwardFn = int (*)(const char*);
  // Takes a socket path; nullptr turns forwarding off again, as done near the end of this test.
  auto forward = reinterpret_cast<ForwardFn>(dlsym(RTLD_DEFAULT, "zorvik_fake_uinput_forward"));
  ASSERT_NE(forward, nullptr);
  TempDir dir;
  const std::string path = (dir / "fwd.sock").string();
  int rx = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A two-second receive timeout makes a missing datagram fail the test instead of hanging it.
  timeval tv{2, 0};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(forward(path.c_str()), 0);

  // Opened first, so the keyboard is device 1 and the pen device 2.
  int keys = Created(OpenUinput());  // device 1: a keyboard
  int pen = OpenUinput();            // device 2: a pen tablet
  ASSERT_EQ(ioctl(pen, UI_SET_EVBIT, EV_KEY), 0);
  ASSERT_EQ(ioctl(pen, UI_SET_EVBIT, EV_ABS), 0);
  ASSERT_EQ(ioctl(pen, UI_SET_KEYBIT, BTN_TOUCH), 0);
  ASSERT_EQ(ioctl(pen, UI_SET_KEYBIT, BTN_TOOL_PEN), 0);
  ASSERT_EQ(AbsSetup(pen, ABS_X, 10, 1000), 0);
  ASSERT_EQ(AbsSetup(pen, ABS_Y, -5, 500), 0);
  ASSERT_EQ(DevSetup(pen, "the pen"), 0);
  // Refused before create, and a refused write must send no datagram.
  ASSERT_EQ(write(pen, std::vector<input_event>(1).data(), sizeof(input_event)), -1) << "not created yet";
  ASSERT_EQ(ioctl(pen, UI_DEV_CREATE), 0);

  // 70 events exceed the 64-event limit, so they arrive as datagrams of 64 and 6.
  std::vector<input_event> written(70);
  for (size_t i = 0; i < written.size(); ++i) {
    written[i].type = EV_ABS;
    written[i].code = i % 2 == 0 ? ABS_X : ABS_Y;
    written[i].value = static_cast<int32_t>(i);
  }
  written.back() = input_event{.time = {}, .type = EV_SYN, .code = SYN_REPORT, .value = 0};
  ASSERT_EQ(write(pen, written.data(), written.size() * sizeof(input_event)),
            static_cast<ssize_t>(written.size() * sizeof(input_event)));
  // Written after the pen's events, so its datagram is the third one received.
  ASSERT_EQ(WriteEvent(keys, EV_KEY, KEY_A, 1), static_cast<ssize_t>(sizeof(input_event)));

  struct Got {
    ForwardHeader h;
    std::vector<input_event> events;
  };
  auto receive = [&]() -> Got {
    // Room for 100 events, more than the 64 one datagram may carry.
    std::vector<unsigned char> buf(sizeof(ForwardHeader) + 100 * sizeof(input_event));
    const ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
    EXPECT_GE(n, static_cast<ssize_t>(sizeof(ForwardHeader)));
    Got g;
    // A datagram shorter than a header yields an empty Got after the failed expectation.
    if (n < static_cast<ssize_t>(sizeof(ForwardHeader))) return g;
    std::memcpy(&g.h, buf.data(), sizeof g.h);
    // The datagram must be exactly a header plus count events, with no padding or trailing bytes.
    EXPECT_EQ(static_cast<size_t>(n), sizeof g.h + g.h.count * sizeof(input_event));
    g.events.resize(g.h.count);
    std::memcpy(g.events.data(), buf.data() + sizeof g.h, g.h.count * sizeof(input_event));
    return g;
  };
  std::vector<input_event> seen;
  for (uint32_t want_count : {64u, 6u}) {
    const Got g = receive();
    EXPECT_EQ(g.h.magic, kForwardMagic);
    EXPECT_EQ(g.h.device, 2);
    EXPECT_STREQ(g.h.name, "the pen");
    // The caps follow from the pen's setup: ABS_X and ABS_Y ranges, BTN_TOUCH and BTN_TOOL_PEN.
    EXPECT_EQ(g.h.caps, kForwardHasAbsXY | kForwardHasBtnTouch | kForwardHasToolPen);
    EXPECT_EQ(g.h.abs_x_min, 10);
    EXPECT_EQ(g.h.abs_x_max, 1000);
    EXPECT_EQ(g.h.abs_y_min, -5);
    EXPECT_EQ(g.h.abs_y_max, 500);
    EXPECT_GT(g.h.written_ns, 0);
    EXPECT_EQ(g.h.count, want_count);
    seen.insert(seen.end(), g.events.begin(), g.events.end());
  }
  ASSERT_EQ(seen.size(), written.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    // Compared byte for byte, so the zero time fields must also pass through unchanged.
    EXPECT_EQ(std::memcmp(&seen[i], &written[i], sizeof(input_event)), 0) << "event " << i;
  }
  const Got key = receive();
  EXPECT_EQ(key.h.device, 1);
  // The keyboard set none of the pointer capabilities, so caps is 0.
  EXPECT_EQ(key.h.caps, 0u);
  ASSERT_EQ(key.events.size(), 1u);
  EXPECT_EQ(key.events[0].code, KEY_A);

  ASSERT_EQ(forward(nullptr), 0);
  ASSERT_EQ(WriteEvent(keys, EV_KEY, KEY_A, 0), static_cast<ssize_t>(sizeof(input_event)));
  unsigned char b[8];
  // MSG_DONTWAIT returns -1 at once on an empty queue instead of waiting out the two-second
  // timeout.
  EXPECT_EQ(::recv(rx, b, sizeof b, MSG_DONTWAIT), -1) << "forwarded after forwarding was turned off";
  close(keys);
  close(pen);
  ::close(rx);
}

}  // namespace
}  // namespace zorvik::testing
