#include "ostrand/signal.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include "ostrand/signal_testing.h"
#include "src/logging/log.h"

namespace ostrand {

// One registered queue with its overflow FIFO and (started on first overflow) its delivery
// thread. The FIFO's front stays in it until it is on the reader's queue, so the read loop sees
// the FIFO non-empty for as long as anything is still on its way.
class DefaultSignalHandler::Registration {
 public:
  Registration(std::shared_ptr<SignalQueue> ch, SignalPredicate pred) : ch_(std::move(ch)), pred_(std::move(pred)) {}
  ~Registration() { Stop(); }

  const std::shared_ptr<SignalQueue>& Queue() const { return ch_; }

  void Offer(const std::shared_ptr<Signal>& sig) {
    if (pred_ && !pred_(*sig)) return;
    zorvik::MutexLock lock(mu_);
    if (stopped_) return;
    if (fifo_.empty() && ch_->TryPush(sig)) return;
    if (ch_->Closed()) return;  // a closed queue takes nothing, now or later
    fifo_.push_back(sig);
    if (fifo_.size() > kOverflowWarn && !warned_) {
      warned_ = true;
      zorvik::log::Warn("dbus: signal reader falls behind", {{"pending", fifo_.size()}});
    }
    if (!worker_.joinable()) {
      worker_ = std::jthread([this](std::stop_token st) { Deliver(st); });
    }
    cv_.notify_all();
  }

  // Ends the delivery thread and drops what is pending; nothing is pushed after this returns.
  void Stop() {
    {
      zorvik::MutexLock lock(mu_);
      stopped_ = true;
      fifo_.clear();
    }
    if (worker_.joinable()) {
      worker_.request_stop();
      cv_.notify_all();
      worker_.join();
    }
  }

  bool HasWorker() const {
    zorvik::MutexLock lock(mu_);
    return worker_.joinable();
  }

 private:
  void Deliver(std::stop_token st) {
    for (;;) {
      std::shared_ptr<Signal> next;
      {
        zorvik::MutexLock lock(mu_);
        if (!lock.Wait(cv_, st, [&]() ZORVIK_REQUIRES(mu_) { return !fifo_.empty(); })) return;
        next = fifo_.front();
      }
      if (!ch_->Push(next, st)) return;  // stopped, or the reader closed its queue
      zorvik::MutexLock lock(mu_);
      if (!fifo_.empty()) fifo_.pop_front();
    }
  }

  std::shared_ptr<SignalQueue> ch_;
  SignalPredicate pred_;
  mutable zorvik::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Signal>> fifo_ ZORVIK_GUARDED_BY(mu_);
  bool stopped_ ZORVIK_GUARDED_BY(mu_) = false;
  bool warned_ ZORVIK_GUARDED_BY(mu_) = false;
  // Started under mu_; once stopped_ is set nothing starts it, and Stop joins it without mu_.
  std::jthread worker_;
};

DefaultSignalHandler::DefaultSignalHandler() = default;
DefaultSignalHandler::~DefaultSignalHandler() {
  std::vector<std::shared_ptr<Registration>> regs;
  {
    zorvik::WriterLock lock(mu_);
    regs.swap(regs_);
  }
  for (auto& r : regs) r->Stop();
}

void DefaultSignalHandler::DeliverSignal(std::string_view, std::string_view, std::shared_ptr<Signal> sig) {
  zorvik::ReaderLock lock(mu_);
  if (closed_) return;
  for (auto& r : regs_) r->Offer(sig);
}

bool DefaultSignalHandler::AddSignal(std::shared_ptr<SignalQueue> ch, SignalPredicate pred) {
  zorvik::WriterLock lock(mu_);
  if (closed_) return true;
  regs_.push_back(std::make_shared<Registration>(std::move(ch), std::move(pred)));
  return true;
}

bool DefaultSignalHandler::RemoveSignal(const std::shared_ptr<SignalQueue>& ch) {
  zorvik::WriterLock lock(mu_);
  if (closed_) return true;
  for (auto it = regs_.end(); it != regs_.begin();) {
    --it;
    if ((*it)->Queue() == ch) {
      (*it)->Stop();
      it = regs_.erase(it);
    }
  }
  return true;
}

void DefaultSignalHandler::Terminate() {
  zorvik::WriterLock lock(mu_);
  if (closed_) return;
  for (auto& r : regs_) {
    r->Stop();
    r->Queue()->Close();
  }
  closed_ = true;
  regs_.clear();
}

size_t SignalHandlerTesting::DeliveryThreads(const DefaultSignalHandler& h) {
  zorvik::ReaderLock lock(h.mu_);
  size_t n = 0;
  for (auto& r : h.regs_) n += r->HasWorker() ? 1 : 0;
  return n;
}

}  // namespace ostrand
