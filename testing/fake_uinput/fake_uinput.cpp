// fake_uinput: a stand-in for the kernel's /dev/uinput, loaded with LD_PRELOAD.
//
// It intercepts libc's open (and its openat, 64-bit and fortified forms), ioctl, write and close.
// An open of exactly "/dev/uinput" returns a real descriptor (of /dev/null) that the shim tracks;
// requests and writes on it are checked against the kernel's uinput rules:
//   - UI_SET_*BIT and UI_ABS_SETUP only while the device is not created, codes in range;
//   - UI_DEV_SETUP (non-empty name) before UI_DEV_CREATE; axis ranges valid at creation;
//   - events only after creation, in whole 24-byte records;
// and anything else fails with EINVAL. Everything else passes through to libc untouched.
//
// ZORVIK_FAKE_UINPUT_LOG names a file that gets one line per call on a tracked descriptor
// (nothing is recorded when it is unset). ZORVIK_FAKE_UINPUT_FAIL holds failure rules separated
// by commas:
//   open:N=ERR            the N-th open of /dev/uinput fails
//   ioctl:D:REQ=ERR       request REQ (name like UI_DEV_CREATE, or a number) on device D fails
//   ioctl:D:REQ@ARG=ERR   ... only when its argument (the axis code for UI_ABS_SETUP) is ARG
//   write:N=ERR           the N-th write (of one or more events) fails; write:N+=ERR fails it and
//                         every later one
//   close:D=ERR           closing device D's descriptor reports ERR (the descriptor still goes)
// Devices are numbered by the order of their opens, from 1. ERR is an errno name (EACCES,
// ENODEV, ENOENT, EIO, ...) or a number. Tests reconfigure a running process through
// zorvik_fake_uinput_configure (testing/fake_uinput/fake_uinput_log.h).
//
// ZORVIK_FAKE_UINPUT_FORWARD names a Unix datagram socket that gets every accepted write as one
// datagram (forward.h), so that a test can play the events on a display server
// (testing/uinput_x_bridge.h); zorvik_fake_uinput_forward changes it at run time.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_uinput/forward.h"

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using IoctlFn = int (*)(int, unsigned long, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using CloseFn = int (*)(int);

struct RealCalls {
  OpenFn open;
  OpenFn open64;
  OpenatFn openat;
  OpenatFn openat64;
  IoctlFn ioctl;
  WriteFn write;
  CloseFn close;
};

const RealCalls& Real() {
  static const RealCalls r = [] {
    RealCalls c{};
    c.open = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    c.open64 = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open64"));
    c.openat = reinterpret_cast<OpenatFn>(dlsym(RTLD_NEXT, "openat"));
    c.openat64 = reinterpret_cast<OpenatFn>(dlsym(RTLD_NEXT, "openat64"));
    c.ioctl = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    c.write = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    c.close = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
    return c;
  }();
  return r;
}

constexpr const char* kPath = "/dev/uinput";
constexpr int kMaxFd = 4096;
constexpr size_t kEventSize = 24;

struct Errname {
  const char* name;
  int err;
};
constexpr Errname kErrnames[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},   {"EIO", EIO},       {"ENXIO", ENXIO},
    {"E2BIG", E2BIG},   {"EBADF", EBADF},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES},
    {"EFAULT", EFAULT}, {"EBUSY", EBUSY},   {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"EMFILE", EMFILE},
    {"ENOSPC", ENOSPC}, {"ERANGE", ERANGE}, {"ENOTTY", ENOTTY}, {"EROFS", EROFS},   {"ENOSYS", ENOSYS},
};

std::string ErrName(int err) {
  for (const auto& e : kErrnames) {
    if (e.err == err) return e.name;
  }
  return std::to_string(err);
}

bool ParseErr(std::string_view s, int* err) {
  for (const auto& e : kErrnames) {
    if (s == e.name) {
      *err = e.err;
      return true;
    }
  }
  char* end = nullptr;
  std::string t(s);
  long v = std::strtol(t.c_str(), &end, 0);
  if (t.empty() || *end != '\0' || v <= 0) return false;
  *err = static_cast<int>(v);
  return true;
}

