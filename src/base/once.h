// Once-guards: every Close() in Zorvik runs its body once, however often and from however many
// threads it is called; later callers wait until the first has finished.
#pragma once

#include <mutex>

namespace zorvik {

class Once {
 public:
  // Runs fn the first time only; returns true for the call that ran it.
  template <class F>
  bool Do(F&& fn) {
    bool ran = false;
    std::call_once(flag_, [&] {
      ran = true;
      fn();
    });
    return ran;
  }

 private:
  std::once_flag flag_;
};

}  // namespace zorvik
