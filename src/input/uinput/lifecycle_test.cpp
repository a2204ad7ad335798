// How the back-end comes into being and goes away: failures of New at every device, Close's
// order and its errors, the text routes' probe and close.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/uinput_events.h"
#include "testing/wait_for.h"
#include "src/input/uinput/uinput.h"

namespace zorvik::input::uinput::test {
namespace {

using testing::FakeUinput;
using testing::UinputCall;

// "destroy 3" and "close 3" for the teardown calls, in order.
std::vector<std::string> Teardown(const std::vector<UinputCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.Is("UI_DEV_DESTROY")) out.push_back(fmt::format("destroy {}", c.dev));
    if (c.call == "close") out.push_back(fmt::format("close {}", c.dev));
  }
  return out;
}

// Teardown of the devices before `failed`, newest first.
std::vector<std::string> EarlierDestroyed(int failed) {
  std::vector<std::string> out;
  for (int d = failed - 1; d >= 1; --d) {
    out.push_back(fmt::format("destroy {}", d));
    out.push_back(fmt::format("close {}", d));
  }
  return out;
}

TEST(UinputNewTest, OpenFailureAtEachDevice) {
  struct Case {
    int dev;
    const char* err;
    int errnum;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kMouse, "EACCES", EACCES, "open mouse: open /dev/uinput: permission denied"},
      {kMouse, "ENODEV", ENODEV, "open mouse: open /dev/uinput: no such device"},
      {kMouse, "ENOENT", ENOENT, "open mouse: open /dev/uinput: no such file or directory"},
      {kKeyboard, "EACCES", EACCES, "open keyboard: open /dev/uinput: permission denied"},
      {kGamepad, "EMFILE", EMFILE, "open gamepad: open /dev/uinput: too many open files"},
      {kTablet, "ENODEV", ENODEV, "open tablet: open /dev/uinput: no such device"},
      {kAbsMouse, "EACCES", EACCES, "open absmouse: open /dev/uinput: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeUinput shim;
    shim.Start(fmt::format("open:{}={}", c.dev, c.err));
    auto b = New();
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().Text(), c.want);
    EXPECT_EQ(b.error().Errno(), c.errnum);
    EXPECT_EQ(IsPermissionError(b.error()), c.errnum == EACCES);
    EXPECT_EQ(shim.OpenDescriptors(), 0);
    auto calls = shim.Calls();
    EXPECT_EQ(Teardown(calls), EarlierDestroyed(c.dev));
    for (const auto& call : calls) EXPECT_LE(call.dev, c.dev) << "no device is opened after the failure";
  }
}

TEST(UinputNewTest, SetupFailureAtEachDevice) {
  struct Case {
    int dev;
    const char* rule;  // the request (and argument) that fails
    const char* err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kMouse, "UI_SET_EVBIT@1", "EIO", "setup mouse: EV_KEY: input/output error"},
      {kMouse, "UI_SET_EVBIT@2", "EPERM", "setup mouse: EV_REL: operation not permitted"},
      {kMouse, "UI_SET_RELBIT@6", "EIO", "setup mouse: REL 0x06: input/output error"},
      {kMouse, "UI_SET_RELBIT@12", "EIO", "setup mouse: REL 0x0c: input/output error"},
      {kMouse, "UI_SET_KEYBIT@0x111", "EINVAL", "setup mouse: BTN 0x111: invalid argument"},
      {kMouse, "UI_DEV_SETUP", "EFAULT", "setup mouse: UI_DEV_SETUP: bad address"},
      {kKeyboard, "UI_SET_KEYBIT@1", "EIO", "setup keyboard: keycode 1: input/output error"},
      {kKeyboard, "UI_SET_KEYBIT@255", "EIO", "setup keyboard: keycode 255: input/output error"},
      {kKeyboard, "UI_DEV_CREATE", "ENOMEM", "setup keyboard: UI_DEV_CREATE: cannot allocate memory"},
      {kGamepad, "UI_SET_EVBIT@3", "EIO", "setup gamepad: EV_ABS: input/output error"},
      {kGamepad, "UI_SET_KEYBIT@0x13c", "EIO", "setup gamepad: BTN 0x13c: input/output error"},
      {kGamepad, "UI_SET_ABSBIT@3", "EIO", "setup gamepad: ABS 0x03: input/output error"},
      {kGamepad, "UI_ABS_SETUP@0x11", "EINVAL", "setup gamepad: ABS_SETUP 0x11: invalid argument"},
      {kTablet, "UI_SET_PROPBIT", "EPERM", "setup tablet: INPUT_PROP_DIRECT: operation not permitted"},
      {kTablet, "UI_SET_KEYBIT@0x14a", "EIO", "setup tablet: BTN 0x14a: input/output error"},
      {kTablet, "UI_SET_ABSBIT@0x1a", "EIO", "setup tablet: ABS 0x1a: input/output error"},
      {kTablet, "UI_ABS_SETUP@2", "ERANGE", "setup tablet: ABS_SETUP 0x02: numerical result out of range"},
      {kAbsMouse, "UI_SET_EVBIT@2", "EIO", "setup absmouse: EV_REL: input/output error"},
      {kAbsMouse, "UI_SET_RELBIT@8", "EIO", "setup absmouse: REL_WHEEL: input/output error"},
      {kAbsMouse, "UI_SET_KEYBIT@0x112", "EIO", "setup absmouse: BTN 0x112: input/output error"},
      {kAbsMouse, "UI_ABS_SETUP@1", "EIO", "setup absmouse: ABS_SETUP 0x01: input/output error"},
      {kAbsMouse, "UI_DEV_CREATE", "ENODEV", "setup absmouse: UI_DEV_CREATE: no such device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeUinput shim;
    shim.Start(fmt::format("ioctl:{}:{}={}", c.dev, c.rule, c.err));
    auto b = New();
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().Text(), c.want);
    EXPECT_TRUE(b.error().Errno().has_value());
    EXPECT_EQ(shim.OpenDescriptors(), 0);
    auto calls = shim.Calls();
    ASSERT_FALSE(calls.empty());
    // The failing device is closed, not destroyed; the earlier ones are destroyed newest first.
    std::vector<std::string> want = {fmt::format("close {}", c.dev)};
    auto earlier = EarlierDestroyed(c.dev);
    want.insert(want.end(), earlier.begin(), earlier.end());
    EXPECT_EQ(Teardown(calls), want);
    // Nothing follows the failed request on that device but its close.
    size_t failed = 0;
    while (failed < calls.size() && !calls[failed].injected) ++failed;
    ASSERT_LT(failed + 1, calls.size());
    EXPECT_EQ(calls[failed + 1].call, "close");
    EXPECT_EQ(calls[failed + 1].dev, c.dev);
  }
}