struct Request {
  const char* name;
  unsigned long number;
};
constexpr Request kRequests[] = {
    {"UI_SET_EVBIT", UI_SET_EVBIT},   {"UI_SET_KEYBIT", UI_SET_KEYBIT},   {"UI_SET_RELBIT", UI_SET_RELBIT},
    {"UI_SET_ABSBIT", UI_SET_ABSBIT}, {"UI_SET_PROPBIT", UI_SET_PROPBIT}, {"UI_SET_MSCBIT", UI_SET_MSCBIT},
    {"UI_SET_LEDBIT", UI_SET_LEDBIT}, {"UI_SET_SNDBIT", UI_SET_SNDBIT},   {"UI_SET_FFBIT", UI_SET_FFBIT},
    {"UI_SET_SWBIT", UI_SET_SWBIT},   {"UI_ABS_SETUP", UI_ABS_SETUP},     {"UI_DEV_SETUP", UI_DEV_SETUP},
    {"UI_DEV_CREATE", UI_DEV_CREATE}, {"UI_DEV_DESTROY", UI_DEV_DESTROY},
};

const char* RequestName(unsigned long req) {
  for (const auto& r : kRequests) {
    if (r.number == req) return r.name;
  }
  return "unknown";
}

enum class RuleKind { kOpen, kIoctl, kWrite, kClose };
struct Rule {
  RuleKind kind;
  long n = 0;  // open or write ordinal, or device number
  bool and_later = false;
  unsigned long request = 0;
  bool has_arg = false;
  unsigned long arg = 0;
  int err = 0;
};

bool ParseRules(const char* text, std::vector<Rule>* out, std::string* bad) {
  out->clear();
  if (text == nullptr) return true;
  std::string all(text);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t comma = all.find_first_of(",;", pos);
    std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? all.size() + 1 : comma + 1;
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (item.empty()) continue;
    *bad = item;
    size_t eq = item.rfind('=');
    if (eq == std::string::npos) return false;
    Rule r;
    if (!ParseErr(std::string_view(item).substr(eq + 1), &r.err)) return false;
    std::string lhs = item.substr(0, eq);
    std::vector<std::string> parts;
    for (size_t p = 0;;) {
      size_t c = lhs.find(':', p);
      parts.push_back(lhs.substr(p, c == std::string::npos ? std::string::npos : c - p));
      if (c == std::string::npos) break;
      p = c + 1;
    }
    auto number = [](std::string s, long* v) {
      char* end = nullptr;
      *v = std::strtol(s.c_str(), &end, 0);
      return !s.empty() && *end == '\0' && *v > 0;
    };
    if (parts[0] == "open" || parts[0] == "write" || parts[0] == "close") {
      if (parts.size() != 2) return false;
      r.kind = parts[0] == "open" ? RuleKind::kOpen : parts[0] == "write" ? RuleKind::kWrite : RuleKind::kClose;
      std::string n = parts[1];
      if (r.kind == RuleKind::kWrite && !n.empty() && n.back() == '+') {
        r.and_later = true;
        n.pop_back();
      }
      if (!number(n, &r.n)) return false;
    } else if (parts[0] == "ioctl") {
      if (parts.size() != 3) return false;
      r.kind = RuleKind::kIoctl;
      if (!number(parts[1], &r.n)) return false;
      std::string req = parts[2];
      size_t at = req.find('@');
      if (at != std::string::npos) {
        char* end = nullptr;
        std::string a = req.substr(at + 1);
        r.arg = std::strtoul(a.c_str(), &end, 0);
        if (a.empty() || *end != '\0') return false;
        r.has_arg = true;
        req.resize(at);
      }
      bool found = false;
      for (const auto& k : kRequests) {
        if (req == k.name) {
          r.request = k.number;
          found = true;
        }
      }
      if (!found) {
        char* end = nullptr;
        r.request = std::strtoul(req.c_str(), &end, 0);
        if (req.empty() || *end != '\0') return false;
      }
    } else {
      return false;
    }
    out->push_back(r);
  }
  bad->clear();
  return true;
}

enum class DevState { kNew, kSetupDone, kCreated };

