#include "src/server/task_group.h"

namespace zorvik::server {

void TaskGroup::Go(std::function<void()> fn) {
  std::list<Task> finished;
  MutexLock lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  // `finished` joins its threads here, each already at its very end.
}

void TaskGroup::Wait() {
  while (true) {
    std::list<Task> taken;
    {
      MutexLock lock(mu_);
      if (tasks_.empty()) return;
      taken.swap(tasks_);
    }
    // Joins each as `taken` goes out of scope.
  }
}

}  // namespace zorvik::server
