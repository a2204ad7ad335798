// A small program the logging tests run as a child process: crashes on purpose, logs through
// filelog under limits the test process should not take on itself, and opens log files as
// another user.
//
//   logging_helper crash <dir> segv|abort|throw|fpe|overflow|none
//   logging_helper filelog <dir> <records> [debug] [fsize=<bytes>]
//   logging_helper openappend <path>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "src/logging/crashlog.h"
#include "src/logging/filelog.h"
#include "src/logging/log.h"
#include "src/logging/logfile.h"

namespace {

using namespace zorvik;

// A thread that sits in a wait, so the crash report has another stack to show. Owned by the
// helper for the rest of its life; a run that does not crash stops and joins it at exit.
void StartIdleThread() {
  static std::jthread idle([](std::stop_token st) {
    pthread_setname_np(pthread_self(), "idle-waiter");
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, st, [] { return false; });
  });
}

}  // namespace

// Outside the anonymous namespace: exported, so the backtraces of the tests can name them.
// The null store is the point: the undefined-behaviour checker must let it reach the CPU.
[[gnu::noinline, gnu::no_sanitize("null")]] void CrashBySegv() {
  // Both volatile: an optimiser that knew the pointer was null would treat the call as unreachable
  // and drop it (g++ 12 at -O2 does), and one that did not would still keep the store.
  volatile int* volatile p = nullptr;
  *p = 42;
}

// Recurses until the stack runs out; the report must still be written (on the spare stack).
volatile long g_recurse_limit = 1L << 40;  // never reached; keeps the compiler from seeing a loop

[[gnu::noinline]] long Recurse(long depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth >= g_recurse_limit) return pad[0];
  return Recurse(depth + 1) + pad[0];
}

[[gnu::noinline]] void ThrowFromThread() {
  std::thread t([] {
    pthread_setname_np(pthread_self(), "thrower");
    throw std::runtime_error("boom from a worker");
  });
  t.join();
}

namespace {

int Crash(const std::string& dir, const std::string& how) {
  if (auto st = crashlog::Init(dir, "9.9.9-test"); !st) {
    std::fprintf(stderr, "init: %s\n", st.error().Text().c_str());
    return 3;
  }
  StartIdleThread();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (how == "segv") CrashBySegv();
  if (how == "abort") std::abort();
  if (how == "throw") ThrowFromThread();
  if (how == "fpe") raise(SIGFPE);
  if (how == "overflow") return static_cast<int>(Recurse(0));
  if (how == "none") return 0;
  return 4;
}

int FileLog(int argc, char** argv) {
  std::string dir = argv[2];
  int records = std::atoi(argv[3]);
  log::Level level = log::Level::kInfo;
  long fsize = -1;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "debug") == 0) level = log::Level::kDebug;
    if (std::strncmp(argv[i], "fsize=", 6) == 0) fsize = std::atol(argv[i] + 6);
  }
  if (auto st = filelog::Init(dir, level); !st) {
    std::fprintf(stdout, "init: %s\n", st.error().Text().c_str());
    return 3;
  }
  if (fsize >= 0) {
    // A full disk for this process: writes past the limit fail with EFBIG instead of a signal.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {
      static_cast<rlim_t>(fsize), static_cast<rlim_t>(fsize)
    };
    setrlimit(RLIMIT_FSIZE, &rl);
  }
  for (int i = 0; i < records; ++i) {
    log::Debug("debug record", {{"n", i}});
    log::Info("info record", {{"n", i}});
  }
  return 0;
}

int OpenAppend(const std::string& path) {
  auto fd = logfile::OpenAppend(path);
  if (!fd) {
    std::fprintf(stdout, "%s\n", fd.error().Text().c_str());
    return 1;
  }
  const char kLine[] = "written by the helper\n";
  if (write(*fd, kLine, sizeof(kLine) - 1) != static_cast<ssize_t>(sizeof(kLine) - 1)) return 2;
  close(*fd);
  std::fprintf(stdout, "ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "crash" && argc == 4) return Crash(argv[2], argv[3]);
  if (cmd == "filelog" && argc >= 4) return FileLog(argc, argv);
  if (cmd == "openappend" && argc == 3) return OpenAppend(argv[2]);
  std::fprintf(stderr, "usage: logging_helper crash|filelog|openappend ...\n");
  return 2;
}
