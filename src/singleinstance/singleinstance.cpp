/*
 * Implements the per-user claim. Acquire creates the config directory and takes a non-blocking
 * exclusive flock on the lock file, then overwrites the file with its pid and version; if the lock
 * is already held, it reads that record back into an AlreadyRunning error. Listen binds the Unix
 * socket and starts a jthread running Serve, which polls the listener against stop_ and passes
 * each accepted connection to Answer, one at a time. Answer checks the peer's uid, reads one line
 * with ReadLine and replies with WriteAll. On the other side, Ask dials the socket and runs
 * Exchange; on "quitting" it falls into AwaitRelease, which retries the same flock until it
 * succeeds.
 */
#include "src/singleinstance/singleinstance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "src/base/poll_wait.h"
#include "src/base/text.h"
#include "src/base/unique_fd.h"
#include "src/logging/log.h"

namespace zorvik::singleinstance {
namespace fs = std::filesystem;
namespace {

// mkdir -p with mode 0700 for every directory it makes; existing ones keep their mode.
Status MakeDirs(const fs::path& dir) {
  // partial grows one component at a time: "a/b/c" runs mkdir on a, then a/b, then a/b/c. EEXIST
  // is accepted, so existing directories keep their mode.
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return FailErrno(errno, fmt::format("mkdir {}", partial.string()));
    }
  }
  // EEXIST also comes back when the last component is a regular file, so the final stat confirms a
  // directory and reports ENOTDIR otherwise.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return FailErrno(errno, fmt::format("stat {}", dir.string()));
  if (!S_ISDIR(st.st_mode)) return FailErrno(ENOTDIR, fmt::format("mkdir {}", dir.string()));
  return {};
}

// A context's end as a socket operation reports it.
Error IoError(const Error& ctx_err) {
  // Only a passed deadline becomes kTimeout, shown as "i/o timeout" in the tests; a cancellation
  // passes through unchanged.
  if (ctx_err.Is(kDeadlineExceeded)) return Error(kTimeout);
  return ctx_err;
}

Result<sockaddr_un> SocketAddress(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // sun_path must also hold the terminating NUL, so a path of exactly sizeof sun_path bytes is
  // already too long; the memcpy copies that NUL too.
  if (p.size() >= sizeof addr.sun_path) return FailErrno(ENAMETOOLONG, "socket path");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

Result<UniqueFd> Dial(const fs::path& path, const Context& ctx, Clock& clock) {
  ZORVIK_TRY_ASSIGN(sockaddr_un addr, SocketAddress(path));
  // Non-blocking, so a full backlog makes connect return EAGAIN at once. The returned descriptor
  // stays non-blocking, and ReadLine and WriteAll poll on EAGAIN.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return FailErrno(errno, "socket");
  for (;;) {
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // The holder's backlog is full: it serves one start at a time. Try again shortly.
      if (clock.SleepFor(std::chrono::milliseconds(10), ctx.Token())) continue;
      // SleepFor returns false when ctx ended; its error becomes the result, falling back to
      // kCanceled when ctx reports none.
      return Fail(IoError(ctx.Err().value_or(Error(kCanceled))));
    }
    // Any other errno ends the dial, for example ENOENT when no socket file exists.
    return FailErrno(err, "dial");
  }
}

std::string_view StripNewline(std::string_view line) {
  // Only one trailing "\n" is removed, so "ok\r\n" keeps its "\r" and fails the exact comparisons.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

}  // namespace

Error AlreadyRunningError(Holder holder) {
  // An empty version selects the bare kind text even when a pid was read: Holder{7, ""} gives just
  // "another instance is already running".
  std::string text = holder.version.empty() ? std::string(kAlreadyRunning.text)
                                            : fmt::format("{} (version {}, pid {})", kAlreadyRunning.text,
                                                          holder.version, holder.pid);
  // The payload carries the Holder, so callers can recover it with As<AlreadyRunning>().
  return WrapKind(kAlreadyRunning, text, Error::WithPayload(text, AlreadyRunning{std::move(holder)}));
}

