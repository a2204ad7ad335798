#include "src/base/serial_worker.h"

#include <pthread.h>

#include <latch>
#include <utility>

namespace zorvik {

SerialWorker::SerialWorker(std::string name, size_t capacity)
    : name_(std::move(name)), queue_(capacity), thread_([this] { Loop(); }) {}

SerialWorker::~SerialWorker() { Stop(); }

void SerialWorker::Loop() {
  // Thread names are at most 15 bytes.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  while (auto fn = queue_.Pop()) (*fn)();
}

bool SerialWorker::Post(std::function<void()> fn) {
  if (queue_.TryPush(std::move(fn))) return true;
  refused_.fetch_add(1);
  return false;
}

void SerialWorker::Flush() {
  if (OnWorkerThread()) return;
  std::latch done(1);
  // A blocking push: a flush must not be lost to a full queue. A closed queue has run everything.
  if (!queue_.Push([&done] { done.count_down(); })) return;
  done.wait();
}

void SerialWorker::Stop() {
  queue_.Close();
  if (OnWorkerThread() || !thread_.joinable()) return;
  thread_.join();
}

}  // namespace zorvik
