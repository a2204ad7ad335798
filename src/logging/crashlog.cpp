#include "src/logging/crashlog.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "src/base/text.h"
#include "src/logging/log.h"
#include "src/logging/logfile.h"

namespace zorvik::crashlog {

namespace {

// ---- Everything from here to the end of this namespace runs inside signal handlers: only
// async-signal-safe calls (write, open, read, close, getdents64, tgkill, nanosleep,
// clock_gettime, sigaction, backtrace after it has been primed), no allocation, no locks.

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;
constexpr int kMaxOtherThreads = 64;
constexpr long kDumpWaitNanos = 200'000'000;      // per thread
constexpr long kDumpBudgetNanos = 2'000'000'000;  // for all of them: a crash must still end soon

std::atomic<int> g_crash_fd{-1};
std::atomic<pid_t> g_crashing_tid{0};  // the thread writing a report
std::atomic<pid_t> g_dump_tid{0};      // the thread asked for its stack
std::atomic<int> g_dump_done{0};
int g_dump_signal = 0;

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A report line goes to crash.log and to standard error alike.
void Put(const char* s, size_t n) {
  int fds[2] = {g_crash_fd.load(std::memory_order_relaxed), STDERR_FILENO};
  for (int fd : fds) {
    if (fd < 0) continue;
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd, s + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
  }
}
void Put(const char* s) { Put(s, std::strlen(s)); }

void PutDec(uint64_t v, int min_digits = 1) {
  char buf[24];
  int i = sizeof(buf);
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
    --min_digits;
  } while (v != 0 || min_digits > 0);
  Put(buf + i, sizeof(buf) - static_cast<size_t>(i));
}

void PutHex(uint64_t v) {
  char buf[18];
  int i = sizeof(buf);
  do {
    buf[--i] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  buf[--i] = 'x';
  buf[--i] = '0';
  Put(buf + i, sizeof(buf) - static_cast<size_t>(i));
}

// The current time in UTC, RFC 3339 with whole seconds (local time needs the zone database,
// which is not safe to read here).
void PutUtcNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  int64_t secs = ts.tv_sec;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Civil date from days since 1970-01-01.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  PutDec(static_cast<uint64_t>(y), 4);
  Put("-");
  PutDec(static_cast<uint64_t>(m), 2);
  Put("-");
  PutDec(static_cast<uint64_t>(d), 2);
  Put("T");
  PutDec(static_cast<uint64_t>(rem / 3600), 2);
  Put(":");
  PutDec(static_cast<uint64_t>(rem / 60 % 60), 2);
  Put(":");
  PutDec(static_cast<uint64_t>(rem % 60), 2);
  Put("Z");
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV (segmentation violation)";
    case SIGBUS:
      return "SIGBUS (bus error)";
    case SIGFPE:
      return "SIGFPE (floating-point exception)";
    case SIGILL:
      return "SIGILL (illegal instruction)";
    case SIGABRT:
      return "SIGABRT (abort)";
    default:
      return "signal";
  }
}

