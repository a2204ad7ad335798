#include "src/base/poll_wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stop_token>
#include <vector>

namespace zorvik {

Status PollWait(std::span<pollfd> fds, const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return FailErrno(errno, "eventfd");
  Status result;
  {
    // The callback may run at once (ctx ended meanwhile) or on the thread that ends ctx; either
    // way the eventfd stays open until the callback is unregistered below.
    std::stop_callback on_end(ctx.Token(), [wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    });
    std::vector<pollfd> all(fds.begin(), fds.end());
    all.push_back(pollfd{wake, POLLIN, 0});
    for (;;) {
      for (auto& p : all) p.revents = 0;
      int n = ::poll(all.data(), all.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = FailErrno(errno, "poll");
        break;
      }
      bool ready = false;
      for (size_t i = 0; i < fds.size(); ++i) {
        fds[i].revents = all[i].revents;
        ready = ready || all[i].revents != 0;
      }
      if (ready) break;
      if (all.back().revents != 0) {
        result = Fail(ctx.Err().value_or(Error(kCanceled)));
        break;
      }
    }
  }
  ::close(wake);
  return result;
}

}  // namespace zorvik
