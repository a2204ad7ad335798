#include "src/input/uinput/device.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

namespace zorvik::input::uinput {
namespace {

constexpr const char* kPath = "/dev/uinput";

// The event record as the kernel reads it on 64-bit Linux: seconds, microseconds, type, code,
// value, 24 bytes in all.
struct WireEvent {
  int64_t sec;
  int64_t usec;
  uint16_t type;
  uint16_t code;
  int32_t value;
};
static_assert(sizeof(WireEvent) == 24);
static_assert(sizeof(WireEvent) == sizeof(input_event));
static_assert(offsetof(WireEvent, type) == offsetof(input_event, type));
static_assert(offsetof(WireEvent, code) == offsetof(input_event, code));
static_assert(offsetof(WireEvent, value) == offsetof(input_event, value));

// The request numbers and record sizes the devices are built with.
static_assert(UI_SET_EVBIT == 0x40045564);
static_assert(UI_SET_KEYBIT == 0x40045565);
static_assert(UI_SET_RELBIT == 0x40045566);
static_assert(UI_SET_ABSBIT == 0x40045567);
static_assert(UI_SET_PROPBIT == 0x4004556E);
static_assert(UI_ABS_SETUP == 0x401C5504);
static_assert(UI_DEV_SETUP == 0x405C5503);
static_assert(UI_DEV_CREATE == 0x5501);
static_assert(UI_DEV_DESTROY == 0x5502);
static_assert(sizeof(uinput_setup) == 0x5c);
static_assert(sizeof(uinput_abs_setup) == 0x1c);
static_assert(UINPUT_MAX_NAME_SIZE == 80);

const ErrorKind kShortWrite{"short write"};

}  // namespace

Device::~Device() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Device::Open() {
  int fd = ::open(kPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FailErrno(errno, std::string("open ") + kPath);
  fd_ = fd;
  return {};
}

Result<void> Device::Ioctl(unsigned long request, int arg) {
  if (::ioctl(fd_, request, arg) < 0) return FailErrno(errno, "");
  return {};
}

Result<void> Device::IoctlPtr(unsigned long request, const void* arg) {
  if (::ioctl(fd_, request, arg) < 0) return FailErrno(errno, "");
  return {};
}

Result<void> Device::Create(DeviceId id, std::string_view name) {
  uinput_setup setup{};
  setup.id.bustype = id.bus;
  setup.id.vendor = id.vendor;
  setup.id.product = id.product;
  setup.id.version = id.version;
  std::memcpy(setup.name, name.data(), std::min(name.size(), sizeof(setup.name)));
  setup.ff_effects_max = 0;
  ZORVIK_TRY_WRAP("UI_DEV_SETUP", IoctlPtr(UI_DEV_SETUP, &setup));
  ZORVIK_TRY_WRAP("UI_DEV_CREATE", Ioctl(UI_DEV_CREATE, 0));
  return {};
}

Device::Stamp Device::Now() const {
  auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(clock_.WallNow().time_since_epoch());
  Stamp at{since_epoch.count() / 1'000'000, since_epoch.count() % 1'000'000};
  if (at.usec < 0) {  // before 1970: keep the microseconds in 0..999999
    at.usec += 1'000'000;
    at.sec -= 1;
  }
  return at;
}

namespace {

WireEvent ToWire(const Device::Event& e, int64_t sec, int64_t usec) {
  WireEvent ev{};
  ev.sec = sec;
  ev.usec = usec;
  ev.type = e.type;
  ev.code = e.code;
  ev.value = e.value;
  return ev;
}

}  // namespace

Result<void> Device::WriteAllLocked(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t n;
    do {
      n = ::write(fd_, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FailErrno(errno, std::string("write ") + kPath);
    // The kernel reads whole events; taking none, or part of one, would leave the rest of the
    // report misaligned.
    if (n == 0 || static_cast<size_t>(n) % sizeof(WireEvent) != 0 || static_cast<size_t>(n) > bytes.size()) {
      return Fail(kShortWrite);
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<void> Device::WriteLocked(const Event& e, Stamp at) {
  if (closed_) return Fail("device is closed");
  const WireEvent ev = ToWire(e, at.sec, at.usec);
  return WriteAllLocked(std::as_bytes(std::span(&ev, 1)));
}

Result<void> Device::WriteEvent(uint16_t type, uint16_t code, int32_t value) {
  std::lock_guard lock(mu_);
  return WriteLocked(Event{type, code, value}, Now());
}

Result<void> Device::WriteReport(std::span<const Event> events) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("device is closed");
  const Stamp at = Now();
  // A pen sample is a report of eight or nine events, 240 or more a second: one system call for
  // all of them rather than one each keeps the session's reader short.
  std::array<WireEvent, kReportBatch> wire;
  while (!events.empty()) {
    const size_t n = std::min(events.size(), wire.size());
    for (size_t i = 0; i < n; ++i) wire[i] = ToWire(events[i], at.sec, at.usec);
    ZORVIK_TRY(WriteAllLocked(std::as_bytes(std::span(wire.data(), n))));
    events = events.subspan(n);
  }
  return {};
}

Result<void> Device::Sync() { return WriteEvent(EV_SYN, SYN_REPORT, 0); }

bool Device::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void Device::CloseUncreated() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Device::DestroyAndClose() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  ::ioctl(fd_, UI_DEV_DESTROY, 0);
  ::close(fd_);
  fd_ = -1;
}

void Device::Shutdown(std::optional<Error>* first) {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (fd_ < 0) return;
  if (::ioctl(fd_, UI_DEV_DESTROY, 0) < 0 && !*first) *first = Wrap("destroy device", Error::FromErrno(errno, ""));
  if (::close(fd_) < 0 && !*first) *first = Wrap("close fd", Error::FromErrno(errno, std::string("close ") + kPath));
  fd_ = -1;
}

}  // namespace zorvik::input::uinput
