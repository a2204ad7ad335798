// Waiting on descriptors until one is ready or a Context ends: how a blocking read, write, accept
// or connect honours a deadline or a cancellation without a thread of its own.
//
//   pollfd p{fd, POLLIN, 0};
//   ZORVIK_TRY(PollWait({&p, 1}, ctx));  // kDeadlineExceeded / kCanceled when ctx ended first
#pragma once

#include <poll.h>

#include <span>

#include "src/base/context.h"
#include "src/base/error.h"

namespace zorvik {

// Polls the descriptors (filling their revents) until at least one reports an event or ctx ends.
// Returns ctx's error when it ended first (also when it had ended before the call), an errno
// error when poll itself fails. EINTR is retried.
Status PollWait(std::span<pollfd> fds, const Context& ctx);

}  // namespace zorvik
