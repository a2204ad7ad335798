// The tasks of one listening period: started one by one, waited for all together. Finished
// tasks are joined as new ones start, so a long period with many reconnects keeps no dead
// threads around.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "src/base/mutex.h"

namespace zorvik::server {

class TaskGroup {
 public:
  ~TaskGroup() { Wait(); }
  void Go(std::function<void()> fn);
  // Returns once every task started so far, and every task those started meanwhile, has ended.
  void Wait();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Mutex mu_;
  std::list<Task> tasks_ ZORVIK_GUARDED_BY(mu_);
};

}  // namespace zorvik::server