Holder ReadHolder(const fs::path& lock_path) {
  Holder h;
  // A missing or unreadable file gives the zero Holder rather than an error.
  UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return h;
  std::string data;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > 4096) break;  // a holder record is two short lines
  }
  fd.Reset();
  // Trace: "  42 \n 2.0.0-beta \n extra\n" trims to a first line "42" and a second line
  // "2.0.0-beta"; the third line is never looked at.
  std::string_view rest = TrimSpace(data);
  size_t nl = rest.find('\n');
  std::string_view pid_text = TrimSpace(rest.substr(0, nl));
  int64_t pid = 0;
  // from_chars must consume the whole trimmed line. "12ab" stops at 'a' and leaves pid 0, and an
  // empty line is refused too.
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec == std::errc() && end == pid_text.data() + pid_text.size() && !pid_text.empty()) h.pid = pid;
  // Without a newline after trimming there is no version: "123\n" trims to "123" and gives {123,
  // ""}.
  if (nl != std::string_view::npos) {
    std::string_view second = rest.substr(nl + 1);
    h.version = std::string(TrimSpace(second.substr(0, second.find('\n'))));
  }
  return h;
}

Result<std::unique_ptr<Lock>> Acquire(const fs::path& dir, std::string_view version, Clock& clock) {
  if (auto st = MakeDirs(dir); !st) return Fail(Wrap("create config dir", st.error()));
  fs::path path = dir / kLockFile;
  // O_CREAT with 0600 makes the file on first use. An existing record is not touched until the
  // lock is held, so a refused attempt leaves it intact.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(Wrap(fmt::format("open {}", path.string()), Error::FromErrno(errno, "")));
  int rc;
  // LOCK_NB makes contention fail at once with EWOULDBLOCK instead of blocking; only EINTR is
  // retried.
  while ((rc = ::flock(fd.Get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    int err = errno;
    // This unlocked descriptor is closed before ReadHolder opens the file on its own.
    fd.Reset();
    if (err == EWOULDBLOCK) return Fail(AlreadyRunningError(ReadHolder(path)));
    return Fail(Wrap(fmt::format("lock {}", path.string()), Error::FromErrno(err, "")));
  }
  std::string record = fmt::format("{}\n{}\n", ::getpid(), version);
  std::optional<Error> write_err;
  // Truncating first lets a shorter record fully replace a longer one. The seek then puts the
  // write at offset 0.
  if (::ftruncate(fd.Get(), 0) != 0) {
    write_err = Error::FromErrno(errno, "truncate");
  } else if (::lseek(fd.Get(), 0, SEEK_SET) < 0) {
    write_err = Error::FromErrno(errno, "seek");
  } else {
    size_t done = 0;
    while (done < record.size()) {
      ssize_t n = ::write(fd.Get(), record.data() + done, record.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A zero-byte write would otherwise loop forever, so it is reported as EIO.
        write_err = Error::FromErrno(n < 0 ? errno : EIO, "write");
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  // The flock alone excludes other starts, so a failed record is only logged and the Lock is still
  // returned.
  if (write_err)
    log::Debug("could not record holder in lock file", {{"path", path.string()}, {"error", *write_err}});
  return std::unique_ptr<Lock>(new Lock(std::move(fd), dir, clock));
}

Lock::Lock(UniqueFd fd, fs::path dir, Clock& clock)
    : fd_(std::move(fd)),
      dir_(std::move(dir)),
      clock_(clock),
      stop_(Context::WithCancel(Context::Background())) {}

Lock::~Lock() { Release(); }

Status Lock::Listen(std::function<void()> show) {
  ZORVIK_CHECK(!listen_fd_.Valid() && !server_.joinable(), "Listen called twice");
  fs::path path = dir_ / kSocketFile;
  // An earlier holder's socket file would make bind fail, so it is unlinked first. ENOENT means
  // there was none; a non-empty directory at that path fails here.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(
        Wrap("remove the old socket", Error::FromErrno(errno, fmt::format("remove {}", path.string()))));
  }
  auto listen_err = [&](Error cause) {
    return Fail(Wrap(fmt::format("listen on {}", path.string()), cause));
  };
  auto addr = SocketAddress(path);
  if (!addr) return listen_err(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return listen_err(Error::FromErrno(errno, "socket"));
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd.Get(), 8) != 0) {
    return listen_err(Error::FromErrno(errno, "bind"));
  }
  // listen_fd_ and show_ are set before the thread starts, so Serve sees both.
  listen_fd_ = std::move(fd);
  show_ = std::move(show);
  server_ = std::jthread([this] { Serve(); });
  return {};
}

void Lock::Serve() {
  for (;;) {
    pollfd p{listen_fd_.Get(), POLLIN, 0};
    if (!PollWait({&p, 1}, stop_)) return;  // Release closes the listener: end silently
    UniqueFd conn(::accept4(listen_fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.Valid()) {
      int err = errno;
      // EAGAIN follows a wakeup whose connection already went away, and ECONNABORTED a client that
      // gave up; both wait again. Any other error stops serving for good.
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
      log::Warn("single instance: the show channel stopped", {{"error", Error::FromErrno(err, "accept")}});
      return;
    }
    // Answer runs on this thread, so a silent client holds off every other one until its deadline
    // ends. The connection closes when conn leaves scope.
    Answer(conn.Get());
  }
}

void Lock::Answer(int conn) {
  // Each connection gets kActivateTimeout from now on clock_, and Release's cancel of stop_ ends
  // it sooner.
  Context ctx = Context::WithTimeout(stop_, kActivateTimeout, clock_);
  auto ignored = [](const Error& err) { log::Debug("single instance: ignored a request", {{"error", err}}); };
  // Only this user's own starts may raise the window or learn whether the server is quitting.
  ucred peer{};
  socklen_t len = sizeof peer;
  // SO_PEERCRED reports the connecting process's credentials. Comparing its uid with the effective
  // uid turns away other users even when file modes let them connect.
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    ignored(Error::FromErrno(errno, "peer credentials"));
    return;
  }
  if (peer.uid != ::geteuid()) {
    ignored(Error(fmt::format("request from uid {}, not this user's", peer.uid)));
    return;
  }
  auto line = ReadLine(conn, ctx);
  if (!line) {
    ignored(line.error());
    return;
  }
  std::string_view request = StripNewline(*line);
  // The comparison is exact, so "SHOW", " show" and "show\r" are ignored. A second line, as in
  // "show\nstate\n", was already cut off by ReadLine.
  if (request != "show" && request != "state") {
    ignored(Error(fmt::format("unexpected request {}", Quote(*line))));
    return;
  }
  // Only a valid request gets this far, so an ignored one sees the connection close with nothing
  // written.
  std::string_view reply = "ok\n";
  // quitting_ is checked first, so after Quitting even "show" never calls show_. Without a show_,
  // "show" still gets "ok".
  if (quitting_.load()) {
    log::Info("single instance: a later start asked while this one quits; it waits for the claim");
    reply = "quitting\n";
  } else if (request == "show" && show_) {
    show_();
  }
  if (auto st = WriteAll(conn, reply, ctx); !st) {
    log::Debug("single instance: could not reply to a request", {{"error", st.error()}});
  }
}

void Lock::Quitting() { quitting_.store(true); }

void Lock::Release() {
  // release_once_ makes any later call, including the destructor's, do nothing.
  release_once_.Do([this] {
    // The lock is dropped before the server stops, so a start polling in AwaitRelease can take the
    // claim while the join is still under way.
    if (fd_.Valid()) {
      if (::flock(fd_.Get(), LOCK_UN) != 0) {
        log::Debug("unlock failed, closing anyway", {{"error", Error::FromErrno(errno, "unlock")}});
      }
      fd_.Reset();
    }
    if (server_.joinable()) {
      // Cancelling stop_ wakes Serve's poll and ends an exchange in Answer, so join does not wait
      // out a deadline.
      stop_.Cancel();
      server_.join();
    }
    // Only after the thread serving it has been joined.
    listen_fd_.Reset();
  });
}

Result<std::string> ReadLine(int fd, const Context& ctx) {
  std::string line;
  char buf[kMaxRequest];
  // recv asks only for the room left, so line never passes kMaxRequest. 63 'x' plus "\n" fits
  // exactly, while 64 'x' fill the limit with no newline and give kEof.
  while (line.size() < kMaxRequest) {
    // What has already arrived is taken even when the deadline has just passed.
    ssize_t n = ::recv(fd, buf, kMaxRequest - line.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return FailErrno(errno, "read");
      pollfd p{fd, POLLIN, 0};
      if (auto st = PollWait({&p, 1}, ctx); !st) return Fail(IoError(st.error()));
      continue;
    }
    // A peer that closes before sending a newline, such as "show" or nothing at all, gives kEof.
    if (n == 0) return Fail(Error(kEof));
    line.append(buf, static_cast<size_t>(n));
    size_t nl = line.find('\n');
    if (nl != std::string::npos) {
      // Bytes after the first newline are dropped, so only the first line counts.
      line.resize(nl + 1);
      return line;
    }
  }
  return Fail(Error(kEof));  // no "\n" within the limit
}

Status WriteAll(int fd, std::string_view data, const Context& ctx) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A zero return or EAGAIN falls through to wait for room.
    if (n < 0 && errno != EAGAIN) return FailErrno(errno, "write");
    pollfd p{fd, POLLOUT, 0};
    if (auto st = PollWait({&p, 1}, ctx); !st) return Fail(IoError(st.error()));
  }
  return {};
}

