// A thread of its own that runs posted functions one at a time, in the order they were posted.
// It runs short jobs that must not run on the caller: the application's background work (a
// capture warm-up after a device connects) and the UI model's queue of window redraws.
//
//   SerialWorker worker("ui-events");
//   worker.Post([&] { model.Apply(change); });   // never waits
//   worker.Flush();                              // everything posted before has run
//   worker.Stop();                               // drains, then joins (the destructor does too)
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "src/base/bounded_queue.h"

namespace zorvik {

class SerialWorker {
 public:
  static constexpr size_t kDefaultCapacity = 4096;

  explicit SerialWorker(std::string name, size_t capacity = kDefaultCapacity);
  ~SerialWorker();  // Stop()
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues fn without waiting. False when the queue is full or the worker has stopped (the
  // caller says what a lost job means); Refused() counts them.
  bool Post(std::function<void()> fn);
  // Returns once every function posted before this call has run. On the worker's own thread it
  // returns at once (waiting there would wait for itself).
  void Flush();
  // Runs what is queued, then ends and joins the thread; later posts are refused. Idempotent; on
  // the worker's own thread it only closes the queue.
  void Stop();
  bool OnWorkerThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  size_t Refused() const { return refused_.load(); }

 private:
  void Loop();

  std::string name_;
  BoundedQueue<std::function<void()>> queue_;
  std::atomic<size_t> refused_{0};
  std::jthread thread_;
};

}  // namespace zorvik