// Routes that note when they are probed and closed, and the shim's log length at the close.
class RecordingRoutes : public TextRoutes {
 public:
  explicit RecordingRoutes(FakeUinput& shim) : shim_(shim) {}
  std::atomic<bool> probed{false};
  std::thread::id probe_thread;
  int closes = 0;
  size_t calls_at_close = 0;
  Result<void> close_result;
  // Set before New: the probe goes on only once released.
  bool hold_probe = false;
  std::atomic<bool> probe_ended{false};
  bool probe_ended_at_close = false;

  void Probe() override {
    probe_thread = std::this_thread::get_id();
    probed = true;
    if (hold_probe) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
    probe_ended = true;
  }
  void ReleaseProbe() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  Result<void> Close() override {
    ++closes;
    calls_at_close = shim_.Calls().size();
    probe_ended_at_close = probe_ended.load();
    return close_result;
  }

 private:
  FakeUinput& shim_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(UinputNewTest, ProbesRoutesOnTheirOwnThreadAndSettles) {
  FakeUinput shim;
  auto routes = std::make_shared<RecordingRoutes>(shim);
  auto start = std::chrono::steady_clock::now();
  auto b = New({.routes = routes});
  ASSERT_TRUE(b.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_TRUE(routes->probed);
  EXPECT_NE(routes->probe_thread, std::this_thread::get_id());
  EXPECT_EQ(routes->closes, 0);
}

TEST(UinputCloseTest, ClosesRoutesFirstThenEachDeviceInOrder) {
  FakeUinput shim;
  auto routes = std::make_shared<RecordingRoutes>(shim);
  auto b = New({.routes = routes});
  ASSERT_TRUE(b.has_value());
  Backend& backend = **b;
  shim.Start();
  ASSERT_TRUE(backend.Close().has_value());
  EXPECT_EQ(routes->closes, 1);
  EXPECT_EQ(routes->calls_at_close, 0u);
  auto calls = shim.Calls();
  EXPECT_EQ(Teardown(calls),
            (std::vector<std::string>{"destroy 1", "close 1", "destroy 2", "close 2", "destroy 3", "close 3",
                                      "destroy 4", "close 4", "destroy 5", "close 5"}));
  EXPECT_EQ(calls.size(), 10u);
  EXPECT_EQ(shim.OpenDescriptors(), 0);

  // A second Close does nothing.
  shim.Start();
  EXPECT_TRUE(backend.Close().has_value());
  EXPECT_EQ(routes->closes, 1);
  // Every operation now fails with "device is closed" and writes nothing.
  const std::vector<std::pair<const char*, std::function<Result<void>()>>> ops = {
      {"KeyPress", [&] { return backend.KeyPress(30, true); }},
      {"MoveMouse", [&] { return backend.MoveMouse(1, 1); }},
      {"MouseButton", [&] { return backend.MouseButton(1, true); }},
      {"MouseMoveAbsolute", [&] { return backend.MouseMoveAbsolute(5, 5); }},
      {"Scroll", [&] { return backend.Scroll(60, ScrollStyle::kDetents); }},
      {"GamepadAxis", [&] { return backend.GamepadAxis(0, 1); }},
      {"PenInput", [&] { return backend.PenInput(3, 1, 1, 1, 0, 0, 0); }},
      {"TypeText", [&] { return backend.TypeText("a"); }},
      {"Shortcut",
       [&] {
         std::vector<ShortcutStep> steps = {{1, 29}};
         return PlayShortcut(backend, steps);
       }},
  };
  for (const auto& [name, op] : ops) {
    auto r = op();
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().Text(), "device is closed") << name;
  }
  EXPECT_TRUE(shim.Calls().empty());
}

// A quit right after the start finds the routes' probe still running: Close returns only once it
// has ended and closes the routes after it, so that nothing of the back-end runs after Close.
TEST(UinputCloseTest, WaitsForTheRoutesProbeBeforeClosingThem) {
  FakeUinput shim;
  auto routes = std::make_shared<RecordingRoutes>(shim);
  routes->hold_probe = true;
  auto b = New({.routes = routes});
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(routes->probed.load());
  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    EXPECT_TRUE((*b)->Close().has_value());
    closed = true;
  });
  // Time for a Close that does not wait to return: it must not, while the probe runs.
  EXPECT_FALSE(zorvik::testing::WaitFor([&] { return closed.load(); }, std::chrono::milliseconds(200)));
  routes->ReleaseProbe();
  closer.join();
  EXPECT_EQ(routes->closes, 1);
  EXPECT_TRUE(routes->probe_ended_at_close);
}