struct Device {
  int number = 0;
  int access = O_WRONLY;
  DevState state = DevState::kNew;
  std::bitset<EV_CNT> ev;
  std::bitset<KEY_CNT> key;
  std::bitset<REL_CNT> rel;
  std::bitset<ABS_CNT> abs;
  std::bitset<INPUT_PROP_CNT> prop;
  input_absinfo absinfo[ABS_CNT] = {};
  char name[UINPUT_MAX_NAME_SIZE + 1] = {};

  void Reset() {
    state = DevState::kNew;
    std::memset(name, 0, sizeof(name));
    ev.reset();
    key.reset();
    rel.reset();
    abs.reset();
    prop.reset();
    std::memset(absinfo, 0, sizeof(absinfo));
  }
  bool Announces(uint16_t type, uint16_t code) const {
    switch (type) {
      case EV_SYN:
        return true;
      case EV_KEY:
        return ev[EV_KEY] && code < KEY_CNT && key[code];
      case EV_REL:
        return ev[EV_REL] && code < REL_CNT && rel[code];
      case EV_ABS:
        return ev[EV_ABS] && code < ABS_CNT && abs[code];
      default:
        return type < EV_CNT && ev[type];
    }
  }
};

struct Shim {
  std::mutex mu;
  std::atomic<bool> tracked[kMaxFd] = {};
  Device* devices[kMaxFd] = {};
  int log_fd = -1;
  unsigned long seq = 0;
  long opens = 0;
  long writes = 0;
  std::vector<Rule> rules;
  int forward_fd = -1;  // the datagram socket writes are forwarded on, when forwarding is on
  sockaddr_un forward_to{};
};

Shim& S() {
  static Shim* s = new Shim();  // never destroyed: calls may arrive during exit
  return *s;
}

bool IsTracked(int fd) { return fd >= 0 && fd < kMaxFd && S().tracked[fd].load(std::memory_order_acquire); }

std::string Hex(const void* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 15]);
  }
  return out;
}

