// One server per user. The first start takes an exclusive flock on instance.lock in the
// configuration directory (and records its pid and version there); later starts find the lock
// held and talk to the holder over instance.sock, a Unix stream socket with a one-line protocol:
//
//   later start          holder
//   "show\n"    ->       calls show(), replies "ok\n"        (same version: bring up the window)
//   "state\n"   ->       replies "ok\n"                      (other version: is it alive?)
//               <-       "quitting\n" instead, once Quitting() was called; the later start then
//                        waits for the lock to be let go (AwaitRelease)
//
// Every line is read through a 64-byte limit and compared exactly; each exchange has 2 s. The
// holder answers one connection at a time, and only connections from its own user.
//
//   ZORVIK_TRY_ASSIGN(auto lock, singleinstance::Acquire(dir, version));
//   lock->Listen([&] { later_starts.try_push(); });
//   ...
//   lock->Quitting();  // before shutdown
//   lock->Release();   // after shutdown (also done by the destructor)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/once.h"
#include "src/base/unique_fd.h"

namespace zorvik::singleinstance {

inline constexpr ErrorKind kAlreadyRunning{"another instance is already running"};
inline constexpr ErrorKind kQuitting{"the running instance is quitting"};
inline constexpr ErrorKind kReleased{"the running instance quit and let the claim go"};

inline constexpr std::string_view kLockFile = "instance.lock";
inline constexpr std::string_view kSocketFile = "instance.sock";
// How often a later start waiting for a quitting instance tries the lock again.
inline constexpr Duration kReleasePoll = std::chrono::milliseconds(20);
// Time-out of the connect and deadline of every exchange on the socket.
inline constexpr Duration kActivateTimeout = std::chrono::seconds(2);
// Read limit of a request or reply line, its "\n" included.
inline constexpr size_t kMaxRequest = 64;

// Who holds the claim, as recorded in the lock file ("<pid>\n<version>\n").
struct Holder {
  int64_t pid = 0;      // 0 when the record has no number
  std::string version;  // empty when the record has no second line
  friend bool operator==(const Holder&, const Holder&) = default;
};

// Payload of the kAlreadyRunning error that Acquire returns.
struct AlreadyRunning {
  Holder holder;
};
// "another instance is already running (version <v>, pid <pid>)", or the bare kind text when
// the version is unknown; of kind kAlreadyRunning, carrying AlreadyRunning.
Error AlreadyRunningError(Holder holder);

// Reads the holder record of a lock file; a zero Holder when it cannot be read.
Holder ReadHolder(const std::filesystem::path& lock_path);

// The held claim. Destroying it releases it.
class Lock {
 public:
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Starts answering later starts on instance.sock (replacing a stale socket file). `show` runs
  // on the serving task for each valid "show" request and must not block. Called at most once.
  Status Listen(std::function<void()> show);
  // From now on every valid request is answered "quitting" and show is no longer called.
  void Quitting();
  // Whether a later start arrived while quitting; nothing sets it on this platform.
  bool StartedWhileQuitting() const { return false; }
  // Unlocks and closes the lock file, then stops serving and closes the listener. Neither file
  // is deleted. Later calls do nothing.
  void Release();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  friend Result<std::unique_ptr<Lock>> Acquire(const std::filesystem::path&, std::string_view, Clock&);
  Lock(UniqueFd fd, std::filesystem::path dir, Clock& clock);
  void Serve();
  void Answer(int conn);

  UniqueFd fd_;
  const std::filesystem::path dir_;
  Clock& clock_;
  UniqueFd listen_fd_;
  std::function<void()> show_;
  std::atomic<bool> quitting_{false};
  Context stop_;  // cancelled by Release: ends the serving task and any exchange in progress
  std::jthread server_;
  Once release_once_;
};

// Takes the claim in dir (created with mode 0700 when missing):
//   - taken: the lock file records this process's pid and version;
//   - held by another process: AlreadyRunningError with the recorded holder;
//   - anything else: "create config dir: ...", "open <path>: ...", "lock <path>: ...".
// `clock` paces the serving task's deadlines.
Result<std::unique_ptr<Lock>> Acquire(const std::filesystem::path& dir, std::string_view version,
                                      Clock& clock = RealClock());

// Reads one line through the 64-byte limit: the line as read, its "\n" included. A line without
// "\n" within the limit, or the peer closing first, is kEof; the end of ctx is kTimeout (its
// deadline) or kCanceled.
Result<std::string> ReadLine(int fd, const Context& ctx);
// Writes all of data (never raising SIGPIPE), within ctx like ReadLine.
Status WriteAll(int fd, std::string_view data, const Context& ctx);

// Sends request on an open connection and returns the reply, "ok" or "quitting":
// "send the <request> request: ...", "read the reply: ...", or "unexpected reply <%q of the line>".
Result<std::string> Exchange(int fd, std::string_view request, const Context& ctx);

// A later start asking the holder in dir: dials instance.sock (2 s), exchanges request (2 s).
// "ok" is success; "quitting" waits up to `wait` for the claim to be let go (AwaitRelease).
Status Ask(const std::filesystem::path& dir, std::string_view request, Duration wait,
           Clock& clock = RealClock());

// Waits up to `wait` for the holder of instance.lock in dir to let go. kReleased when it did
// (the lock taken here is dropped again at once: the caller claims afresh with Acquire);
// kQuitting "...: it still holds the claim after <wait>" when the wait passed first.
Status AwaitRelease(const std::filesystem::path& dir, Duration wait, Clock& clock = RealClock());

}  // namespace zorvik::singleinstance