// Writes `thread <tid> "<name>"`, the name read from /proc.
void PutThread(pid_t tid) {
  Put("thread ");
  PutDec(static_cast<uint64_t>(tid));
  char path[64] = "/proc/self/task/";
  size_t len = std::strlen(path);
  char digits[16];
  int i = sizeof(digits);
  uint64_t v = static_cast<uint64_t>(tid);
  do {
    digits[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  std::memcpy(path + len, digits + i, sizeof(digits) - static_cast<size_t>(i));
  len += sizeof(digits) - static_cast<size_t>(i);
  std::memcpy(path + len, "/comm", 6);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char name[32];
  ssize_t n = ::read(fd, name, sizeof(name));
  ::close(fd);
  if (n <= 0) return;
  while (n > 0 && (name[n - 1] == '\n' || name[n - 1] == '\0')) --n;
  Put(" \"");
  Put(name, static_cast<size_t>(n));
  Put("\"");
}

void PutBacktrace() {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  int fd = g_crash_fd.load(std::memory_order_relaxed);
  if (fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void SleepNanos(long ns) {
  struct timespec ts {
    0, ns
  };
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Another thread asked this one for its stack.
void OnDumpSignal(int, siginfo_t*, void*) {
  int saved = errno;
  if (g_dump_tid.load() == Tid()) {
    PutBacktrace();
    g_dump_done.store(1);
  }
  errno = saved;
}

// Best effort: every other thread of the process is asked, one at a time, to write its own stack
// from a signal handler. A thread that has the signal blocked or is stuck in the kernel does not
// answer in time and is reported without a stack.
void DumpOtherThreads(pid_t self) {
  if (g_dump_signal == 0) return;
  int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  pid_t pid = ::getpid();
  int asked = 0;
  long budget = kDumpBudgetNanos;
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof(buf));
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct Dirent {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      auto* d = reinterpret_cast<Dirent*>(buf + off);
      off += d->reclen;
      pid_t tid = 0;
      bool numeric = d->name[0] != '\0';
      for (const char* c = d->name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
          numeric = false;
        else
          tid = tid * 10 + (*c - '0');
      }
      if (!numeric || tid == self) continue;
      if (++asked > kMaxOtherThreads || budget <= 0) {
        Put("\n(more threads not shown)\n");
        ::close(dir);
        return;
      }
      Put("\n");
      PutThread(tid);
      Put(":\n");
      g_dump_done.store(0);
      g_dump_tid.store(tid);
      bool answered = false;
      if (::syscall(SYS_tgkill, pid, tid, g_dump_signal) == 0) {
        for (long waited = 0; waited < kDumpWaitNanos && budget > 0; waited += 1'000'000) {
          if (g_dump_done.load()) {
            answered = true;
            break;
          }
          SleepNanos(1'000'000);
          budget -= 1'000'000;
        }
      }
      g_dump_tid.store(0);
      if (!answered) Put("(no stack: the thread did not answer)\n");
    }
  }
  ::close(dir);
}

void ReraiseDefault(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Pending until this handler returns; then the default action ends the process.
  ::syscall(SYS_tgkill, ::getpid(), Tid(), sig);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  int saved = errno;
  pid_t self = Tid();
  pid_t expected = 0;
  if (!g_crashing_tid.compare_exchange_strong(expected, self)) {
    if (expected != self) {
      // Another thread is writing its report; give it time to finish and end the process.
      for (int i = 0; i < 100; ++i) SleepNanos(100'000'000);
    }
    ReraiseDefault(sig);  // a crash inside the report itself: die at once
    errno = saved;
    return;
  }
  Put("\n=== crash at ");
  PutUtcNow();
  Put(": ");
  Put(SignalName(sig));
  Put(", signal ");
  PutDec(static_cast<uint64_t>(sig));
  if (info != nullptr) {
    Put(", code ");
    if (info->si_code < 0) Put("-");
    PutDec(static_cast<uint64_t>(info->si_code < 0 ? -static_cast<int64_t>(info->si_code) : info->si_code));
    if (sig != SIGABRT) {
      Put(", address ");
      PutHex(reinterpret_cast<uintptr_t>(info->si_addr));
    }
  }
  Put(", pid ");
  PutDec(static_cast<uint64_t>(::getpid()));
  Put(" ===\n");
  PutThread(self);
  Put(" (crashed):\n");
  PutBacktrace();
  DumpOtherThreads(self);
  Put("=== end of crash report ===\n");
  ReraiseDefault(sig);
  errno = saved;
}

// ---- Ordinary code from here on.

// Names the uncaught exception, then aborts; the SIGABRT handler writes the stacks.
[[noreturn]] void OnTerminate() {
  std::string what = "terminate called without an active exception";
  if (std::exception_ptr e = std::current_exception()) {
    std::string type = "unknown type";
    if (const std::type_info* t = abi::__cxa_current_exception_type()) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
      type = status == 0 && demangled != nullptr ? demangled : t->name();
      std::free(demangled);
    }
    what = "terminate called after an uncaught exception of type " + type;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what += ": ";
      what += ex.what();
    } catch (...) {
    }
  }
  Put("\n=== crash: ");
  Put(what.data(), what.size());
  Put(" in ");
  PutThread(Tid());
  Put(" ===\n");
  std::abort();
}

// The faulting thread needs a stack of its own to report a stack overflow.
void InstallAltStack() {
  static char* stack = nullptr;
  if (stack != nullptr) return;
  size_t size = 64 * 1024 + SIGSTKSZ;
  stack = static_cast<char*>(std::malloc(size));
  if (stack == nullptr) return;
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = size;
  ::sigaltstack(&ss, nullptr);
}

Status InstallHandlers() {
  static std::once_flag once;
  static Status result;
  std::call_once(once, [] {
    // backtrace() loads the unwinder on first use, which allocates: do that now, not in a handler.
    void* frames[2];
    ::backtrace(frames, 2);
    InstallAltStack();
    g_dump_signal = SIGRTMAX - 3;
    struct sigaction dump {};
    dump.sa_sigaction = OnDumpSignal;
    dump.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&dump.sa_mask);
    if (::sigaction(g_dump_signal, &dump, nullptr) != 0) {
      result = FailErrno(errno, "sigaction");
      return;
    }
    for (int sig : kFatalSignals) {
      struct sigaction sa {};
      sa.sa_sigaction = OnFatalSignal;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      if (::sigaction(sig, &sa, nullptr) != 0) {
        result = FailErrno(errno, "sigaction");
        return;
      }
    }
    std::set_terminate(OnTerminate);
  });
  return result;
}