// Appends one line (under the shim's mutex): "<seq> fd=<fd> dev=<n> <call> <details> -> <ret>".
void Log(int fd, int dev, const char* call, const std::string& details, long ret, int err, bool injected) {
  Shim& s = S();
  ++s.seq;
  if (s.log_fd < 0) return;
  std::string line = std::to_string(s.seq) + " fd=" + std::to_string(fd) + " dev=" + std::to_string(dev) + " " +
                     call;
  if (!details.empty()) line += " " + details;
  line += " -> " + std::to_string(ret);
  if (ret < 0) line += " errno=" + ErrName(err);
  if (injected) line += " injected";
  line += "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = Real().write(s.log_fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

std::string FlagNames(int flags) {
  std::string out;
  int acc = flags & O_ACCMODE;
  out = acc == O_RDONLY ? "O_RDONLY" : acc == O_WRONLY ? "O_WRONLY" : acc == O_RDWR ? "O_RDWR" : "O_ACC3";
  struct {
    int bit;
    const char* name;
  } const kBits[] = {{O_CREAT, "O_CREAT"},   {O_EXCL, "O_EXCL"},         {O_NOCTTY, "O_NOCTTY"},
                     {O_TRUNC, "O_TRUNC"},   {O_APPEND, "O_APPEND"},     {O_NONBLOCK, "O_NONBLOCK"},
                     {O_SYNC, "O_SYNC"},     {O_CLOEXEC, "O_CLOEXEC"},   {O_DIRECTORY, "O_DIRECTORY"},
                     {O_NOFOLLOW, "O_NOFOLLOW"}, {O_LARGEFILE, "O_LARGEFILE"}};
  for (const auto& b : kBits) {
    if ((flags & b.bit) == b.bit && b.bit != 0) out += std::string("|") + b.name;
  }
  return out;
}

const Rule* FindRule(RuleKind kind, long n, unsigned long request = 0, unsigned long arg = 0) {
  for (const Rule& r : S().rules) {
    if (r.kind != kind) continue;
    if (kind == RuleKind::kIoctl) {
      if (r.n == n && r.request == request && (!r.has_arg || r.arg == arg)) return &r;
    } else if (r.n == n || (r.and_later && n >= r.n)) {
      return &r;
    }
  }
  return nullptr;
}

int OpenUinput(int flags, int mode) {
  Shim& s = S();
  std::lock_guard lock(s.mu);
  long number = ++s.opens;
  char details[160];
  std::snprintf(details, sizeof(details), "path=%s flags=0x%x flagnames=%s mode=%#o", kPath, flags,
                FlagNames(flags).c_str(), mode);
  if (const Rule* r = FindRule(RuleKind::kOpen, number)) {
    Log(-1, static_cast<int>(number), "open", details, -1, r->err, true);
    errno = r->err;
    return -1;
  }
  int fd = Real().openat(AT_FDCWD, "/dev/null", O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
  if (fd < 0) {
    int err = errno;
    Log(-1, static_cast<int>(number), "open", details, -1, err, false);
    errno = err;
    return -1;
  }
  if (fd >= kMaxFd) {
    Real().close(fd);
    Log(-1, static_cast<int>(number), "open", details, -1, EMFILE, false);
    errno = EMFILE;
    return -1;
  }
  auto* dev = new Device();
  dev->number = static_cast<int>(number);
  dev->access = flags & O_ACCMODE;
  s.devices[fd] = dev;
  s.tracked[fd].store(true, std::memory_order_release);
  Log(fd, dev->number, "open", details, fd, 0, false);
  return fd;
}

// Out of line so the compiler's nonnull assumption about open's path does not drop the check.
__attribute__((noinline)) bool IsUinputPath(const char* path) {
  return path != nullptr && std::strcmp(path, kPath) == 0;
}

int OpenAny(const char* path, int flags, va_list ap, int (*forward)(const char*, int, int)) {
  int mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(ap, int);
  if (IsUinputPath(path)) return OpenUinput(flags, mode);
  return forward(path, flags, mode);
}

int SetBit(Device& d, unsigned long req, unsigned long arg) {
  if (d.state == DevState::kCreated) return EINVAL;
  auto set = [&](auto& bits) {
    if (arg >= bits.size()) return EINVAL;
    bits.set(arg);
    return 0;
  };
  switch (req) {
    case UI_SET_EVBIT:
      return set(d.ev);
    case UI_SET_KEYBIT:
      return set(d.key);
    case UI_SET_RELBIT:
      return set(d.rel);
    case UI_SET_ABSBIT:
      return set(d.abs);
    case UI_SET_PROPBIT:
      return set(d.prop);
    default:
      return EINVAL;  // the other bit kinds are not emulated
  }
}

bool AbsinfoValid(const input_absinfo& a) {
  if (a.minimum > a.maximum) return false;
  if (a.flat > static_cast<long long>(a.maximum) - a.minimum) return false;
  return true;
}

int IoctlUinput(int fd, unsigned long req, unsigned long arg) {
  Shim& s = S();
  std::unique_lock lock(s.mu);
  if (s.devices[fd] == nullptr) {  // closed by another thread meanwhile
    lock.unlock();
    return Real().ioctl(fd, req, arg);
  }
  Device& d = *s.devices[fd];
  char details[512];
  int n = std::snprintf(details, sizeof(details), "ioctl req=0x%lx name=%s", req, RequestName(req));
  auto add = [&](const char* fmt, auto... v) {
    if (n >= 0 && static_cast<size_t>(n) < sizeof(details)) {
      n += std::snprintf(details + n, sizeof(details) - static_cast<size_t>(n), fmt, v...);
    }
  };
  unsigned long match_arg = arg;
  bool is_bit = req == UI_SET_EVBIT || req == UI_SET_KEYBIT || req == UI_SET_RELBIT || req == UI_SET_ABSBIT ||
                req == UI_SET_PROPBIT || req == UI_SET_MSCBIT || req == UI_SET_LEDBIT || req == UI_SET_SNDBIT ||
                req == UI_SET_FFBIT || req == UI_SET_SWBIT;
  uinput_abs_setup abs{};
  uinput_setup setup{};
  if (is_bit) {
    add(" arg=%lu", arg);
  } else if (req == UI_ABS_SETUP) {
    std::memcpy(&abs, reinterpret_cast<const void*>(arg), sizeof(abs));
    match_arg = abs.code;
    add(" hex=%s code=%u value=%d min=%d max=%d fuzz=%d flat=%d res=%d", Hex(&abs, sizeof(abs)).c_str(), abs.code,
        abs.absinfo.value, abs.absinfo.minimum, abs.absinfo.maximum, abs.absinfo.fuzz, abs.absinfo.flat,
        abs.absinfo.resolution);
  } else if (req == UI_DEV_SETUP) {
    std::memcpy(&setup, reinterpret_cast<const void*>(arg), sizeof(setup));
    char name[UINPUT_MAX_NAME_SIZE + 1] = {};
    std::memcpy(name, setup.name, UINPUT_MAX_NAME_SIZE);
    std::string quoted;
    for (const char* c = name; *c; ++c) {
      if (*c == '"' || *c == '\\') quoted += '\\';
      quoted += *c;
    }
    add(" hex=%s bus=%u vendor=%u product=%u version=%u devname=\"%s\" ff=%u", Hex(&setup, sizeof(setup)).c_str(),
        setup.id.bustype, setup.id.vendor, setup.id.product, setup.id.version, quoted.c_str(), setup.ff_effects_max);
  } else if (req != UI_DEV_CREATE && req != UI_DEV_DESTROY) {
    add(" arg=0x%lx", arg);
  }

  if (const Rule* r = FindRule(RuleKind::kIoctl, d.number, req, match_arg)) {
    Log(fd, d.number, "ioctl", details, -1, r->err, true);
    errno = r->err;
    return -1;
  }
  int err = 0;
  if (is_bit) {
    err = SetBit(d, req, arg);
  } else if (req == UI_ABS_SETUP) {
    if (d.state == DevState::kCreated) {
      err = EINVAL;
    } else if (abs.code >= ABS_CNT) {
      err = ERANGE;
    } else if (!AbsinfoValid(abs.absinfo)) {
      err = EINVAL;
    } else {
      d.abs.set(abs.code);
      d.absinfo[abs.code] = abs.absinfo;
    }
  } else if (req == UI_DEV_SETUP) {
    if (d.state == DevState::kCreated || setup.name[0] == '\0') {
      err = EINVAL;
    } else {
      d.state = DevState::kSetupDone;
      std::memcpy(d.name, setup.name, UINPUT_MAX_NAME_SIZE);
    }
  } else if (req == UI_DEV_CREATE) {
    if (d.state != DevState::kSetupDone) {
      err = EINVAL;
    } else {
      for (size_t code = 0; code < ABS_CNT; ++code) {
        if (d.abs[code] && !AbsinfoValid(d.absinfo[code])) err = EINVAL;
      }
      if (err == 0) d.state = DevState::kCreated;
    }
  } else if (req == UI_DEV_DESTROY) {
    d.Reset();  // the kernel frees the input device; the file stays open for a new one
  } else {
    err = EINVAL;
  }
  Log(fd, d.number, "ioctl", details, err == 0 ? 0 : -1, err, false);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

// Sends an accepted write to the forwarding socket (under the shim's mutex, so datagrams leave in
// the order of the writes). A reader that is gone loses the datagram; one that is slow holds the
// writer up to the socket's send time-out, as a full kernel queue would not, but a test's reader
// that stops reading is a broken test, not a desktop.
void Forward(const Device& d, const void* buf, size_t count) {
  Shim& s = S();
  if (s.forward_fd < 0) return;
  zorvik::testing::ForwardHeader h;
  h.device = d.number;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  h.written_ns = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  using zorvik::testing::kForwardHasAbsXY;
  if (d.ev[EV_ABS] && d.abs[ABS_X] && d.abs[ABS_Y]) h.caps |= kForwardHasAbsXY;
  if (d.ev[EV_REL] && d.rel[REL_X] && d.rel[REL_Y]) h.caps |= zorvik::testing::kForwardHasRelXY;
  if (d.ev[EV_KEY] && d.key[BTN_LEFT]) h.caps |= zorvik::testing::kForwardHasBtnLeft;
  if (d.ev[EV_KEY] && d.key[BTN_TOUCH]) h.caps |= zorvik::testing::kForwardHasBtnTouch;
  if (d.ev[EV_KEY] && d.key[BTN_TOOL_PEN]) h.caps |= zorvik::testing::kForwardHasToolPen;
  h.abs_x_min = d.absinfo[ABS_X].minimum;
  h.abs_x_max = d.absinfo[ABS_X].maximum;
  h.abs_y_min = d.absinfo[ABS_Y].minimum;
  h.abs_y_max = d.absinfo[ABS_Y].maximum;
  std::memcpy(h.name, d.name, std::min(sizeof(h.name) - 1, sizeof(d.name)));
  const size_t events = count / kEventSize;
  for (size_t first = 0; first < events; first += zorvik::testing::kForwardMaxEvents) {
    const size_t n = std::min<size_t>(zorvik::testing::kForwardMaxEvents, events - first);
    h.count = static_cast<uint32_t>(n);
    unsigned char datagram[sizeof(h) + zorvik::testing::kForwardMaxEvents * kEventSize];
    std::memcpy(datagram, &h, sizeof(h));
    std::memcpy(datagram + sizeof(h), static_cast<const char*>(buf) + first * kEventSize, n * kEventSize);
    while (::sendto(s.forward_fd, datagram, sizeof(h) + n * kEventSize, MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&s.forward_to), sizeof(s.forward_to)) < 0 &&
           errno == EINTR) {
    }
  }
}

// Points forwarding at the socket `path` (none or empty: off). -1 when the path does not fit.
int ForwardToLocked(const char* path) {
  Shim& s = S();
  if (s.forward_fd >= 0) Real().close(s.forward_fd);
  s.forward_fd = -1;
  if (path == nullptr || *path == '\0') return 0;
  if (std::strlen(path) >= sizeof(s.forward_to.sun_path)) {
    std::fprintf(stderr, "fake_uinput: forwarding socket path too long: %s\n", path);
    return -1;
  }
  s.forward_to = sockaddr_un{};
  s.forward_to.sun_family = AF_UNIX;
  std::strcpy(s.forward_to.sun_path, path);
  s.forward_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.forward_fd < 0) return -1;
  timeval limit{1, 0};
  ::setsockopt(s.forward_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  return 0;
}

ssize_t WriteUinput(int fd, const void* buf, size_t count) {
  Shim& s = S();
  std::unique_lock lock(s.mu);
  if (s.devices[fd] == nullptr) {  // closed by another thread meanwhile
    lock.unlock();
    return Real().write(fd, buf, count);
  }
  Device& d = *s.devices[fd];
  long number = ++s.writes;
  bool recording = s.log_fd >= 0;
  std::string details;
  int unannounced = 0;
  if (recording) {
    details = "write len=" + std::to_string(count) + " hex=" + Hex(buf, count);
    if (count > 0 && count % kEventSize == 0) {
      details += " ev=";
      for (size_t off = 0; off < count; off += kEventSize) {
        input_event e;
        std::memcpy(&e, static_cast<const char*>(buf) + off, kEventSize);
        if (off > 0) details += ",";
        details += std::to_string(e.type) + ":" + std::to_string(e.code) + ":" + std::to_string(e.value) + "@" +
                   std::to_string(e.input_event_sec) + "." + std::to_string(e.input_event_usec);
        if (!d.Announces(e.type, e.code)) ++unannounced;
      }
      details += " unannounced=" + std::to_string(unannounced);
    }
  }
  if (const Rule* r = FindRule(RuleKind::kWrite, number)) {
    Log(fd, d.number, "write", details, -1, r->err, true);
    errno = r->err;
    return -1;
  }
  int err = 0;
  if (d.access == O_RDONLY) {
    err = EBADF;
  } else if (d.state != DevState::kCreated || count == 0 || count % kEventSize != 0) {
    err = EINVAL;
  }
  Log(fd, d.number, "write", details, err == 0 ? static_cast<long>(count) : -1, err, false);
  if (err != 0) {
    errno = err;
    return -1;
  }
  const int saved = errno;
  Forward(d, buf, count);
  errno = saved;
  return static_cast<ssize_t>(count);
}

int CloseUinput(int fd) {
  Shim& s = S();
  std::unique_lock lock(s.mu);
  Device* d = s.devices[fd];
  if (d == nullptr) {  // closed by another thread meanwhile
    lock.unlock();
    return Real().close(fd);
  }
  s.tracked[fd].store(false, std::memory_order_release);
  s.devices[fd] = nullptr;
  int rc = Real().close(fd);
  int err = rc < 0 ? errno : 0;
  bool injected = false;
  if (const Rule* r = FindRule(RuleKind::kClose, d->number)) {
    rc = -1;
    err = r->err;
    injected = true;
  }
  Log(fd, d->number, "close", "", rc, err, injected);
  delete d;
  errno = err;
  return rc;
}

int ConfigureLocked(const char* log_path, const char* rules) {
  Shim& s = S();
  std::vector<Rule> parsed;
  std::string bad;
  if (!ParseRules(rules, &parsed, &bad)) {
    std::fprintf(stderr, "fake_uinput: bad failure rule %s\n", bad.c_str());
    return -1;
  }
  if (s.log_fd >= 0) Real().close(s.log_fd);
  s.log_fd = -1;
  if (log_path != nullptr && *log_path != '\0') {
    s.log_fd = Real().openat(AT_FDCWD, log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (s.log_fd < 0) {
      std::fprintf(stderr, "fake_uinput: cannot open %s: %s\n", log_path, std::strerror(errno));
      return -1;
    }
  }
  s.rules = std::move(parsed);
  s.seq = 0;
  s.opens = 0;
  s.writes = 0;
  return 0;
}

__attribute__((constructor)) void LoadFromEnvironment() {
  Real();
  std::lock_guard lock(S().mu);
  if (ConfigureLocked(std::getenv("ZORVIK_FAKE_UINPUT_LOG"), std::getenv("ZORVIK_FAKE_UINPUT_FAIL")) != 0 ||
      ForwardToLocked(std::getenv("ZORVIK_FAKE_UINPUT_FORWARD")) != 0) {
    std::abort();  // a tester's mistake: better loud than a run that ignores its rules
  }
}

int ForwardOpen(const char* p, int f, int m) { return Real().open(p, f, m); }
int ForwardOpen64(const char* p, int f, int m) { return Real().open64(p, f, m); }

}  // namespace

extern "C" {

// Restarts the recording and the counters with a new log file (none: recording off) and new
// failure rules. Returns 0, or -1 when a rule does not parse or the log cannot be opened.
__attribute__((visibility("default"))) int zorvik_fake_uinput_configure(const char* log_path, const char* rules) {
  std::lock_guard lock(S().mu);
  return ConfigureLocked(log_path, rules);
}

// Forwards every accepted write from now on to the Unix datagram socket at `path` (nullptr or
// empty: forwarding off). Returns 0, or -1 when the path is too long for a socket address.
__attribute__((visibility("default"))) int zorvik_fake_uinput_forward(const char* path) {
  std::lock_guard lock(S().mu);
  return ForwardToLocked(path);
}

// The number of /dev/uinput descriptors open right now.
__attribute__((visibility("default"))) int zorvik_fake_uinput_open_count() {
  std::lock_guard lock(S().mu);
  int n = 0;
  for (int fd = 0; fd < kMaxFd; ++fd) n += S().devices[fd] != nullptr;
  return n;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int r = OpenAny(path, flags, ap, ForwardOpen);
  va_end(ap);
  return r;
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int r = OpenAny(path, flags, ap, ForwardOpen64);
  va_end(ap);
  return r;
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(ap, int);
  va_end(ap);
  if (IsUinputPath(path)) return OpenUinput(flags, mode);
  return Real().openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(ap, int);
  va_end(ap);
  if (IsUinputPath(path)) return OpenUinput(flags, mode);
  return Real().openat64(dirfd, path, flags, mode);
}

// The fortified forms (-D_FORTIFY_SOURCE) take no mode.
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }
int __openat_2(int dirfd, const char* path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char* path, int flags) { return openat64(dirfd, path, flags); }

int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  unsigned long arg = va_arg(ap, unsigned long);
  va_end(ap);
  if (IsTracked(fd)) return IoctlUinput(fd, request, arg);
  return Real().ioctl(fd, request, arg);
}

ssize_t write(int fd, const void* buf, size_t count) {
  if (IsTracked(fd)) return WriteUinput(fd, buf, count);
  return Real().write(fd, buf, count);
}

int close(int fd) {
  if (IsTracked(fd)) return CloseUinput(fd);
  return Real().close(fd);
}

}  // extern "C"
