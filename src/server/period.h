// One listening period: its context, transport, tasks and the signal of its end. Internal.
#pragma once

#include <latch>
#include <memory>

#include "src/base/context.h"
#include "src/server/task_group.h"
#include "src/server/transport.h"

namespace zorvik::server {

struct ServerPeriod {
  Context ctx = Context::WithCancel(Context::Background());
  std::shared_ptr<DeviceTransport> transport;
  // Counted down once, when the period has wound down: by its serving task, or by StartListening
  // when the period never started.
  std::latch done{1};
  TaskGroup tasks;
};

}  // namespace zorvik::server