Result<std::string> Exchange(int fd, std::string_view request, const Context& ctx) {
  // The newline is added here, so callers pass the request without it.
  if (auto st = WriteAll(fd, fmt::format("{}\n", request), ctx); !st) {
    return Fail(Wrap(fmt::format("send the {} request", request), st.error()));
  }
  auto line = ReadLine(fd, ctx);
  if (!line) return Fail(Wrap("read the reply", line.error()));
  std::string_view reply = StripNewline(*line);
  if (reply == "ok" || reply == "quitting") return std::string(reply);
  return Fail(fmt::format("unexpected reply {}", Quote(*line)));
}

Status Ask(const fs::path& dir, std::string_view request, Duration wait, Clock& clock) {
  fs::path path = dir / kSocketFile;
  // The dial and the exchange each get their own kActivateTimeout, so a slow connect does not
  // shorten the exchange.
  Context dial_ctx = Context::WithTimeout(Context::Background(), kActivateTimeout, clock);
  auto fd = Dial(path, dial_ctx, clock);
  if (!fd) return Fail(Wrap(fmt::format("connect to {}", path.string()), fd.error()));
  Context ctx = Context::WithTimeout(Context::Background(), kActivateTimeout, clock);
  auto reply = Exchange(fd->Get(), request, ctx);
  // The connection closes before any wait for release, so the holder's serving thread is not tied
  // up while this start polls.
  fd->Reset();
  if (!reply) return Fail(reply.error());
  if (*reply == "ok") return {};
  // Exchange returns only "ok" or "quitting", so reaching here means "quitting".
  return AwaitRelease(dir, wait, clock);
}

