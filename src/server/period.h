// One listening period: its context, transport, tasks and the signal of its end. Internal.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "src/base/context.h"
#include "src/server/task_group.h"
#include "src/server/transport.h"

namespace zorvik::server {

class DoneSignal {
 public:
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct ServerPeriod {
  Context ctx = Context::WithCancel(Context::Background());
  std::shared_ptr<DeviceTransport> transport;
  DoneSignal done;
  TaskGroup tasks;
};

}  // namespace zorvik::server
