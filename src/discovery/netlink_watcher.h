// Network changes as the kernel reports them: links and IPv4/IPv6 addresses, over a netlink
// route socket. Any number of messages between two takes is one change signal.
#pragma once

#include <memory>

#include "src/base/bounded_queue.h"
#include "src/base/error.h"

namespace zorvik::discovery {

struct NetChange {};
using NetChanges = BoundedQueue<NetChange>;

class NetWatcher {
 public:
  virtual ~NetWatcher() = default;
  // Change signals (capacity 1: a waiting signal absorbs later changes); closed when the
  // watcher ends.
  virtual std::shared_ptr<NetChanges> Events() = 0;
  // Ends the watcher and waits for it; idempotent.
  virtual void Close() = 0;
};

// Errors: "netlink socket: %w", "netlink bind: %w", "netlink wake pipe: %w".
Result<std::unique_ptr<NetWatcher>> NewNetlinkWatcher();

}  // namespace zorvik::discovery