TEST(UinputCloseTest, KeepsTheFirstErrorAndHandlesEveryDevice) {
  struct Case {
    const char* rules;
    bool routes_fail;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", true, "close text routes: ibus gone"},
      {"ioctl:2:UI_DEV_DESTROY=EIO", false, "destroy device: input/output error"},
      {"close:3=EIO", false, "close fd: close /dev/uinput: input/output error"},
      {"close:1=EBADF,ioctl:4:UI_DEV_DESTROY=EIO", false, "close fd: close /dev/uinput: bad file descriptor"},
      {"ioctl:5:UI_DEV_DESTROY=ENODEV", true, "close text routes: ibus gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    FakeUinput shim;
    auto routes = std::make_shared<RecordingRoutes>(shim);
    if (c.routes_fail) routes->close_result = Fail("ibus gone");
    auto b = New({.routes = routes});
    ASSERT_TRUE(b.has_value());
    shim.Start(c.rules);
    auto r = (*b)->Close();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(Teardown(shim.Calls()).size(), 10u);
    EXPECT_EQ(shim.OpenDescriptors(), 0);
  }
}

TEST(UinputCloseTest, DroppingTheBackendReleasesTheDevices) {
  FakeUinput shim;
  {
    auto b = New();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(shim.OpenDescriptors(), 5);
  }
  EXPECT_EQ(shim.OpenDescriptors(), 0);
}

TEST(UinputPermissionTest, IsPermissionError) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const Error eacces = Error::FromErrno(EACCES, "open /dev/uinput");
  const Error eperm = Error::FromErrno(EPERM, "open /dev/uinput");
  // An error number sits on a leaf (the failed call), so the first one along the chain is the
  // only one there is.
  const Case cases[] = {
      {"EACCES on the system call", eacces, true},
      {"EACCES wrapped once", Wrap("open mouse", eacces), true},
      {"EACCES wrapped three times", Wrap("a", Wrap("b", WrapAs("c then d", eacces))), true},
      {"bare EPERM", Error::FromErrno(EPERM, ""), true},
      {"EPERM on the system call", eperm, true},
      {"EPERM wrapped once", Wrap("open mouse", eperm), false},
      {"EPERM wrapped twice", Wrap("create devices", Wrap("open mouse", eperm)), false},
      {"ENODEV", Error::FromErrno(ENODEV, "open /dev/uinput"), false},
      {"ENOENT wrapped", Wrap("open mouse", Error::FromErrno(ENOENT, "open /dev/uinput")), false},
      {"EROFS", Error::FromErrno(EROFS, "open"), false},
      {"text alone", Error("permission denied"), false},
      {"no error number at all", Wrap("open mouse", Error("refused")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPermissionError(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace zorvik::input::uinput::test