Status AwaitRelease(const fs::path& dir, Duration wait, Clock& clock) {
  fs::path path = dir / kLockFile;
  // There is no O_CREAT here, so a missing lock file is an error. A separate open makes this flock
  // conflict with the holder's.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.Valid()) return Fail(Wrap(fmt::format("open {}", path.string()), Error::FromErrno(errno, "")));

  // A blocking flock cannot be interrupted, so the lock is tried without waiting, again every
  // kReleasePoll of real time, until the holder lets go or the wait (on the caller's clock) ends.
  Context ctx = Context::WithTimeout(Context::Background(), wait, clock);
  for (;;) {
    // Getting the lock proves the holder let go. It is dropped at once and reported as kReleased,
    // an error kind, so the caller goes back to Acquire.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
      ::flock(fd.Get(), LOCK_UN);
      return Fail(Error(kReleased));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return Fail(Wrap(fmt::format("wait for {}", path.string()), Error::FromErrno(errno, "")));
    }
    if (ctx.Done() || !RealClock().SleepFor(kReleasePoll, ctx.Token())) break;
  }
  // With wait 10s the text reads "...: it still holds the claim after 10s".
  return Fail(Error(
      kQuitting, fmt::format("{}: it still holds the claim after {}", kQuitting.text, FormatDuration(wait))));
}

}  // namespace zorvik::singleinstance
