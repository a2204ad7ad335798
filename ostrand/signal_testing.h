// What the signal handler's tests read of it.
#pragma once

#include <cstddef>

#include "ostrand/signal.h"

namespace ostrand {

class SignalHandlerTesting {
 public:
  // How many delivery threads are running now.
  static size_t DeliveryThreads(const DefaultSignalHandler& h);
};

}  // namespace ostrand
