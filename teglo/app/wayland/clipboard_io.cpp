/*
 * Runs the clipboard's pipe transfers on the event-loop thread. StartRead and StartSend take
 * ownership of descriptors, AddPollFds lists them (the read first, then the sends in order), and
 * Advance walks the poll results in that same order, so the caller must hand back exactly the
 * entries AddPollFds appended. A read ends at end of file, on an error, past the size bound, or
 * through Expire. Sends leave the list once Write reports them ended, and Close hands the
 * unfinished ones to the sender thread.
 */
#include "teglo/app/wayland/clipboard_io.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "teglo/app/wayland/clipboard_sender.h"
#include "teglo/io/clipboard.h"

namespace teglo::app::wayland {

namespace {

// Non-blocking makes a full or empty pipe return EAGAIN instead of stalling the event loop; a
// failed F_GETFL leaves the descriptor unchanged.
void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// Only a plain default disposition is replaced: an SA_SIGINFO action, a handler or an ignore
// already set is kept, and a failed query changes nothing.
void IgnoreSigpipeIfDefault() {
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) != 0) return;
  if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

ClipboardSend::ClipboardSend(int fd, std::shared_ptr<const std::string> bytes)
    : fd_(fd), bytes_(std::move(bytes)) {
  if (fd_ >= 0) SetNonBlocking(fd_);
}

ClipboardSend::~ClipboardSend() {
  if (fd_ >= 0) close(fd_);
}

ClipboardSend::ClipboardSend(ClipboardSend&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), bytes_(std::move(o.bytes_)), off_(std::exchange(o.off_, 0)) {}

ClipboardSend& ClipboardSend::operator=(ClipboardSend&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    bytes_ = std::move(o.bytes_);
    off_ = std::exchange(o.off_, 0);
  }
  return *this;
}

// On EAGAIN off_ stays where it is and false is returned, so the next ready poll resumes there: a
// pipe taking 65536 of 1048576 bytes leaves off_ at 65536. A negative descriptor counts as already
// ended.
bool ClipboardSend::Write() {
  if (fd_ < 0) return true;
  // A pipe takes at most its buffer at once: write on until it is full.
  while (remaining() > 0) {
    ssize_t n = write(fd_, bytes_->data() + off_, remaining());
    if (n > 0) {
      off_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    // EPIPE (the reader went away) or another failure: this send is over.
    break;
  }
  close(fd_);
  fd_ = -1;
  return true;
}

// A refused descriptor is still closed, since the call took ownership of it.
bool ClipboardTransfers::StartRead(int fd) {
  if (reading()) {
    if (fd >= 0) close(fd);
    return false;
  }
  if (fd < 0) return false;
  SetNonBlocking(fd);
  read_fd_ = fd;
  read_bytes_.clear();
  read_too_large_ = false;
  read_active_ = Clock::now();
  return true;
}

void ClipboardTransfers::StartSend(int fd, std::shared_ptr<const std::string> bytes) {
  // Checked on every send, so a disposition that is back at its default is caught again.
  IgnoreSigpipeIfDefault();
  sends_.emplace_back(fd, std::move(bytes));
}

void ClipboardTransfers::AddPollFds(std::vector<pollfd>& fds) const {
  if (reading()) fds.push_back({.fd = read_fd_, .events = POLLIN, .revents = 0});
  for (const ClipboardSend& s : sends_) fds.push_back({.fd = s.fd(), .events = POLLOUT, .revents = 0});
}

bool ClipboardTransfers::Read() {
  char buf[16384];
  for (;;) {
    ssize_t n = read(read_fd_, buf, sizeof buf);
    if (n > 0) {
      // Checked before appending, so the held bytes never exceed the bound: with a bound of
      // 100000, 98304 held and 4096 more read, the read ends with no text.
      if (read_bytes_.size() + static_cast<size_t>(n) > io::clipboard::MaxPasteSize()) {
        read_too_large_ = true;
        return true;
      }
      read_bytes_.append(buf, static_cast<size_t>(n));
      read_active_ = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    // End of file, or an error that ends the read with what came so far.
    return true;
  }
}

std::optional<ReadEnd> ClipboardTransfers::Advance(std::span<const pollfd> fds) {
  std::optional<ReadEnd> done;
  size_t i = 0;
  if (reading()) {
    // The read's entry can only be first, and only while reading; the fd comparison keeps a
    // mismatched list from being taken as ready.
    if (i < fds.size() && fds[i].fd == read_fd_ && fds[i].revents != 0 && Read()) {
      close(read_fd_);
      read_fd_ = -1;
      done.emplace();
      // A too-large read yields a ReadEnd whose text is empty; the state is reset for the next
      // StartRead.
      if (!read_too_large_) done->text = std::exchange(read_bytes_, {});
      read_bytes_ = std::string();
      read_too_large_ = false;
    }
    ++i;
  }
  // Sends are walked in the order AddPollFds listed them; finished ones leave the list.
  std::vector<ClipboardSend> open;
  open.reserve(sends_.size());
  for (ClipboardSend& s : sends_) {
    const bool ready = i < fds.size() && fds[i].fd == s.fd() && fds[i].revents != 0;
    ++i;
    if (ready && s.Write()) continue;
    open.push_back(std::move(s));
  }
  sends_ = std::move(open);
  return done;
}

int ClipboardTransfers::ReadTimeout(Clock::time_point now) const {
  if (!reading()) return -1;
  // Rounded up so that poll does not wake before the deadline and find Expire still refusing: 0.4
  // ms left gives 1.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(read_active_ + io::clipboard::PasteWait() - now);
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

std::optional<std::string> ClipboardTransfers::Expire(Clock::time_point now) {
  if (!reading() || now < read_active_ + io::clipboard::PasteWait()) return std::nullopt;
  close(read_fd_);
  read_fd_ = -1;
  return std::exchange(read_bytes_, {});
}

// Closing the read end lets the source see its reader gone.
void ClipboardTransfers::Close() {
  if (read_fd_ >= 0) close(read_fd_);
  read_fd_ = -1;
  read_bytes_.clear();
  if (!sends_.empty()) FinishSends(std::exchange(sends_, {}));
}

}  // namespace teglo::app::wayland
