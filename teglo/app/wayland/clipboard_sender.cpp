/*
 * Keeps one process-wide Sender, made on first use, that finishes the sends closing windows hand
 * over. Add queues sends under the mutex and either wakes the running thread through the eventfd
 * or starts a new one. Run moves queued sends into its own list, polls them together with the
 * eventfd, and exits, clearing running_, once it holds none or a stop is requested. pending_
 * counts the sends added but not yet ended.
 */
#include "teglo/app/wayland/clipboard_sender.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace teglo::app::wayland {

namespace {

class Sender {
 public:
  Sender() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  // The thread is moved out under the lock, then stopped and woken outside it, because Run takes
  // the same mutex on each round.
  ~Sender() {
    std::jthread t;
    {
      std::lock_guard l(mu_);
      t = std::move(thread_);
    }
    if (t.joinable()) {
      t.request_stop();
      Wake();
      t.join();
    }
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  void Add(std::vector<ClipboardSend> sends) {
    std::lock_guard l(mu_);
    pending_ += sends.size();
    for (ClipboardSend& s : sends) incoming_.push_back(std::move(s));
    // Run clears running_ under this mutex in the same step that finds no sends, so a send added
    // here is either picked up by that thread's next round or starts a new thread.
    if (running_) {
      Wake();
      return;
    }
    // The previous thread has left its loop for good: join it before the next one starts.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }

  size_t Pending() const { return pending_.load(); }

 private:
  // Without an eventfd, the 100 ms poll timeout in Run stands in for the wake-up.
  void Wake() {
    if (wake_fd_ < 0) return;
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  void Run(std::stop_token st) {
    std::vector<ClipboardSend> mine;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard l(mu_);
        for (ClipboardSend& s : incoming_) mine.push_back(std::move(s));
        incoming_.clear();
        if (mine.empty() || st.stop_requested()) {
          // At exit the unfinished sends are dropped (their descriptors closed).
          pending_ -= mine.size();
          mine.clear();
          running_ = false;
          return;
        }
      }
      fds.clear();
      for (const ClipboardSend& s : mine) fds.push_back({.fd = s.fd(), .events = POLLOUT, .revents = 0});
      fds.push_back({.fd = wake_fd_, .events = POLLIN, .revents = 0});
      // Without a wake-up descriptor new sends and the stop are seen at the next tick.
      if (poll(fds.data(), fds.size(), wake_fd_ >= 0 ? -1 : 100) < 0 && errno != EINTR) continue;
      uint64_t drain = 0;
      // One read resets the eventfd counter to zero, however many wake-ups came.
      if (wake_fd_ >= 0) (void)!read(wake_fd_, &drain, sizeof drain);
      std::vector<ClipboardSend> open;
      // fds[i] belongs to mine[i] because the eventfd entry was appended last.
      for (size_t i = 0; i < mine.size(); ++i) {
        if (fds[i].revents != 0 && mine[i].Write()) {
          --pending_;
          continue;
        }
        open.push_back(std::move(mine[i]));
      }
      mine = std::move(open);
    }
  }

  const int wake_fd_;
  std::mutex mu_;
  std::vector<ClipboardSend> incoming_;
  bool running_ = false;
  std::atomic<size_t> pending_{0};
  std::jthread thread_;
};

Sender& TheSender() {
  static Sender s;
  return s;
}

}  // namespace

void FinishSends(std::vector<ClipboardSend> sends) {
  if (sends.empty()) return;
  TheSender().Add(std::move(sends));
}

size_t PendingSends() { return TheSender().Pending(); }

}  // namespace teglo::app::wayland
