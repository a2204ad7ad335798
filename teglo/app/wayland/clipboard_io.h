// The byte transfers of the Wayland clipboard, run in a window's poll set so that no thread is
// started per paste or per request: a paste reads the pipe the selection's owner writes into, and
// each request of another program for our text is a send of the text into the pipe it gave.
//
//   ClipboardTransfers t;
//   t.StartRead(pipe_read_end);                  // a paste; ignored while one is pending
//   t.StartSend(fd, bytes);                      // a request for our text
//   size_t first = fds.size();
//   t.AddPollFds(fds);                           // beside the display's own descriptors
//   poll(...);
//   if (auto end = t.Advance(std::span(fds).subspan(first))) deliver(end->text);
//   t.Close();                                   // the window closes
//
// Descriptors are non-blocking. A read accumulates bytes until end of file (an error ends it with
// what came so far); a source that gives nothing more for io::clipboard::PasteWait() is not waited
// for any longer (Expire). A source that gives more than io::clipboard::MaxPasteSize() ends the read
// with no text: its pipe is closed, so however much it would write, none of it is held. A send owns its descriptor and a shared copy of the bytes, writes what the
// pipe takes and goes on when it takes more; a reader that goes away just ends that send. When the
// window closes, a pending read is dropped with nothing delivered, and unfinished sends are handed
// to the toolkit's one sender thread (clipboard_sender.h), which finishes them.
//
// A write into a pipe whose reader has gone must give an error, not end the process: the
// transfers make sure SIGPIPE is ignored when they find its default disposition.
//
// Used on the window's event-loop thread only.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace teglo::app::wayland {

// Sets SIGPIPE to be ignored when its disposition is the default; a handler or an ignore already
// set by the program is left alone.
void IgnoreSigpipeIfDefault();

// One send: the descriptor (owned, closed by the destructor) and the bytes not yet written.
class ClipboardSend {
 public:
  ClipboardSend(int fd, std::shared_ptr<const std::string> bytes);
  ~ClipboardSend();
  ClipboardSend(ClipboardSend&& o) noexcept;
  ClipboardSend& operator=(ClipboardSend&& o) noexcept;

  // Writes as much as the descriptor takes now. True when the send has ended: every byte written,
  // or the reader gone (or any other write error).
  bool Write();
  int fd() const { return fd_; }
  size_t remaining() const { return bytes_ ? bytes_->size() - off_ : 0; }

 private:
  int fd_ = -1;
  std::shared_ptr<const std::string> bytes_;
  size_t off_ = 0;
};

// A read that ended: its text, or none when the source gave more than a paste takes.
struct ReadEnd {
  std::optional<std::string> text;
};

class ClipboardTransfers {
 public:
  using Clock = std::chrono::steady_clock;

  ClipboardTransfers() = default;
  ~ClipboardTransfers() { Close(); }
  ClipboardTransfers(const ClipboardTransfers&) = delete;
  ClipboardTransfers& operator=(const ClipboardTransfers&) = delete;

  // Reads the read end of a pipe (owned from here on) to its end. While a read is pending the
  // descriptor is closed and false returned.
  bool StartRead(int fd);
  bool reading() const { return read_fd_ >= 0; }

  // Sends the bytes to the descriptor (owned from here on).
  void StartSend(int fd, std::shared_ptr<const std::string> bytes);
  size_t sends() const { return sends_.size(); }

  // Appends what to wait for: the pending read's descriptor (POLLIN), then each send's (POLLOUT).
  void AddPollFds(std::vector<pollfd>& fds) const;
  // Moves the transfers on whose descriptors are ready; fds are the entries AddPollFds appended,
  // with the poll's results. Returns the end of a read that reached it.
  std::optional<ReadEnd> Advance(std::span<const pollfd> fds);
  // The poll timeout for the pending read's wait: -1 without one, else the milliseconds left
  // until it has been silent for io::clipboard::PasteWait().
  int ReadTimeout(Clock::time_point now) const;
  // Ends a read silent for that long: what came so far.
  std::optional<std::string> Expire(Clock::time_point now);

  // The window closes: a pending read is dropped, unfinished sends go to the sender thread.
  // Repeatable.
  void Close();

 private:
  // Reads what is there; true when the read has ended.
  bool Read();

  int read_fd_ = -1;
  std::string read_bytes_;
  bool read_too_large_ = false;  // the source gave more than a paste takes
  Clock::time_point read_active_{};  // the read's start, or when bytes last came
  std::vector<ClipboardSend> sends_;
};

}  // namespace teglo::app::wayland