bool IsPermission(const Error& e) {
  auto err = e.Errno();
  return err && (*err == EACCES || *err == EPERM);
}

}  // namespace

std::string LogPath(const std::string& config_dir) { return config_dir + "/crash.log"; }

std::string_view CompilerVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown compiler";
#endif
}

std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string Banner(std::string_view version, WallTime start, int pid) {
  return fmt::format("\n=== zorvik-server {} started {} ({} linux/{}, pid {}) ===\n", version,
                     FormatLocalSeconds(start), CompilerVersion(), Arch(), pid);
}

Status Init(const std::string& config_dir, std::string_view version) {
  std::string path = LogPath(config_dir);
  if (auto st = logfile::MkdirAll(config_dir, 0700); !st) {
    return Fail(WrapAs(fmt::format("crashlog dir {}: {}", config_dir, st.error().Text()), st.error()));
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size >= kMaxSize) {
    int rc;
    do {
      rc = ::truncate(path.c_str(), 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      Error err = Error::FromErrno(errno, "truncate " + path);
      if (!IsPermission(err))
        log::Warn("could not trim oversized crash log", {{"path", path}, {"error", err}});
    }
  }

  auto opened = logfile::OpenAppend(path);
  if (!opened) {
    return Fail(WrapAs(fmt::format("crashlog open {}: {}", path, opened.error().Text()), opened.error()));
  }
  int fd = *opened;
  std::string banner = Banner(version, std::chrono::system_clock::now(), static_cast<int>(::getpid()));
  (void)!::write(fd, banner.data(), banner.size());

  auto set_output = [&](Error e) {
    return Fail(WrapAs(fmt::format("crashlog set output {}: {}", path, e.Text()), e));
  };
  int keep = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (keep < 0) {
    Error e = Error::FromErrno(errno, "dup");
    ::close(fd);
    return set_output(std::move(e));
  }
  ::close(fd);
  if (auto installed = InstallHandlers(); !installed) {
    ::close(keep);
    return set_output(installed.error());
  }
  int old = g_crash_fd.exchange(keep);
  if (old >= 0) ::close(old);
  return {};
}

}  // namespace zorvik::crashlog
